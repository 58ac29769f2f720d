/*
 * Tests the simulated power assertions, which are kept as JSON files in the machine's folder. The
 * fixture holds a temporary root, the paths inside it and a clock that tests move by setting
 * `now`; machine() builds instances that share these under a chosen owner. Tests create and
 * release through such an instance and check the result with the static held(), which needs just
 * the paths. Where the calls cannot bring about a state, such as an earlier boot, a test edits the
 * files itself.
 */
#include "platform/simulated/SimulatedPowerAssertions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "TempDir.hpp"
#include "WaitingChild.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Json.hpp"
#include "platform/KernelInfo.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;
using Owner = SimulatedPowerAssertions::Owner;

// The default time-out suits tests that do not care about it; 0 asks for an assertion that does
// not time out.
PowerAssertionRequest request(std::string type, double timeout = 3600) {
    return PowerAssertionRequest{std::move(type), "Zavrino 6F1C2B3A-0000-4000-8000-00000000000A",
                                 "User-enabled keep-awake session", timeout, "TimeoutActionTurnOff"};
}

/// The identity of a process that has already ended and been reaped.
Owner endedProcess() {
    // The start time has to be read while the child is still there, so end() comes after the Owner
    // is built.
    testing::WaitingChild child;
    Owner owner{child.pid(), processStartTime(child.pid()).value_or(0)};
    child.end();
    return owner;
}

class SimulatedPowerAssertionsTest : public ::testing::Test {
  protected:
    // The clock captures the fixture, so an instance sees later changes to `now` without being
    // built again.
    SimulatedPowerAssertions machine(Owner owner = Owner::current()) {
        return SimulatedPowerAssertions(
            paths, [this] { return now; }, owner);
    }
    // Builds the paths anew from the root, so the result depends on the files alone and not on the
    // instance that created them.
    std::vector<std::uint32_t> heldIDs() {
        std::vector<std::uint32_t> ids;
        for (const auto& entry : SimulatedPowerAssertions::held(Paths::simulated(root.path())))
            ids.push_back(entry.id);
        return ids;
    }
    void writeFaults(const std::string& text) {
        // The folder is made first, so that faults can be set before an assertion has been
        // created.
        auto folder = SimulatedPowerAssertions::directory(paths);
        createDirectories(folder, 0755);
        atomicWrite(folder / "faults.json", text);
    }

    testing::TempDir root;
    // Must stay below root, because members are initialised in the order of their declaration.
    Paths paths = Paths::simulated(root.path());
    double now = 1000;
};

TEST_F(SimulatedPowerAssertionsTest, HeldAssertionsAreVisibleToAnotherReaderUntilReleased) {
    auto assertions = machine();
    auto system = assertions.create(request("PreventUserIdleSystemSleep", 3600));
    now = 1002.5;
    auto display = assertions.create(request("PreventUserIdleDisplaySleep", 0));
    ASSERT_EQ(system.status, ioreturn::success);
    ASSERT_EQ(display.status, ioreturn::success);
    EXPECT_NE(system.id, 0u);
    EXPECT_NE(system.id, display.id);

    // A reader that shares nothing with the creator but the machine's folder.
    auto held = SimulatedPowerAssertions::held(Paths::simulated(root.path()));
    ASSERT_EQ(held.size(), 2u);
    // The order of held() is not part of what is tested, so the entries are matched by identifier.
    const auto& first = held[0].id == system.id ? held[0] : held[1];
    EXPECT_EQ(first.type, "PreventUserIdleSystemSleep");
    EXPECT_EQ(first.name, "Zavrino 6F1C2B3A-0000-4000-8000-00000000000A");
    EXPECT_EQ(first.details, "User-enabled keep-awake session");
    EXPECT_EQ(first.timeoutSeconds, 3600);
    EXPECT_EQ(first.timeoutAction, "TimeoutActionTurnOff");
    EXPECT_EQ(first.owner, Owner::current());
    EXPECT_EQ(first.owner.pid, ::getpid());
    EXPECT_EQ(first.boot, bootTime());
    EXPECT_EQ(first.createdAt, 1000);
    const auto& second = held[0].id == display.id ? held[0] : held[1];
    EXPECT_EQ(second.createdAt, 1002.5);
    EXPECT_EQ(second.timeoutSeconds, 0);

    // The file a person reads is plain JSON named after the identifier.
    auto file = SimulatedPowerAssertions::directory(paths) / (std::to_string(system.id) + ".json");
    auto object = json::parseObject(readFile(file));
    EXPECT_EQ(json::requireString(object, "type"), "PreventUserIdleSystemSleep");
    EXPECT_EQ(json::requireInt(object, "pid"), ::getpid());

    EXPECT_EQ(assertions.release(system.id), ioreturn::success);
    EXPECT_THAT(heldIDs(), ::testing::ElementsAre(display.id));
    // Releasing twice and releasing 0, the identifier a failed creation returns, both give
    // notFound.
    EXPECT_EQ(assertions.release(system.id), ioreturn::notFound);
    EXPECT_EQ(assertions.release(0), ioreturn::notFound);
    EXPECT_EQ(assertions.release(display.id), ioreturn::success);
    EXPECT_THAT(heldIDs(), ::testing::IsEmpty());
}

TEST_F(SimulatedPowerAssertionsTest, AnAssertionIsTurnedOffOnceItsTimeOutHasPassed) {
    auto assertions = machine();
    auto timed = assertions.create(request("PreventUserIdleSystemSleep", 60));
    auto forever = assertions.create(request("PreventUserIdleDisplaySleep", 0));
    auto held = SimulatedPowerAssertions::held(paths);
    ASSERT_EQ(held.size(), 2u);
    // Both were created at 1000, so the one with 60 seconds ends at 1060: it is in force at 1059.9
    // and timed out at exactly 1060. The one with time-out 0 is in force even at 1e9.
    for (const auto& entry : held) {
        bool isTimed = entry.id == timed.id;
        EXPECT_TRUE(entry.inForce(1059.9));
        EXPECT_EQ(entry.inForce(1060), !isTimed) << entry.type;
        EXPECT_EQ(entry.timedOut(1060), isTimed) << entry.type;
        EXPECT_EQ(entry.inForce(1e9), !isTimed) << entry.type;
    }
    // Turned off is not released: the owner still holds it and releases it as usual.
    now = 5000;
    EXPECT_THAT(heldIDs(), ::testing::UnorderedElementsAre(timed.id, forever.id));
    EXPECT_EQ(assertions.release(timed.id), ioreturn::success);
}

TEST_F(SimulatedPowerAssertionsTest, AssertionsOfEndedOwnersOrAnEarlierBootAreDropped) {
    auto mine = machine().create(request("PreventUserIdleSystemSleep"));
    auto ended = machine(endedProcess()).create(request("PreventUserIdleSystemSleep"));
    Owner current = Owner::current();
    // The same process identifier with another start time stands for an identifier that was
    // reused. An owner counts as alive only if both values match.
    auto reused =
        machine(Owner{current.pid, current.startTime + 1}).create(request("PreventUserIdleSystemSleep"));
    auto earlier = machine().create(request("PreventUserIdleDisplaySleep"));
    for (auto created : {mine, ended, reused, earlier})
        ASSERT_EQ(created.status, ioreturn::success);
    auto folder = SimulatedPowerAssertions::directory(paths);
    auto earlierFile = folder / (std::to_string(earlier.id) + ".json");
    auto object = json::parseObject(readFile(earlierFile));
    // Moves the recorded boot an hour back. The owner is still running, so the boot time alone
    // must cause this entry to be dropped.
    object["boot"] = bootTime() - 3600;
    atomicWrite(earlierFile, json::compact(object));

    // Reading through held() also deletes stale files: the earlier-boot file was changed after the
    // last creation, so this call is what removes it. The checks for absent files must therefore
    // follow.
    EXPECT_THAT(heldIDs(), ::testing::ElementsAre(mine.id));
    for (auto gone : {ended, reused, earlier})
        EXPECT_FALSE(fs::exists(folder / (std::to_string(gone.id) + ".json"))) << gone.id;
}

TEST_F(SimulatedPowerAssertionsTest, OnlyTheOwnerCanReleaseAnAssertion) {
    auto mine = machine().create(request("PreventUserIdleSystemSleep"));
    Owner current = Owner::current();
    auto other = machine(Owner{current.pid, current.startTime + 1});
    // A foreign assertion is answered like an unknown identifier, and its file stays.
    EXPECT_EQ(other.release(mine.id), ioreturn::notFound);
    EXPECT_THAT(heldIDs(), ::testing::ElementsAre(mine.id));
}

TEST_F(SimulatedPowerAssertionsTest, UnreadableAndForeignFilesAreSkipped) {
    auto mine = machine().create(request("PreventUserIdleSystemSleep"));
    auto folder = SimulatedPowerAssertions::directory(paths);
    // This name has the form of an assertion file but the content cannot be parsed. Unlike the
    // file of an ended owner, it is skipped and left in place.
    atomicWrite(folder / "77.json", "{not json");
    atomicWrite(folder / "notes.txt", "hello");
    EXPECT_THAT(heldIDs(), ::testing::ElementsAre(mine.id));
    EXPECT_TRUE(fs::exists(folder / "77.json"));
}

TEST_F(SimulatedPowerAssertionsTest, RefusesMalformedRequests) {
    auto assertions = machine();
    // Negative, not-a-number and infinite time-outs are refused. Zero is missing here because it
    // is valid.
    for (double timeout : {-1.0, std::nan(""), HUGE_VAL})
        EXPECT_EQ(assertions.create(request("PreventUserIdleSystemSleep", timeout)).status,
                  ioreturn::badArgument);
    EXPECT_EQ(assertions.create(request("")).status, ioreturn::badArgument);
    EXPECT_EQ(assertions.create(request("PreventUserIdleSystemSleep")).status, ioreturn::success);
}

TEST_F(SimulatedPowerAssertionsTest, AFaultsFileMakesCallsFailWithItsStatus) {
    auto assertions = machine();
    auto system = assertions.create(request("PreventUserIdleSystemSleep"));
    // Both spellings mean the same 32-bit status: 3758097084 - 4294967296 = -536870212. A faults
    // file may therefore give a status as an unsigned or as a signed number.
    writeFaults(R"({"create": {"PreventUserIdleDisplaySleep": 3758097084}, "release": -536870212})");

    auto display = assertions.create(request("PreventUserIdleDisplaySleep"));
    EXPECT_EQ(display.status, ioreturn::error);
    EXPECT_EQ(display.id, 0u);
    // The creation fault is tied to the display type, so the system type still succeeds.
    EXPECT_EQ(assertions.create(request("PreventUserIdleSystemSleep")).status, ioreturn::success);
    EXPECT_EQ(assertions.release(system.id), ioreturn::error);
    // A failed release leaves the assertion held. Contains is used because the creation just above
    // added a second one.
    EXPECT_THAT(heldIDs(), ::testing::Contains(system.id));

    // The new file replaces the old one entirely: "*" now covers the type that succeeded before,
    // and without a "release" entry releasing works again. The same instance notices this, so
    // faults are not fixed when it is built.
    writeFaults(R"({"create": {"*": 3758097090}})");
    EXPECT_EQ(assertions.create(request("PreventUserIdleSystemSleep")).status, ioreturn::badArgument);
    EXPECT_EQ(assertions.release(system.id), ioreturn::success);
}

TEST_F(SimulatedPowerAssertionsTest, CreationFailsWhenTheMachineFolderCannotBeMade) {
    // A regular file stands where the machine's root folder should be, so no directory can be made
    // beneath it.
    atomicWrite(root / "blocker", "");
    auto assertions = SimulatedPowerAssertions(Paths::simulated(root / "blocker"), [] { return 0.0; });
    EXPECT_EQ(assertions.create(request("PreventUserIdleSystemSleep")).status, ioreturn::error);
}

}  // namespace
}  // namespace zavrino::platform
