#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "AccessibleDesktopTest.hpp"
#include "BackgroundProgram.hpp"
#include "Eventually.hpp"
#include "LidHelperTestClient.hpp"
#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Paths.hpp"
#include "platform/simulated/SimulatedPmset.hpp"
#include "platform/simulated/SimulatedPowerAssertions.hpp"
#include "platform/simulated/SimulatedServiceRecords.hpp"

namespace zavrino::testing {

/// Lid-closed protection across the whole system: the application run from a copy of the built bundle in
/// the machine's /Applications (the only place it registers its background service from), the machine's
/// launchd stand-in, which starts the registered daemon from that copy once the service is approved and
/// starts it again when it ends, the daemon changing the sleep setting with the machine's pmset, and a
/// person who turns the protection on in Settings → Advanced, approves the service with the control tool
/// and starts and stops sessions from the menu.
///
/// The machine is a laptop on mains power with a nominal thermal state. The test reads it as a person or
/// a tool would: the sleep setting through the control tool, pmset's call log, the daemon's marker of an
/// owed restore, and the daemon's status through its interface (this test program is signed by the build
/// as the application, so the daemon answers it). A failed test prints both programs' logs, the
/// launchd stand-in's, the pmset calls and what the application showed.
class LidProtectionTest : public AccessibleDesktopTest {
  protected:
    static constexpr char kService[] = "com.quillmarsh.zavrino.lid-helper.plist";
    static constexpr char kLabel[] = "com.quillmarsh.zavrino.lid-helper";
    /// The switch's title on a machine with a built-in battery.
    static constexpr char kSwitch[] = "Keep awake with lid closed";

    using Status = LidHelperTestClient::PowerStatus;

    void SetUp() override {
        AccessibleDesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (std::vector<std::string> change : {std::vector<std::string>{"battery", "80"},
                                                {"power-source", "ac"},
                                                {"thermal", "nominal"},
                                                {"install-app", ZAVRINO_BUNDLE}}) {
            const auto outcome = machine(change);
            ASSERT_EQ(outcome.status, 0) << outcome.output;
        }
        launchd_.emplace(std::vector<std::string>{ZAVRINO_LAUNCHD, "--root", root_.path().string()},
                         std::vector<std::string>{}, std::nullopt, output_ / "launchd.log");
        ASSERT_TRUE(eventually([&] { return records_.supervisor().has_value(); })) << diagnostics();
    }

    /// A case that leaves the application running ends it as the system does at log-out (SIGTERM: no
    /// question, whatever it holds) and checks that it exits cleanly; under the sanitizers that is also
    /// the check of its exit for leaks, a quit while a heartbeat still waits for the daemon included.
    void TearDown() override {
        if (application_ && !HasFailure())
            logOut();
        AccessibleDesktopTest::TearDown();
    }

    std::string diagnostics() override {
        std::string text = AccessibleDesktopTest::diagnostics();
        text += "\nThe launchd stand-in's log:\n" + readOr(output_ / "launchd.log");
        text += "\nThe daemon's log (" + daemonLogFile().string() + "):\n" + readOr(daemonLogFile());
        text += "\npmset calls:\n";
        for (const auto& call : pmset_.calls())
            text += "  " + call + "\n";
        text += "\n" + machine({"status"}).output;
        if (application_ && !application_->wait(std::chrono::milliseconds(0)))
            text += "\nThe daemon's check of the application as it runs now: " + daemonsVerdict() + "\n";
        return text;
    }

    // --- the person ----------------------------------------------------------------------------------

    /// Starts the installed application; answers its tray icon.
    std::string launch() {
        startApplication(paths_.machine("/Applications/Zavrino.app/Contents/MacOS/Zavrino"),
                         accessibility_->environment());
        return waitForTrayIcon();
    }

    /// Turns lid-closed protection on in Settings → Advanced and approves the background service with
    /// the control tool; true once the section says the service is ready.
    bool turnOnProtection(const std::string& trayIcon) {
        settingsWindow_ = openSettings(trayIcon);
        if (settingsWindow_.empty() || !click("Advanced") || !click(kSwitch))
            return false;
        const bool registered =
            eventually([&] { return records_.registration(Kind::daemon, kService).registered; });
        EXPECT_TRUE(registered) << "the switch registered no background service";
        EXPECT_TRUE(eventually([&] { return shows("Waiting for your approval"); }));
        keepScreenshot("waiting-for-approval.png");
        const auto approved = machine({"service", "approve"});
        EXPECT_EQ(approved.status, 0) << approved.output;
        const bool ready = eventually([&] { return shows("Background service ready"); }, 30);
        EXPECT_TRUE(ready) << "the section never said the service is ready";
        keepScreenshot("service-ready.png");
        return registered && ready;
    }

    /// Starts an indefinite session from the menu; answers its identifier (as its power assertion is
    /// named), or nothing.
    std::string startSession(const std::string& trayIcon) {
        if (openMenu(trayIcon).empty())
            return {};
        EXPECT_EQ(xdotool({"key", "--delay", "50", "Down", "Return"}).status, 0);  // Indefinitely
        std::string session;
        EXPECT_TRUE(eventually([&] {
            for (const auto& entry : platform::SimulatedPowerAssertions::held(paths_)) {
                if (entry.owner.pid == application_->pid() && entry.name.rfind("Zavrino ", 0) == 0)
                    session = entry.name.substr(8);
            }
            return !session.empty();
        })) << machine({"assertions"}).output;
        return session;
    }

    /// The installed application running with protection turned on and the service ready, and a session
    /// started from the menu that the protection holds; answers the session, or nothing (the failure
    /// recorded). The tray icon is kept in `trayIcon_`.
    std::string protectedSession() {
        trayIcon_ = launch();
        if (trayIcon_.empty() || !turnOnProtection(trayIcon_))
            return {};
        const std::string session = startSession(trayIcon_);
        if (session.empty())
            return {};
        const bool held = eventually([&] { return protects(session); }, 30);
        EXPECT_TRUE(held) << "the protection never held for " << session << ": " << status().activeSession
                          << " " << status().lastStopReason;
        return held ? session : std::string();
    }

    /// "Deactivate", at the top of the menu while a session runs.
    void stopSession(const std::string& trayIcon) {
        ASSERT_FALSE(openMenu(trayIcon).empty());
        ASSERT_EQ(xdotool({"key", "--delay", "50", "Down", "Return"}).status, 0);
        ASSERT_TRUE(eventually([&] { return platform::SimulatedPowerAssertions::held(paths_).empty(); }))
            << machine({"assertions"}).output;
    }

    /// The protection holds for `session`: system sleep disabled, the marker of an owed restore, and the
    /// daemon holding that session's lease.
    bool protects(const std::string& session) {
        return sleepDisabled() == true && markerExists() && status().activeSession == session;
    }
    /// Nothing is held: system sleep enabled, no marker, no lease.
    bool released() { return sleepDisabled() == false && !markerExists() && status().activeSession.empty(); }

    // --- the machine ---------------------------------------------------------------------------------

    /// "SleepDisabled" as the control tool shows it; none when it shows no value.
    std::optional<bool> sleepDisabled() {
        const std::string shown = machine({"sleep-setting"}).output;
        if (shown.find("SleepDisabled=true") != std::string::npos)
            return true;
        if (shown.find("SleepDisabled=false") != std::string::npos)
            return false;
        return std::nullopt;
    }

    bool markerExists() const {
        std::error_code error;
        return std::filesystem::symlink_status(marker_, error).type() !=
               std::filesystem::file_type::not_found;
    }

    /// The daemon's status; a status with "unreachable" as its stop reason when it does not answer.
    Status status() const {
        try {
            return client_.powerStatus();
        } catch (const std::exception& failure) {
            return Status{"", "", false, std::string("unreachable: ") + failure.what()};
        }
    }

    std::vector<std::string> pmsetCalls() const { return pmset_.calls(); }

    /// The daemon the launchd stand-in runs now, 0 when none.
    pid_t daemonPid() const {
        const auto process = records_.supervised(kService);
        return process ? process->pid : 0;
    }

    std::filesystem::path daemonLogFile() const { return records_.daemonLog(kLabel); }
    std::string daemonLog() const { return readOr(daemonLogFile()); }

    static std::string readOr(const std::filesystem::path& file) {
        try {
            return platform::readFile(file);
        } catch (const std::exception&) {
            return "(none)";
        }
    }

    using Kind = platform::SimulatedServiceRecords::Kind;

    platform::Paths paths_ = platform::Paths::simulated(root_.path());
    platform::SimulatedServiceRecords records_{paths_};
    SimulatedPmset pmset_{paths_};
    std::filesystem::path marker_ = paths_.machine("/var/db/com.quillmarsh.zavrino.lid-helper/owned");
    LidHelperTestClient client_{paths_, 10};
    std::optional<BackgroundProgram> launchd_;
    std::string trayIcon_;
    std::string settingsWindow_;
};

}  // namespace zavrino::testing
