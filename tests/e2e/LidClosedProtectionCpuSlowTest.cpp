#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Eventually.hpp"
#include "LidProtectionTest.hpp"

namespace zavrino {
namespace {

/// What lid-closed protection costs the application while it holds a lease, against a session without
/// it, measured in one run: each phase is left alone for a while (nothing asks the application anything
/// meanwhile) and its CPU time counted, every thread's, past and present. So these tests wait in real
/// time; `ctest -LE e2e-slow` leaves them out.
class LidClosedProtectionCpuSlowTest : public testing::LidProtectionTest {
  protected:
    /// A whole minute: the usage statistics, saved every 30 s in both phases, fall into each phase twice,
    /// and the second holds twelve heartbeats; a shorter phase would catch one save more or fewer at
    /// random and swing the comparison.
    static constexpr double kPhaseSeconds = 60;
    /// The application looks at its lease every 5 s.
    static constexpr double kHeartbeatsAMinute = 12;
    /// The most CPU time a heartbeat with a lease held may add, in seconds; the sanitizers' checks make
    /// every instruction dearer.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr double kMostPerHeartbeat = 0.020;
#else
    static constexpr double kMostPerHeartbeat = 0.005;
#endif

    /// The application's CPU time over the next `kPhaseSeconds`, as seconds a minute; negative when it
    /// cannot be read.
    double cpuSecondsAMinute() {
        clockid_t clock{};
        timespec start{}, end{};
        if (::clock_getcpuclockid(application_->pid(), &clock) != 0 || ::clock_gettime(clock, &start) != 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::duration<double>(kPhaseSeconds));
        if (::clock_gettime(clock, &end) != 0)
            return -1;
        const double spent = static_cast<double>(end.tv_sec - start.tv_sec) +
                             static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
        return spent / kPhaseSeconds * 60;
    }

    /// Opens Settings → Advanced; the window is kept in `settingsWindow_`.
    bool openAdvanced() {
        settingsWindow_ = openSettings(trayIcon_);
        return !settingsWindow_.empty() && click("Advanced") &&
               testing::eventually([&] { return shows(kSwitch); });
    }
    /// Closes the settings window as a person does with the keyboard.
    bool closeSettings() {
        const auto closed = xdotool({"windowfocus", "--sync", settingsWindow_, "key", "ctrl+w"});
        return closed.status == 0 && testing::eventually([&] { return menuClosed(settingsWindow_); });
    }
};

TEST_F(LidClosedProtectionCpuSlowTest,
       WithALeaseHeldEachHeartbeatCostsTheApplicationAtMostAFewMillisecondsOfCpuTime) {
    trayIcon_ = launch();
    ASSERT_FALSE(trayIcon_.empty());
    const std::string session = startSession(trayIcon_);
    ASSERT_FALSE(session.empty());
    // Both phases after the same steps in Settings → Advanced, where the protection is turned on, with
    // the window closed again.
    ASSERT_TRUE(openAdvanced());
    ASSERT_TRUE(closeSettings()) << diagnostics();
    const double without = cpuSecondsAMinute();
    ASSERT_GT(without, 0);

    ASSERT_TRUE(openAdvanced());
    ASSERT_TRUE(click(kSwitch));
    ASSERT_TRUE(testing::eventually([&] { return shows("Waiting for your approval"); }, 30)) << diagnostics();
    const auto approved = machine({"service", "approve"});
    ASSERT_EQ(approved.status, 0) << approved.output;
    ASSERT_TRUE(testing::eventually([&] { return protects(session); }, 30)) << diagnostics();
    ASSERT_TRUE(closeSettings()) << diagnostics();
    const double with = cpuSecondsAMinute();
    // Still held all along, renewed by the application.
    EXPECT_TRUE(protects(session)) << diagnostics();

    // What holding the lease adds, spread over the minute's heartbeats (each with its status call, two of
    // them with a renewal). Judged per heartbeat rather than as a ratio: the session's own cost a minute is
    // small and swings by half from run to run (file syncs, the desktop's threads), so a ratio near the
    // limit passes or fails by chance, while a heartbeat that does real work (say, reads a whole program
    // to check its signature) costs ten times the limit.
    const double extraPerHeartbeat = (with - without) / kHeartbeatsAMinute;
    std::printf(
        "the application's CPU time a minute: %.1f ms with a lease held, %.1f ms without (%.2f times); "
        "%.2f ms more a heartbeat\n",
        with * 1000, without * 1000, with / without, extraPerHeartbeat * 1000);
    EXPECT_LE(extraPerHeartbeat, kMostPerHeartbeat);
}

}  // namespace
}  // namespace zavrino
