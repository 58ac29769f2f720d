#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "Eventually.hpp"
#include "MockBuses.hpp"
#include "platform/linux/LinuxPowerAssertions.hpp"

namespace zavrino::platform {
namespace {

using testing::eventually;
using testing::MockBuses;

constexpr const char* kName = "Zavrino 5B0C3C52-3E4F-4A6B-9F41-7D0E2C1A8B90";

PowerAssertionRequest request(const char* type) {
    return PowerAssertionRequest{type, kName, "User-enabled keep-awake session", 3600,
                                 "TimeoutActionTurnOff"};
}

using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;

class LinuxPowerAssertionsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(buses.ready()); }

    std::unique_ptr<LinuxPowerAssertions> make() {
        return std::make_unique<LinuxPowerAssertions>(
            "Zavrino", Logger("com.quillmarsh.zavrino", "PowerAssertions", sink), buses.system(),
            buses.session());
    }

    MockBuses buses;
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
};

TEST_F(LinuxPowerAssertionsTest, SystemSleepIsALogindBlockLockNamedAfterTheAssertionUntilReleased) {
    ASSERT_TRUE(buses.startMock("logind", "org.freedesktop.login1", MockBuses::Bus::system));
    auto assertions = make();
    const auto created = assertions->create(request(LinuxPowerAssertions::kSystemSleep));
    ASSERT_EQ(created.status, ioreturn::success);
    EXPECT_NE(created.id, 0u);
    EXPECT_EQ(buses.inhibitors(), (std::vector<Inhibitor>{{"sleep:idle", "Zavrino", kName, "block"}}));

    EXPECT_EQ(assertions->release(created.id), ioreturn::success);
    EXPECT_TRUE(eventually([&] { return buses.inhibitors().empty(); }));
    EXPECT_EQ(assertions->release(created.id), ioreturn::notFound);
}

TEST_F(LinuxPowerAssertionsTest, DisplaySleepIsTheScreenSaverInhibitionUntilReleased) {
    ASSERT_TRUE(buses.startMock("screensaver", "org.freedesktop.ScreenSaver", MockBuses::Bus::session));
    auto assertions = make();
    const auto created = assertions->create(request(LinuxPowerAssertions::kDisplaySleep));
    ASSERT_EQ(created.status, ioreturn::success);
    EXPECT_EQ(buses.screenSaverInhibitions(),
              (std::vector<std::pair<std::string, std::string>>{{"Zavrino", kName}}));
    EXPECT_EQ(assertions->release(created.id), ioreturn::success);
    EXPECT_TRUE(buses.screenSaverInhibitions().empty());
}

TEST_F(LinuxPowerAssertionsTest, EachAssertionHasItsOwnIdentifierAndLock) {
    ASSERT_TRUE(buses.startMock("logind", "org.freedesktop.login1", MockBuses::Bus::system));
    ASSERT_TRUE(buses.startMock("screensaver", "org.freedesktop.ScreenSaver", MockBuses::Bus::session));
    auto assertions = make();
    const auto first = assertions->create(request(LinuxPowerAssertions::kSystemSleep));
    const auto second = assertions->create(request(LinuxPowerAssertions::kSystemSleep));
    const auto display = assertions->create(request(LinuxPowerAssertions::kDisplaySleep));
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(second.id, display.id);
    EXPECT_EQ(buses.inhibitors().size(), 2u);
    EXPECT_EQ(assertions->release(first.id), ioreturn::success);
    EXPECT_TRUE(eventually([&] { return buses.inhibitors().size() == 1; }));
}

TEST_F(LinuxPowerAssertionsTest, WithoutLogindCreatingTheSystemAssertionFailsAsUnsupported) {
    auto assertions = make();
    const auto created = assertions->create(request(LinuxPowerAssertions::kSystemSleep));
    EXPECT_EQ(created.status, ioreturn::unsupported);
    EXPECT_EQ(created.id, 0u);
    ASSERT_FALSE(sink->lines().empty());
    EXPECT_EQ(sink->lines().back().level, LogLevel::error);
}

TEST(LinuxPowerAssertions, WithoutASystemBusCreatingTheSystemAssertionFails) {
    testing::TempDir dir;
    const DBusAddress nowhere{DBusAddress::Bus::system, "unix:path=" + (dir / "none").string()};
    LinuxPowerAssertions assertions("Zavrino", Logger("com.quillmarsh.zavrino", "PowerAssertions"), nowhere,
                                    nowhere);
    EXPECT_EQ(assertions.create(request(LinuxPowerAssertions::kSystemSleep)).status, ioreturn::unsupported);
}

TEST_F(LinuxPowerAssertionsTest, WithoutAScreenSaverDisplaySleepHoldsNothingAndSaysSoOnce) {
    auto assertions = make();
    const auto first = assertions->create(request(LinuxPowerAssertions::kDisplaySleep));
    const auto second = assertions->create(request(LinuxPowerAssertions::kDisplaySleep));
    EXPECT_EQ(first.status, ioreturn::success);
    EXPECT_EQ(second.status, ioreturn::success);
    EXPECT_EQ(assertions->release(first.id), ioreturn::success);
    EXPECT_EQ(sink->lines().size(), 1u);
}

TEST_F(LinuxPowerAssertionsTest, AnUnknownTypeIsABadArgument) {
    auto assertions = make();
    EXPECT_EQ(assertions->create(request("PreventSystemSleep")).status, ioreturn::badArgument);
}

TEST_F(LinuxPowerAssertionsTest, DestructionReleasesWhatIsStillHeld) {
    ASSERT_TRUE(buses.startMock("logind", "org.freedesktop.login1", MockBuses::Bus::system));
    ASSERT_TRUE(buses.startMock("screensaver", "org.freedesktop.ScreenSaver", MockBuses::Bus::session));
    auto assertions = make();
    assertions->create(request(LinuxPowerAssertions::kSystemSleep));
    assertions->create(request(LinuxPowerAssertions::kDisplaySleep));
    assertions.reset();
    EXPECT_TRUE(eventually([&] { return buses.inhibitors().empty(); }));
    EXPECT_TRUE(buses.screenSaverInhibitions().empty());
}

TEST_F(LinuxPowerAssertionsTest, AScreenSaverThatWentAwayTookItsInhibitionsAlong) {
    ASSERT_TRUE(buses.startMock("screensaver", "org.freedesktop.ScreenSaver", MockBuses::Bus::session));
    auto assertions = make();
    const auto created = assertions->create(request(LinuxPowerAssertions::kDisplaySleep));
    buses.stopMock("org.freedesktop.ScreenSaver");
    EXPECT_EQ(assertions->release(created.id), ioreturn::success);
}

}  // namespace
}  // namespace zavrino::platform
