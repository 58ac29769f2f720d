// The application's keep-awake session on this Linux system's power facilities, end to end above the
// platform: the real delegate, controller, monitor and assertion service on the manual executor, with
// logind, UPower and the screen saver mocked on private buses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "Eventually.hpp"
#include "FakeApplication.hpp"
#include "FakeGlobalShortcutService.hpp"
#include "FakeRunningApplications.hpp"
#include "MockBuses.hpp"
#include "ScriptedAlertPresenter.hpp"
#include "TempDir.hpp"
#include "app/shell/AppDelegate.hpp"
#include "foundation/TimeZone.hpp"
#include "platform/linux/LinuxPowerAssertions.hpp"
#include "platform/linux/LinuxPowerSources.hpp"
#include "platform/linux/LinuxThermalState.hpp"
#include "platform/linux/LinuxUserNotificationCenter.hpp"
#include "platform/linux/LinuxWorkspaceNotices.hpp"
#include "platform/simulated/SimulatedSoftwareUpdateController.hpp"
#include "platform/simulated/SimulatedUserNotificationCenter.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"

namespace zavrino {
namespace {

using testing::eventually;
using testing::MockBuses;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";

// Builds the whole application around mocked buses and a hand-driven clock. Work that comes from
// the buses reaches the session only when a test runs the executor, so tests wait with settles()
// for application state and with eventually() for what the mocks report.
class LinuxMachineSessionTest : public ::testing::Test {
  protected:
    // The logind mock is left to each test, since some need it absent. UPower and the screen saver
    // have to be up before launch().
    void SetUp() override {
        ASSERT_TRUE(buses.ready());
        ASSERT_TRUE(buses.startMock("upower", kUPower, MockBuses::Bus::system));
        ASSERT_TRUE(buses.startMock("screensaver", kScreenSaver, MockBuses::Bus::session));
        application.pid = 4242;
        // The same process number as the fake application's, listed under the application's own
        // identifier.
        running.processes["com.quillmarsh.zavrino"] = {4242};
    }

    // The delegate holds pointers to the fixture's members, so it goes first; running the executor
    // then drains what its destruction posted while those members still exist.
    void TearDown() override {
        delegate.reset();
        executor.runUntilIdle();
    }

    // Builds the environment from the members as they are now, so a test that replaces one, such
    // as notificationCenter, must do so before calling this. Calling it again needs the earlier
    // delegate to have been reset, as the battery test does.
    AppDelegate& launch() {
        AppDelegate::Environment env;
        env.paths = paths;
        env.executor = &executor;
        // Both times come from the manual clock, so a session's deadline passes only when a test
        // advances it.
        env.continuousNow = [this] { return clock.continuousNow(); };
        env.wallNow = [this] { return clock.now(); };
        env.bootTime = [] { return std::int64_t{1'790'000'000}; };
        env.hasEnvironmentVariable = [](std::string_view) { return false; };
        // Quitting must not end the test process, so the exit is swallowed.
        env.exit = [](int) {};
        env.defaults = &defaults;
        env.calendar = platform::Calendar(platform::TimeZone::utc());
        env.bundleInfo = platform::BundleInfo(platform::PropertyDictionary{
            {"SoftwareUpdateFeedAddress", std::string("https://updates.quillmarsh.example/zavrino.xml")},
            {"SoftwareUpdatePublicKey", std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")}});
        env.application = &application;
        env.runningApplications = &running;
        env.shortcuts = &shortcuts;
        env.workspace = &workspace;
        env.thermal = &thermal;
        env.powerSources = &powerSources;
        env.alerts = alerts;
        env.powerAssertions = assertions;
        env.notificationCenter = notificationCenter;
        env.makeUpdateController = [this](platform::SoftwareUpdateDelegate& updateDelegate) {
            return std::make_unique<platform::SimulatedSoftwareUpdateController>(
                defaults, platform::BundleInfo(), updateDelegate, [this] { return clock.now(); }, [] {});
        };
        env.logSink = sink;
        delegate = AppDelegate::create(std::move(env));
        // The application must know its delegate before a test asks it to terminate.
        application.setDelegate(delegate.get());
        delegate->applicationDidFinishLaunching();
        // Finishes the work that launching queued, so that the caller starts from a settled
        // application.
        executor.runUntilIdle();
        return *delegate;
    }

    // Usable only between launch() and the reset of the delegate, as it dereferences both pointers
    // unchecked.
    KeepAwakeController& session() { return *delegate->session(); }

    // Counts only inhibitors that cover both sleep and idle and that block. One held in another
    // mode or for another purpose is left out, so the tests can demand an exact number.
    std::size_t blockLocks() {
        const auto all = buses.inhibitors();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& inhibitor) {
            return std::get<0>(inhibitor) == "sleep:idle" && std::get<3>(inhibitor) == "block";
        }));
    }
    std::size_t screenSaverInhibitions() { return buses.screenSaverInhibitions().size(); }

    /// Runs what the buses' threads post until `condition` holds.
    template <class Condition>
    bool settles(Condition condition) {
        // The executor runs before every check, because a change seen on a bus thread alters the
        // session only once its posted task has run here.
        return eventually([&] {
            executor.runUntilIdle();
            return condition();
        });
    }

    void emitLogind(const char* member, bool argument) {
        buses.emitSignal(MockBuses::Bus::system, kLogind, "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", member, argument);
    }

    // Declared first and so destroyed last: the services below are built on its bus addresses and
    // must be gone before the buses are.
    MockBuses buses;
    testing::TempDir dir;
    platform::Paths paths = platform::Paths::simulated(dir.path());
    platform::UserDefaults defaults{std::string(platform::kApplicationDefaultsDomain), paths};
    runtime::ManualClock clock;
    // Runs on the clock above, so advancing the executor also moves the times given to the
    // application.
    runtime::ManualExecutor executor{clock};
    std::shared_ptr<platform::ScriptedAlertPresenter> alerts =
        std::make_shared<platform::ScriptedAlertPresenter>();
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    // Held by the base type so that a test can put the real Linux notification center in its place
    // before launching.
    std::shared_ptr<platform::UserNotificationCenter> notificationCenter =
        std::make_shared<platform::SimulatedUserNotificationCenter>(paths, "com.quillmarsh.zavrino",
                                                                    [this] { return clock.now(); });
    std::shared_ptr<platform::LinuxPowerAssertions> assertions =
        std::make_shared<platform::LinuxPowerAssertions>(
            "Zavrino", platform::Logger("com.quillmarsh.zavrino", "PowerAssertions", sink), buses.system(),
            buses.session());
    platform::LinuxPowerSources powerSources{buses.system()};
    // Pointed at a directory name that the fixture does not create, so the thermal state of the
    // machine running the tests cannot affect a session.
    platform::LinuxThermalState thermal{dir / "no-thermal-zones"};
    platform::LinuxWorkspaceNotices workspace{executor.gate(), "Zavrino", buses.system()};
    testing::FakeApplication application;
    testing::FakeRunningApplications running;
    testing::FakeGlobalShortcutService shortcuts;
    // Declared last so that it is also destroyed first, ahead of everything it points to.
    std::shared_ptr<AppDelegate> delegate;
};

TEST_F(LinuxMachineSessionTest, ASessionHoldsABlockLockAndAScreenSaverInhibitionUntilItStops) {
    ASSERT_TRUE(buses.startMock("logind", kLogind, MockBuses::Bus::system));
    launch();
    session().start(AwakeDuration::oneHour);
    ASSERT_EQ(session().phase(), AwakePhase::active) << session().problem().value_or("");
    EXPECT_EQ(blockLocks(), 1u);
    // Exactly one of each is expected: the logind lock covers system sleep, the screen saver
    // inhibition covers the display.
    const auto inhibitions = buses.screenSaverInhibitions();
    ASSERT_EQ(inhibitions.size(), 1u);
    EXPECT_EQ(inhibitions[0].first, "Zavrino");
    EXPECT_EQ(inhibitions[0].second, platform::LinuxPowerAssertions::kDisplayReason);

    session().stop(StopReason::user);
    // A logind lock ends when its file descriptor is closed, which logind notices in its own time;
    // hence the wait. The screen saver is checked straight after, without one.
    EXPECT_TRUE(eventually([&] { return blockLocks() == 0; }));
    EXPECT_EQ(screenSaverInhibitions(), 0u);
}

TEST_F(LinuxMachineSessionTest, TheLocksEndAtTheDeadline) {
    ASSERT_TRUE(buses.startMock("logind", kLogind, MockBuses::Bus::system));
    launch();
    session().start(AwakeDuration::tenMinutes);
    ASSERT_EQ(blockLocks(), 1u);
    // Ten minutes are 600 seconds, so this lands exactly on the deadline and the session must
    // already be inactive there, not one tick later.
    executor.advance(600);
    EXPECT_EQ(session().phase(), AwakePhase::inactive);
    EXPECT_TRUE(eventually([&] { return blockLocks() == 0; }));
    EXPECT_EQ(screenSaverInhibitions(), 0u);
}

TEST_F(LinuxMachineSessionTest, QuittingEndsTheLocks) {
    ASSERT_TRUE(buses.startMock("logind", kLogind, MockBuses::Bus::system));
    launch();
    session().start(AwakeDuration::indefinitely);
    ASSERT_EQ(blockLocks(), 1u);
    // A session runs: the person is asked, and quits.
    alerts->choose("Quit and Stop");
    application.requestTermination(std::nullopt);
    executor.runUntilIdle();
    // The quit may be answered after requestTermination has returned, so this waits until no reply
    // is owed.
    EXPECT_TRUE(settles([&] { return application.awaitingReplies() == 0; }));
    EXPECT_TRUE(eventually([&] { return blockLocks() == 0; }));
    EXPECT_EQ(screenSaverInhibitions(), 0u);
}

TEST_F(LinuxMachineSessionTest, AllowingDisplaySleepDropsOnlyTheScreenSaverInhibition) {
    ASSERT_TRUE(buses.startMock("logind", kLogind, MockBuses::Bus::system));
    launch();
    session().start(AwakeDuration::oneHour);
    ASSERT_EQ(screenSaverInhibitions(), 1u);
    // Changed while the session runs: the display part has to go without the session being
    // restarted or the system lock being lost.
    delegate->preferences()->setAllowDisplaySleep(true);
    executor.runUntilIdle();
    EXPECT_EQ(screenSaverInhibitions(), 0u);
    EXPECT_EQ(blockLocks(), 1u);
    EXPECT_EQ(session().phase(), AwakePhase::active);
}

TEST_F(LinuxMachineSessionTest, UnpluggingStopsTheSessionWhenThePreferenceSaysSo) {
    ASSERT_TRUE(buses.startMock("logind", kLogind, MockBuses::Bus::system));
    // Without the preference the session must survive the switch to battery; with it, the same
    // switch must end it. Both rounds share one fixture.
    for (const bool deactivate : {false, true}) {
        SCOPED_TRACE(deactivate);
        // Puts the mock back on mains power, as the first round leaves it on battery and the
        // second would otherwise start there.
        buses.setBool(MockBuses::Bus::system, kUPower, "/org/freedesktop/UPower", kUPower, "OnBattery",
                      false);
        launch();
        delegate->preferences()->setDeactivateOnBattery(deactivate);
        // The session must have seen mains power first, so that the later signal is a real change
        // from mains to battery.
        ASSERT_TRUE(settles([&] { return session().environment().power.source == PowerSource::ac; }));
        session().start(AwakeDuration::oneHour);
        ASSERT_EQ(session().phase(), AwakePhase::active);

        buses.setBool(MockBuses::Bus::system, kUPower, "/org/freedesktop/UPower", kUPower, "OnBattery", true);
        ASSERT_TRUE(settles([&] { return session().environment().power.source == PowerSource::battery; }));
        if (deactivate) {
            EXPECT_EQ(session().phase(), AwakePhase::inactive);
            EXPECT_EQ(session().lastStopReason(), StopReason(StopReason::battery));
            EXPECT_TRUE(eventually([&] { return blockLocks() == 0; }));
        } else {
            EXPECT_EQ(session().phase(), AwakePhase::active);
            // This round's session outlived the switch, so it is ended by hand before the next
            // launch.
            session().stop(StopReason::user);
        }
        // Ends this round's application, so that the next launch() builds a new one over the same
        // defaults; the preference is set anew each round for that reason.
        delegate.reset();
        executor.runUntilIdle();
    }
}

TEST_F(LinuxMachineSessionTest, AnAutomaticStopIsToldThroughTheDesktopsNotificationService) {
    ASSERT_TRUE(buses.startMock("logind", kLogind, MockBuses::Bus::system));
    ASSERT_TRUE(buses.startMock("notification_daemon", platform::LinuxUserNotificationCenter::kService,
                                MockBuses::Bus::session));
    // Replaced before launch(), which copies the pointer into the environment.
    notificationCenter = std::make_shared<platform::LinuxUserNotificationCenter>(
        "Zavrino", "/opt/Zavrino.app/Contents/Resources/icons/Zavrino.svg", "com.quillmarsh.zavrino",
        buses.session());
    buses.setBool(MockBuses::Bus::system, kUPower, "/org/freedesktop/UPower", kUPower, "OnBattery", false);
    launch();
    delegate->preferences()->setDeactivateOnBattery(true);
    delegate->preferences()->setNotifyOnAutomaticStop(true);
    delegate->stopNotifications()->requestAuthorization();
    // The authorization comes back through the executor. Unplugging before it is granted could
    // stop the session with no notification allowed.
    ASSERT_TRUE(settles([&] {
        return delegate->stopNotifications()->authorizationStatus() ==
               platform::NotificationAuthorizationStatus::authorized;
    }));
    ASSERT_TRUE(settles([&] { return session().environment().power.source == PowerSource::ac; }));
    session().start(AwakeDuration::oneHour);

    buses.setBool(MockBuses::Bus::system, kUPower, "/org/freedesktop/UPower", kUPower, "OnBattery", true);
    // Waits for the first notification to reach the mock; the size check that follows then rules
    // out a second one for the same stop.
    ASSERT_TRUE(settles([&] { return !buses.notifications().empty(); }));
    const auto shown = buses.notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].applicationName, "Zavrino");
    // The plain path given to the constructor reaches the service as a file URI.
    EXPECT_EQ(shown[0].icon, "file:///opt/Zavrino.app/Contents/Resources/icons/Zavrino.svg");
    EXPECT_EQ(shown[0].summary, "Zavrino deactivated");
    EXPECT_EQ(shown[0].body, "The Mac switched to battery power.");
    EXPECT_EQ(session().lastStopReason(), StopReason(StopReason::battery));
}

TEST_F(LinuxMachineSessionTest, PrepareForSleepSuspendsTheSessionAndWakeResumesIt) {
    ASSERT_TRUE(buses.startMock("logind", kLogind, MockBuses::Bus::system));
    launch();
    session().start(AwakeDuration::indefinitely);
    ASSERT_EQ(blockLocks(), 1u);

    // logind sends this signal with true just before sleeping and with false after waking. The
    // locks have to go for the sleep itself, yet the session is kept as suspended, not stopped.
    emitLogind("PrepareForSleep", true);
    ASSERT_TRUE(settles([&] { return session().phase() == AwakePhase::suspended; }));
    EXPECT_TRUE(eventually([&] { return blockLocks() == 0; }));
    EXPECT_EQ(screenSaverInhibitions(), 0u);

    emitLogind("PrepareForSleep", false);
    ASSERT_TRUE(settles([&] { return session().phase() == AwakePhase::active; }));
    // The count had dropped to zero, so this is a newly taken lock and not the old one left over.
    EXPECT_EQ(blockLocks(), 1u);
    EXPECT_EQ(screenSaverInhibitions(), 1u);
}

TEST_F(LinuxMachineSessionTest, PrepareForShutdownStopsTheSession) {
    ASSERT_TRUE(buses.startMock("logind", kLogind, MockBuses::Bus::system));
    launch();
    session().start(AwakeDuration::indefinitely);
    emitLogind("PrepareForShutdown", true);
    // Waits for the delegate's own flag, so that the phase is read after the signal has been
    // handled.
    ASSERT_TRUE(settles([&] { return delegate->systemTerminating(); }));
    EXPECT_EQ(session().phase(), AwakePhase::inactive);
    EXPECT_TRUE(eventually([&] { return blockLocks() == 0; }));
    EXPECT_EQ(screenSaverInhibitions(), 0u);
}

TEST_F(LinuxMachineSessionTest, WithoutLogindTheSessionFailsSayingSoInThisSystemsTerms) {
    // No logind mock is started here, so nobody owns its name on the private system bus.
    launch();
    session().start(AwakeDuration::oneHour);
    EXPECT_EQ(session().phase(), AwakePhase::failed);
    // The assertion service's own failure text, wrapped with the action that failed and a closing
    // full stop. The bus address is taken from the mock because it differs from run to run.
    EXPECT_EQ(session().problem(),
              "Create power assertion (PreventUserIdleSystemSleep) failed: systemd-logind is "
              "not on " +
                  buses.system().address + " (org.freedesktop.DBus.Error.ServiceUnknown).");
    // A session that cannot hold the system awake must not leave the display half held either.
    EXPECT_EQ(screenSaverInhibitions(), 0u);
}

TEST_F(LinuxMachineSessionTest, AStartThatMeetsAStuckLogindFailsWithinTheWaitAndLeavesNothingHeld) {
    ASSERT_TRUE(buses.startMock("logind", kLogind, MockBuses::Bus::system));
    launch();
    // Paused only after launch, so that the launch itself is not slowed. The mock still owns its
    // name while paused, so the request is delivered but not answered, unlike in the test without
    // logind.
    ASSERT_TRUE(buses.pauseMock(kLogind));
    // Wakes the mock even when an assertion leaves the test early. On the full path it is resumed
    // twice, once below and once here.
    struct Resume {
        MockBuses& buses;
        ~Resume() { buses.resumeMock(kLogind); }
    } resume{buses};

    // Real time, not the manual clock: the wait for an answer blocks this thread.
    const auto started = std::chrono::steady_clock::now();
    session().start(AwakeDuration::oneHour);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // The bound is 2 s, as the message below says, with 1.5 s of slack for a slow machine: 3.5 s
    // in all.
    EXPECT_LT(took.count(), platform::LinuxPowerAssertions::kAnswerWait + 1.5);
    EXPECT_EQ(session().phase(), AwakePhase::failed);
    EXPECT_EQ(session().problem(),
              "Create power assertion (PreventUserIdleSystemSleep) failed: systemd-logind did not answer "
              "within 2 s.");

    // logind answers at last: nothing stays held, and a later session holds and ends its own lock.
    buses.resumeMock(kLogind);
    EXPECT_TRUE(eventually([&] { return blockLocks() == 0; }));
    EXPECT_EQ(screenSaverInhibitions(), 0u);
    // Retried because a start is refused for as long as the first request is still unanswered, and
    // the moment logind catches up is not known.
    ASSERT_TRUE(eventually([&] {
        session().start(AwakeDuration::oneHour);
        return session().phase() == AwakePhase::active;
    })) << session().problem().value_or("");
    // One lock, not two: neither the late answer nor the refused starts may have left a lock of
    // their own.
    EXPECT_EQ(blockLocks(), 1u);
    EXPECT_EQ(screenSaverInhibitions(), 1u);
    session().stop(StopReason::user);
    EXPECT_TRUE(eventually([&] { return blockLocks() == 0; }));
    EXPECT_EQ(screenSaverInhibitions(), 0u);
}

}  // namespace
}  // namespace zavrino
