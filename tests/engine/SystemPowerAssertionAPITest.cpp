/*
 * Runs the real assertion API against a simulated machine and reads back, from the same simulated
 * paths, what that machine holds. The first two tests call the API directly, for the time-out,
 * release and refusal; the last puts a PowerAssertionService on top and follows a session's
 * assertions from activation to the service's destruction.
 */
#include "app/engine/SystemPowerAssertionAPI.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "app/engine/PowerAssertionError.hpp"
#include "app/engine/PowerAssertionService.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/simulated/SimulatedPowerAssertions.hpp"

namespace zavrino {
namespace {

using platform::SimulatedPowerAssertions;

class SystemPowerAssertionAPITest : public ::testing::Test {
  protected:
    // Members are initialised in declaration order: the root directory first, then the paths
    // inside it, then the machine that uses them, then the API over the machine. The machine's
    // clock lambda reads `now` at the time of each call, not a copy taken at construction.
    std::vector<SimulatedPowerAssertions::Entry> held() { return SimulatedPowerAssertions::held(paths); }

    testing::TempDir root;
    platform::Paths paths = platform::Paths::simulated(root.path());
    double now = 100;
    std::shared_ptr<SimulatedPowerAssertions> machine =
        std::make_shared<SimulatedPowerAssertions>(paths, [this] { return now; });
    SystemPowerAssertionAPI api{machine};
};

TEST_F(SystemPowerAssertionAPITest, TakesAnAssertionThatTheMachineTurnsOffAfterTheRoundedUpTimeOut) {
    // 59.2 seconds is rounded up to 60, so the assertion does not lapse before the time asked for.
    // Taken at 100, it holds until 160, and the end itself is excluded: in force at 159.9, no
    // longer at 160.
    auto id = api.createAssertion("PreventUserIdleSystemSleep", "Zavrino A", 59.2);
    auto entries = held();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, id);
    EXPECT_EQ(entries[0].type, "PreventUserIdleSystemSleep");
    EXPECT_EQ(entries[0].name, "Zavrino A");
    EXPECT_EQ(entries[0].details, "User-enabled keep-awake session");
    EXPECT_EQ(entries[0].timeoutSeconds, 60);
    EXPECT_EQ(entries[0].timeoutAction, "TimeoutActionTurnOff");
    EXPECT_TRUE(entries[0].inForce(159.9));
    EXPECT_FALSE(entries[0].inForce(160));

    EXPECT_EQ(api.releaseAssertion(id), 0);
    EXPECT_TRUE(held().empty());
    // A second release of the same id reports notFound, since the first one removed the entry.
    EXPECT_EQ(api.releaseAssertion(id), platform::ioreturn::notFound);
}

TEST_F(SystemPowerAssertionAPITest, ARefusedCreationThrowsWithTheTypeAndStatus) {
    // The directory must exist before the faults file is written into it. The status is decimal in
    // the JSON: 3758097084 is the 0xe00002bc that the error text shows.
    platform::createDirectories(SimulatedPowerAssertions::directory(paths), 0755);
    platform::atomicWrite(SimulatedPowerAssertions::directory(paths) / "faults.json",
                          R"({"create": {"PreventUserIdleSystemSleep": 3758097084}})");
    try {
        api.createAssertion("PreventUserIdleSystemSleep", "Zavrino A", 0);
        FAIL() << "expected a power-assertion error";
    } catch (const PowerAssertionError& error) {
        EXPECT_EQ(error.description(),
                  "Create power assertion (PreventUserIdleSystemSleep) failed (IOKit 0xe00002bc).");
        EXPECT_EQ(error.code(), platform::ioreturn::error);
    }
    EXPECT_TRUE(held().empty());
}

TEST_F(SystemPowerAssertionAPITest, ASessionsAssertionsAreVisibleOnTheMachineWhileTheServiceHoldsThem) {
    KeepAwakeSession session;
    session.id = Uuid::random();
    session.deadline = 3700;
    auto sink = std::make_shared<platform::CapturingLogSink>();
    // Held in an optional so that the test can destroy the service midway with reset() and then
    // look at what is left on the machine.
    std::optional<PowerAssertionService> service(
        std::in_place, std::make_shared<SystemPowerAssertionAPI>(machine), platform::Logger("s", "c", sink));
    ASSERT_TRUE(service->activate(session, AwakeMode::systemAndDisplay, now));
    auto entries = held();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.name, "Zavrino " + session.id.toString());
        // The deadline 3700 less the current time 100 leaves 3600 seconds, and both assertions
        // carry that time-out.
        EXPECT_EQ(entry.timeoutSeconds, 3600);
    }
    // Activating the same session again with the narrower mode leaves just the system assertion,
    // not a third one beside the first two.
    ASSERT_TRUE(service->activate(session, AwakeMode::system, now));
    ASSERT_EQ(held().size(), 1u);
    EXPECT_EQ(held()[0].type, "PreventUserIdleSystemSleep");
    service.reset();
    EXPECT_TRUE(held().empty());
}

}  // namespace
}  // namespace zavrino
