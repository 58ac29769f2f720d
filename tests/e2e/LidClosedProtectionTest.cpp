#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "ChildProgram.hpp"
#include "Eventually.hpp"
#include "LidProtectionTest.hpp"

namespace zavrino {
namespace {

constexpr char kDisable[] = "-a disablesleep 1";
constexpr char kEnable[] = "-a disablesleep 0";

/// Where `call` comes in `calls` at or after `from`; `calls.size()` when it
/// does not.
std::size_t findCall(const std::vector<std::string>& calls, const std::string& call, std::size_t from) {
    for (std::size_t at = from; at < calls.size(); ++at) {
        if (calls[at] == call)
            return at;
    }
    return calls.size();
}

using LidClosedProtectionTest = testing::LidProtectionTest;

TEST_F(LidClosedProtectionTest, ProtectionFollowsTheSessionStartedAndStoppedFromTheMenu) {
    trayIcon_ = launch();
    ASSERT_FALSE(trayIcon_.empty());
    ASSERT_TRUE(turnOnProtection(trayIcon_));
    // Ready, with no session: nothing is held yet.
    EXPECT_EQ(sleepDisabled(), false);
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(status(), Status{});

    const std::string session = startSession(trayIcon_);
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(testing::eventually([&] { return protects(session); }, 30))
        << "active " << status().activeSession << ", sleep disabled " << sleepDisabled().value_or(false);
    EXPECT_TRUE(testing::eventually([&] { return shows("Lid-closed protection active"); }))
        << "the section does not say the protection is active";
    keepScreenshot("protection-active.png");

    ASSERT_NO_FATAL_FAILURE(stopSession(trayIcon_));
    ASSERT_TRUE(testing::eventually([&] { return released(); }, 30));
    // The application's stop ended it: a stop it asks for leaves no stop reason of the daemon's own.
    EXPECT_EQ(status(), Status{});
    EXPECT_NE(daemonLog().find("Explicit stop requested session=" + session), std::string::npos);
    EXPECT_EQ(pmsetCalls(), (std::vector<std::string>{kDisable, kEnable}));
}

TEST_F(LidClosedProtectionTest, SleepTurnedBackOnByAnotherToolIsDisabledAgainForTheSameSession) {
    const std::string session = protectedSession();
    ASSERT_FALSE(session.empty());

    // Another tool turns system sleep back on, as a person at a terminal would. The calls are counted
    // before it: on a busy machine the daemon and the application may have disabled sleep again before
    // the test looks.
    const std::size_t changed = pmsetCalls().size();
    const auto other = testing::runProgram(pmset_.executable(), {"-a", "disablesleep", "0"});
    ASSERT_EQ(other.status, 0) << other.output;
    ASSERT_LT(findCall(pmsetCalls(), kEnable, changed), pmsetCalls().size()) << "the other tool's call";

    // The daemon notices it at its next check and ends the lease; the application
    // recovers by itself within a few heartbeats, with a lease for the same
    // session.
    ASSERT_TRUE(testing::eventually(
        [&] {
            const auto calls = pmsetCalls();
            return findCall(calls, kDisable, changed) < calls.size() && protects(session);
        },
        40));
    EXPECT_NE(log().find("Scheduling automatic lid recovery attempt 1/3"), std::string::npos);
    EXPECT_NE(daemonLog().find("settingChanged"), std::string::npos);
}

TEST_F(LidClosedProtectionTest, TheDaemonKilledMidSessionIsRestartedRestoresSleepAndIsGivenTheLeaseAgain) {
    const std::string session = protectedSession();
    ASSERT_FALSE(session.empty());
    const pid_t first = daemonPid();
    ASSERT_GT(first, 0);
    const std::size_t before = pmsetCalls().size();

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // The launchd stand-in starts it again; its start-up recovery restores sleep
    // (the marker says a restore is owed), and the application applies the lease
    // again by itself.
    ASSERT_TRUE(testing::eventually(
        [&] {
            const auto calls = pmsetCalls();
            const std::size_t restore = findCall(calls, kEnable, before);
            return daemonPid() > 0 && daemonPid() != first && restore < calls.size() &&
                   findCall(calls, kDisable, restore + 1) < calls.size() && protects(session);
        },
        60));
    const auto calls = pmsetCalls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              (std::vector<std::string>{kEnable, kDisable}));
}

TEST_F(LidClosedProtectionTest, QuitAndStopEndsTheLeaseBeforeTheProcessExits) {
    const std::string session = protectedSession();
    ASSERT_FALSE(session.empty());

    // "Quit Zavrino" is the fourth item of "More…" below "Allow Display to
    // Sleep".
    ASSERT_TRUE(chooseFromMenu(trayIcon_, {"Up", "Right", "Down", "Down", "Down", "Down", "Return"}));
    const std::string alert = question({trayIcon_, settingsWindow_});
    ASSERT_FALSE(alert.empty()) << "no question";
    ASSERT_TRUE(testing::eventually([&] { return focused() == alert; })) << focused() << " has the focus";
    keepScreenshot("quit-question.png");
    ASSERT_EQ(xdotool({"key", "--delay", "50", "Tab", "space"}).status,
              0);  // "Quit and Stop"

    const auto exited = application_->wait(std::chrono::seconds(30));
    ASSERT_TRUE(exited.has_value()) << "still running after Quit and Stop";
    // Read at once: a lease the application had abandoned would still be held for
    // up to two minutes.
    EXPECT_EQ(sleepDisabled(), false);
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(status(), Status{});
    EXPECT_NE(daemonLog().find("Explicit stop requested session=" + session), std::string::npos);
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0) << *exited;
}

}  // namespace
}  // namespace zavrino
