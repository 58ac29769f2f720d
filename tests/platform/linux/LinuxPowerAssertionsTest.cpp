/*
 * Drives the power assertion service directly against mocked buses, without the application around
 * it. A system-sleep request becomes a logind inhibitor lock and a display-sleep request a screen
 * saver inhibition; each successful creation gives an identifier that release takes back. The two
 * differ when their service is missing: the system kind fails, while the display kind succeeds and
 * takes effect once a screen saver appears. Further tests pause a service to show that creation
 * waits only for a bounded time and that an answer arriving afterwards is given back.
 */
#include <gtest/gtest.h>

#include <chrono>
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

// Varies only the type, so differences between tests come from the kind of assertion and not from
// its name, details or timeout.
PowerAssertionRequest request(const char* type) {
    return PowerAssertionRequest{type, kName, "User-enabled keep-awake session", 3600,
                                 "TimeoutActionTurnOff"};
}

using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;

// Starts the private buses but no services. Each test starts those it needs, so an absent service
// is the default case.
class LinuxPowerAssertionsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(buses.ready()); }

    // The wait is in seconds and can be shortened by a test that runs into it. Only bus addresses
    // are passed, so the object can be made before any mock is running.
    std::unique_ptr<LinuxPowerAssertions> make(double answerWait = LinuxPowerAssertions::kAnswerWait) {
        return std::make_unique<LinuxPowerAssertions>(
            "Zavrino", Logger("com.quillmarsh.zavrino", "PowerAssertions", sink), buses.system(),
            buses.session(), answerWait);
    }

    /// Lets a paused mock run again when the test ends, however it ends.
    struct Resume {
        MockBuses& buses;
        std::string name;
        ~Resume() { buses.resumeMock(name); }
    };

    MockBuses buses;
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
};

TEST_F(LinuxPowerAssertionsTest, SystemSleepIsALogindBlockLockNamedAfterTheAssertionUntilReleased) {
    ASSERT_TRUE(buses.startMock("logind", "org.freedesktop.login1", MockBuses::Bus::system));
    auto assertions = make();
    const auto created = assertions->create(request(LinuxPowerAssertions::kSystemSleep));
    ASSERT_EQ(created.status, ioreturn::success);
    // Zero stands for no assertion: it is what a failed creation returns.
    EXPECT_NE(created.id, 0u);
    // An exact match of the whole list: what is blocked, who asks, why, and the mode. The asker is
    // the name given to the constructor, without the identifier that kName carries.
    EXPECT_EQ(
        buses.inhibitors(),
        (std::vector<Inhibitor>{{"sleep:idle", "Zavrino", LinuxPowerAssertions::kSleepReason, "block"}}));

    EXPECT_EQ(assertions->release(created.id), ioreturn::success);
    EXPECT_TRUE(eventually([&] { return buses.inhibitors().empty(); }));
    // The first release used the identifier up, so a second one is reported and not taken as
    // success.
    EXPECT_EQ(assertions->release(created.id), ioreturn::notFound);
}

TEST_F(LinuxPowerAssertionsTest, DisplaySleepIsTheScreenSaverInhibitionUntilReleased) {
    ASSERT_TRUE(buses.startMock("screensaver", "org.freedesktop.ScreenSaver", MockBuses::Bus::session));
    auto assertions = make();
    const auto created = assertions->create(request(LinuxPowerAssertions::kDisplaySleep));
    ASSERT_EQ(created.status, ioreturn::success);
    // Checked without waiting: a successful creation means the screen saver has already answered.
    EXPECT_EQ(buses.screenSaverInhibitions(), (std::vector<std::pair<std::string, std::string>>{
                                                  {"Zavrino", LinuxPowerAssertions::kDisplayReason}}));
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
    // Two requests alike in every field still get separate identifiers and separate locks, so
    // releasing one cannot end the other.
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(second.id, display.id);
    EXPECT_EQ(buses.inhibitors().size(), 2u);
    EXPECT_EQ(assertions->release(first.id), ioreturn::success);
    // One lock of two remains. The second system assertion and the display one are left for the
    // destructor.
    EXPECT_TRUE(eventually([&] { return buses.inhibitors().size() == 1; }));
}

TEST_F(LinuxPowerAssertionsTest, WithoutLogindCreatingTheSystemAssertionFailsAsUnsupported) {
    auto assertions = make();
    const auto created = assertions->create(request(LinuxPowerAssertions::kSystemSleep));
    EXPECT_EQ(created.status, ioreturn::unsupported);
    EXPECT_EQ(created.id, 0u);
    // The failure names the address that was tried and the D-Bus error, so that a wrong bus can be
    // told from a missing service.
    EXPECT_EQ(created.failure, "systemd-logind is not on " + buses.system().address +
                                   " (org.freedesktop.DBus.Error.ServiceUnknown)");
    ASSERT_FALSE(sink->lines().empty());
    EXPECT_EQ(sink->lines().back().level, LogLevel::error);
}

// Needs no fixture, as there must be no bus at all. This fails at connecting, whereas the test
// above connects and finds no logind.
TEST(LinuxPowerAssertions, WithoutASystemBusCreatingTheSystemAssertionFails) {
    testing::TempDir dir;
    // A socket path inside a fresh temporary directory, where nothing listens.
    const DBusAddress nowhere{DBusAddress::Bus::system, "unix:path=" + (dir / "none").string()};
    LinuxPowerAssertions assertions("Zavrino", Logger("com.quillmarsh.zavrino", "PowerAssertions"), nowhere,
                                    nowhere);
    const auto created = assertions.create(request(LinuxPowerAssertions::kSystemSleep));
    EXPECT_EQ(created.status, ioreturn::unsupported);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // what follows ENOENT in the message is left open.
    EXPECT_EQ(created.failure.rfind(
                  "cannot reach systemd-logind on " + nowhere.address + " (System.Error.ENOENT", 0),
              0u)
        << created.failure;
}

TEST_F(LinuxPowerAssertionsTest, ALogindThatAnswersTooLateFailsTheCreationWithinTheWaitAndKeepsNoLock) {
    ASSERT_TRUE(buses.startMock("logind", "org.freedesktop.login1", MockBuses::Bus::system));
    auto assertions = make();
    ASSERT_TRUE(buses.pauseMock("org.freedesktop.login1"));
    // Declared after assertions and so destroyed before it: the mock runs again by the time the
    // service is torn down.
    Resume resume{buses, "org.freedesktop.login1"};

    const auto started = std::chrono::steady_clock::now();
    const auto created = assertions->create(request(LinuxPowerAssertions::kSystemSleep));
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
    // A plain error and not unsupported: logind is there but silent.
    EXPECT_EQ(created.status, ioreturn::error);
    EXPECT_EQ(created.failure, "systemd-logind did not answer within 2 s");
    // The wait is the bound, plus what a loaded machine adds; a call left to the bus would take 5 s or more.
    EXPECT_LT(waited.count(), LinuxPowerAssertions::kAnswerWait + 1.5);

    // Still stuck: the next creation does not wait again.
    const auto again = std::chrono::steady_clock::now();
    const auto second = assertions->create(request(LinuxPowerAssertions::kSystemSleep));
    // The first request is still outstanding, so this one is refused at once. Waiting again would
    // take the full 2 s and fail the check.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(),
              LinuxPowerAssertions::kAnswerWait);
    EXPECT_EQ(second.failure, "systemd-logind has not answered an earlier request yet");

    // logind answers the first request at last: the lock it hands out is let go of at once.
    buses.resumeMock("org.freedesktop.login1");
    EXPECT_TRUE(eventually([&] { return buses.inhibitors().empty(); }));

    // A later creation takes and releases a lock of its own.
    const auto later = assertions->create(request(LinuxPowerAssertions::kSystemSleep));
    // Success here also shows that the late answer cleared the outstanding request; otherwise
    // creation would still be refused.
    ASSERT_EQ(later.status, ioreturn::success) << later.failure;
    EXPECT_EQ(buses.inhibitors().size(), 1u);
    EXPECT_EQ(assertions->release(later.id), ioreturn::success);
    EXPECT_TRUE(eventually([&] { return buses.inhibitors().empty(); }));
}

TEST_F(LinuxPowerAssertionsTest, AScreenSaverThatAnswersTooLateGetsItsCookieBack) {
    ASSERT_TRUE(buses.startMock("screensaver", "org.freedesktop.ScreenSaver", MockBuses::Bus::session));
    // Half a second keeps the test short, and the failure text below has to show this value and
    // not the default.
    auto assertions = make(0.5);
    ASSERT_TRUE(buses.pauseMock("org.freedesktop.ScreenSaver"));
    Resume resume{buses, "org.freedesktop.ScreenSaver"};

    const auto created = assertions->create(request(LinuxPowerAssertions::kDisplaySleep));
    EXPECT_EQ(created.status, ioreturn::error);
    EXPECT_EQ(created.failure, "the screen saver did not answer within 0.5 s");

    buses.resumeMock("org.freedesktop.ScreenSaver");
    EXPECT_TRUE(eventually([&] {
        // The call counts matter: an empty list alone would also hold before the late Inhibit had
        // been handled. One call of each shows that the cookie was handed out and then returned.
        return buses.screenSaverCalls("Inhibit") == 1 && buses.screenSaverCalls("UnInhibit") == 1 &&
               buses.screenSaverInhibitions().empty();
    }));

    const auto later = assertions->create(request(LinuxPowerAssertions::kDisplaySleep));
    ASSERT_EQ(later.status, ioreturn::success) << later.failure;
    EXPECT_EQ(buses.screenSaverInhibitions().size(), 1u);
    EXPECT_EQ(assertions->release(later.id), ioreturn::success);
    EXPECT_TRUE(buses.screenSaverInhibitions().empty());
}

TEST_F(LinuxPowerAssertionsTest, AScreenSaverThatAppearsWhileDisplaySleepIsHeldOffIsAskedAtOnce) {
    auto assertions = make();
    const auto created = assertions->create(request(LinuxPowerAssertions::kDisplaySleep));
    // Succeeds with no screen saver on the bus. The assertion is kept, which is what lets the
    // service ask for the inhibition later.
    ASSERT_EQ(created.status, ioreturn::success);

    ASSERT_TRUE(buses.startMock("screensaver", "org.freedesktop.ScreenSaver", MockBuses::Bus::session));
    EXPECT_TRUE(eventually([&] { return buses.screenSaverInhibitions().size() == 1; }));

    // A screen saver that restarts forgets what it held, and is asked again.
    buses.stopMock("org.freedesktop.ScreenSaver");
    ASSERT_TRUE(buses.startMock("screensaver", "org.freedesktop.ScreenSaver", MockBuses::Bus::session));
    EXPECT_TRUE(eventually([&] { return buses.screenSaverInhibitions().size() == 1; }));

    // Released before or after the screen saver's answer came: either way the cookie goes back.
    EXPECT_EQ(assertions->release(created.id), ioreturn::success);
    // One UnInhibit is expected, for the cookie of the screen saver now running. The wait covers
    // an answer that is still on its way at release.
    EXPECT_TRUE(eventually(
        [&] { return buses.screenSaverInhibitions().empty() && buses.screenSaverCalls("UnInhibit") == 1; }));
}

TEST_F(LinuxPowerAssertionsTest, WithoutAScreenSaverDisplaySleepHoldsNothingAndSaysSoOnce) {
    auto assertions = make();
    const auto first = assertions->create(request(LinuxPowerAssertions::kDisplaySleep));
    const auto second = assertions->create(request(LinuxPowerAssertions::kDisplaySleep));
    EXPECT_EQ(first.status, ioreturn::success);
    EXPECT_EQ(second.status, ioreturn::success);
    EXPECT_EQ(assertions->release(first.id), ioreturn::success);
    // One line for two creations and a release, so the missing screen saver is not reported for
    // each assertion.
    EXPECT_EQ(sink->lines().size(), 1u);
}

TEST_F(LinuxPowerAssertionsTest, AnUnknownTypeIsABadArgument) {
    auto assertions = make();
    // Not one of the two supported types. It is refused for that alone, as no service is running
    // that could be asked.
    EXPECT_EQ(assertions->create(request("PreventSystemSleep")).status, ioreturn::badArgument);
}

TEST_F(LinuxPowerAssertionsTest, DestructionReleasesWhatIsStillHeld) {
    ASSERT_TRUE(buses.startMock("logind", "org.freedesktop.login1", MockBuses::Bus::system));
    ASSERT_TRUE(buses.startMock("screensaver", "org.freedesktop.ScreenSaver", MockBuses::Bus::session));
    auto assertions = make();
    // The identifiers are dropped on purpose, so that only the destructor can give these two back.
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
    // The cookie was lost with the screen saver and nobody is left to take it, yet the identifier
    // is still valid and its release must succeed.
    EXPECT_EQ(assertions->release(created.id), ioreturn::success);
}

}  // namespace
}  // namespace zavrino::platform
