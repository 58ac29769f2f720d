#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DesktopTest.hpp"
#include "Eventually.hpp"
#include "ScreenCapture.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Paths.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/GlobalShortcutStorage.hpp"
#include "platform/simulated/SimulatedPowerAssertions.hpp"
#include "platform/simulated/SimulatedUpdateOffers.hpp"

namespace zavrino {
namespace {

using platform::SimulatedPowerAssertions;

/// The application on a virtual display of its own with a tray host, on a fresh
/// simulated machine.
class MenuBarSessionTest : public testing::DesktopTest {
  protected:
    std::vector<SimulatedPowerAssertions::Entry> assertions() {
        return SimulatedPowerAssertions::held(platform::Paths::simulated(root_.path()));
    }

    /// The session's two assertions (system and display sleep), held by the
    /// application for `timeout`.
    bool holdsSessionAssertions(double timeout) {
        const auto held = assertions();
        if (held.size() != 2) {
            return false;
        }
        for (const auto& entry : held) {
            if (entry.owner.pid != application_->pid() || entry.timeoutSeconds != timeout) {
                return false;
            }
        }
        return (held[0].type == "PreventUserIdleSystemSleep") !=
               (held[1].type == "PreventUserIdleSystemSleep");
    }

    /// Starts the application and an indefinite session from its menu; answers the tray icon, or
    /// nothing when any step failed (the failure is recorded).
    std::string startWithIndefiniteSession() {
        startApplication();
        const auto trayIcon = waitForTrayIcon();
        if (trayIcon.empty()) {
            return {};
        }
        const auto menu = openMenu(trayIcon);
        EXPECT_EQ(xdotool({"key", "--delay", "50", "Down", "Return"}).status, 0);  // Indefinitely
        const bool held = testing::eventually([&] { return holdsSessionAssertions(0); });
        EXPECT_TRUE(held) << machine({"assertions"}).output;
        const bool closed = testing::eventually([&] { return menuClosed(menu); });
        EXPECT_TRUE(closed) << "the menu stayed open";
        return !menu.empty() && held && closed ? trayIcon : std::string();
    }
};

TEST_F(MenuBarSessionTest, AnHourFromTheMenuHoldsTheAssertionsAcrossSleepAndWakeUntilStopped) {
    startApplication();
    const auto trayIcon = waitForTrayIcon();
    ASSERT_FALSE(trayIcon.empty());
    EXPECT_TRUE(assertions().empty());

    // Inactive, the menu starts with the durations: Indefinitely, 10 Minutes, 30
    // Minutes, 1 Hour.
    const auto menu = openMenu(trayIcon);
    ASSERT_FALSE(menu.empty());
    EXPECT_TRUE(testing::saveScreenshot(server_.display(), output_ / "menu-open.png"));
    ASSERT_EQ(xdotool({"key", "--delay", "50", "Down", "Down", "Down", "Down", "Return"}).status, 0);
    ASSERT_TRUE(testing::eventually([&] { return holdsSessionAssertions(3600); }))
        << machine({"assertions"}).output;
    EXPECT_TRUE(testing::eventually([&] { return menuClosed(menu); }));

    // Sleep releases the assertions; waking takes them again for the time that is
    // left.
    ASSERT_EQ(machine({"sleep"}).status, 0);
    ASSERT_TRUE(testing::eventually([&] { return assertions().empty(); })) << machine({"assertions"}).output;
    ASSERT_EQ(machine({"wake"}).status, 0);
    ASSERT_TRUE(testing::eventually([&] {
        const auto held = assertions();
        return held.size() == 2 && held[0].timeoutSeconds > 0 && held[0].timeoutSeconds <= 3600;
    })) << machine({"assertions"}).output;

    // Active, the menu starts with "Deactivate", and only "1 Hour" carries a check mark (no empty
    // boxes beside the other durations): see menu-with-session.png.
    const auto again = openMenu(trayIcon);
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(testing::saveScreenshot(server_.display(), output_ / "menu-with-session.png"));
    ASSERT_EQ(xdotool({"key", "--delay", "50", "Down", "Return"}).status, 0);
    ASSERT_TRUE(testing::eventually([&] { return assertions().empty(); })) << machine({"assertions"}).output;

    // Ctrl-C with no session running: the program quits without asking.
    application_->signal(SIGINT);
    const auto status = application_->wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "still running after SIGINT";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(MenuBarSessionTest, TheRunningApplicationWithItsMenuOpenPassesTheDaemonsPeerCheck) {
    startApplication();
    const auto trayIcon = waitForTrayIcon();
    ASSERT_FALSE(trayIcon.empty());
    // With the menu open, everything it loads to show itself is loaded.
    const auto menu = openMenu(trayIcon);
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(daemonsVerdict(), "accepted");
    ASSERT_EQ(xdotool({"key", "Escape"}).status, 0);
}

TEST_F(MenuBarSessionTest, TheTrayIconIsFoundByItsNameAloneWhileTheSettingsWindowIsOpen) {
    startApplication();
    const auto trayIcon = waitForTrayIcon();
    ASSERT_FALSE(trayIcon.empty());
    // Up wraps to "More…", Right opens it at "Allow Display to Sleep"; "Settings…" is next.
    ASSERT_TRUE(chooseFromMenu(trayIcon, {"Up", "Right", "Down", "Return"}));
    const auto settings = question(trayIcon);
    ASSERT_FALSE(settings.empty()) << "no settings window";

    // Both windows carry the program's class; only the icon carries the icon's name.
    const auto sameClass = applicationWindows();
    EXPECT_NE(std::find(sameClass.begin(), sameClass.end(), settings), sameClass.end());
    EXPECT_EQ(trayIcons(), std::vector<std::string>{trayIcon});
    // And a click on what the search found opens the menu.
    const auto menu = openMenu(trayIcons().front());
    ASSERT_FALSE(menu.empty());
    EXPECT_NE(menu, settings);
    ASSERT_EQ(xdotool({"key", "Escape"}).status, 0);
}

TEST_F(MenuBarSessionTest, ALowBatteryStopIsAmongTheNotificationsTheMachineShows) {
    {
        platform::UserDefaults defaults(std::string(platform::kApplicationDefaultsDomain),
                                        platform::Paths::simulated(root_.path()));
        defaults.set(platform::PropertyValue(true), "notifyOnAutomaticStop");
    }
    ASSERT_EQ(machine({"notification-authorization", "authorized"}).status, 0);
    ASSERT_EQ(machine({"battery", "50"}).status, 0);
    ASSERT_EQ(machine({"power-source", "battery"}).status, 0);
    EXPECT_NE(machine({"status"}).output.find("  none delivered\n"), std::string::npos);

    ASSERT_FALSE(startWithIndefiniteSession().empty());
    ASSERT_EQ(machine({"battery", "15"}).status, 0);
    ASSERT_TRUE(testing::eventually([&] { return assertions().empty(); })) << machine({"assertions"}).output;

    std::string status;
    ASSERT_TRUE(testing::eventually([&] {
        status = machine({"status"}).output;
        return status.find("Zavrino deactivated") != std::string::npos;
    })) << status;
    // The time it was delivered, its title and its text, under the permission.
    const auto permission = status.find("Notifications (com.quillmarsh.zavrino): authorized");
    const auto delivered = status.find("  delivered ");
    ASSERT_NE(permission, std::string::npos) << status;
    ASSERT_NE(delivered, std::string::npos) << status;
    EXPECT_LT(permission, delivered);
    EXPECT_TRUE(std::regex_search(
        status.substr(delivered),
        std::regex(
            R"(^  delivered \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: Zavrino deactivated\n    Battery reached 15 ?%\.)")))
        << status;
    EXPECT_EQ(status.find("none delivered"), std::string::npos) << status;
}

TEST_F(MenuBarSessionTest,
       TheApplicationStartingASessionWithItsSettingsWindowOpenStillPassesTheDaemonsPeerCheck) {
    startApplication();
    const auto trayIcon = waitForTrayIcon();
    ASSERT_FALSE(trayIcon.empty());
    // Up wraps to "More…", Right opens it at "Allow Display to Sleep"; "Settings…" is next.
    ASSERT_TRUE(chooseFromMenu(trayIcon, {"Up", "Right", "Down", "Return"}));
    ASSERT_FALSE(question(trayIcon).empty()) << "no settings window";
    // The window follows the new session (its statistics show dates), as it draws it.
    ASSERT_FALSE(openMenu(trayIcon).empty());
    ASSERT_EQ(xdotool({"key", "--delay", "50", "Down", "Return"}).status, 0);  // Indefinitely
    ASSERT_TRUE(testing::eventually([&] { return holdsSessionAssertions(0); }))
        << machine({"assertions"}).output;
    std::string verdict;
    // Whatever the window does when the session starts comes soon after; the verdict must hold after it.
    testing::eventually([&] { return (verdict = daemonsVerdict()) != "accepted"; }, 2);
    EXPECT_EQ(verdict, "accepted");
}

TEST_F(MenuBarSessionTest, TheRecordedGlobalShortcutStartsAndStopsASessionAndSigtermQuitsWithoutAsking) {
    {
        platform::UserDefaults defaults(std::string(platform::kApplicationDefaultsDomain),
                                        platform::Paths::simulated(root_.path()));
        defaults.set(platform::PropertyValue("Ctrl+Alt+K"),
                     platform::globalShortcutDefaultsKey("toggleZavrino"));
        defaults.set(platform::PropertyValue(std::int64_t{7200}), "defaultDuration");
    }
    startApplication();
    ASSERT_FALSE(waitForTrayIcon().empty());
    // The grab is in place once the log says so; a key pressed before would go to nobody.
    ASSERT_TRUE(testing::eventually(
        [&] { return log().find("Shortcut toggleZavrino is active") != std::string::npos; }));

    ASSERT_EQ(xdotool({"key", "ctrl+alt+k"}).status, 0);
    ASSERT_TRUE(testing::eventually([&] { return holdsSessionAssertions(7200); }))
        << machine({"assertions"}).output;
    ASSERT_EQ(xdotool({"key", "ctrl+alt+k"}).status, 0);
    ASSERT_TRUE(testing::eventually([&] { return assertions().empty(); })) << machine({"assertions"}).output;
    ASSERT_EQ(xdotool({"key", "ctrl+alt+k"}).status, 0);
    ASSERT_TRUE(testing::eventually([&] { return holdsSessionAssertions(7200); }))
        << machine({"assertions"}).output;

    // SIGTERM is the system quitting: no question even with a session running; the session stops.
    application_->signal(SIGTERM);
    const auto status = application_->wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(assertions().empty()) << machine({"assertions"}).output;
}

TEST_F(MenuBarSessionTest, CtrlCWithASessionRunningAsksFirst) {
    const auto trayIcon = startWithIndefiniteSession();
    ASSERT_FALSE(trayIcon.empty());

    // The question comes up; Escape answers "Cancel" and the session goes on.
    application_->signal(SIGINT);
    std::string alert = question(trayIcon);
    ASSERT_FALSE(alert.empty()) << "no question";
    EXPECT_TRUE(testing::saveScreenshot(server_.display(), output_ / "quit-question.png"));
    ASSERT_TRUE(testing::eventually([&] { return focused() == alert; })) << focused() << " has the focus";
    ASSERT_EQ(xdotool({"key", "Escape"}).status, 0);
    ASSERT_TRUE(testing::eventually([&] { return menuClosed(alert); }));
    EXPECT_FALSE(application_->wait(std::chrono::milliseconds(0)).has_value());
    EXPECT_TRUE(holdsSessionAssertions(0));

    // Asked again, "Quit and Stop" (the second button) ends the session and the program.
    application_->signal(SIGINT);
    alert = question(trayIcon);
    ASSERT_FALSE(alert.empty()) << "no question";
    ASSERT_TRUE(testing::eventually([&] { return focused() == alert; })) << focused() << " has the focus";
    ASSERT_EQ(xdotool({"key", "--delay", "50", "Tab", "space"}).status, 0);
    const auto status = application_->wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "still running after Quit and Stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(assertions().empty()) << machine({"assertions"}).output;
}

TEST_F(MenuBarSessionTest, TheAboutPanelClosesWithEscapeAndWithItsCloseButton) {
    startApplication();
    const auto trayIcon = waitForTrayIcon();
    ASSERT_FALSE(trayIcon.empty());
    auto openAbout = [&] {
        // Up wraps to "More…", Right opens it at "Allow Display to Sleep"; "About Zavrino" is two below.
        return chooseFromMenu(trayIcon, {"Up", "Right", "Down", "Down", "Return"}) ? question(trayIcon)
                                                                                   : std::string();
    };

    std::string panel = openAbout();
    ASSERT_FALSE(panel.empty()) << "no About panel";
    EXPECT_TRUE(testing::saveScreenshot(server_.display(), output_ / "about-panel.png"));
    ASSERT_TRUE(testing::eventually([&] { return focused() == panel; })) << focused() << " has the focus";
    ASSERT_EQ(xdotool({"key", "Escape"}).status, 0);
    ASSERT_TRUE(testing::eventually([&] { return menuClosed(panel); })) << "Escape left the panel open";

    // Its Close button lies at the bottom right corner.
    panel = openAbout();
    ASSERT_FALSE(panel.empty()) << "no About panel the second time";
    std::istringstream geometry(xdotool({"getwindowgeometry", "--shell", panel}).output);
    int width = 0;
    int height = 0;
    for (std::string line; std::getline(geometry, line);) {
        if (line.rfind("WIDTH=", 0) == 0) {
            width = std::stoi(line.substr(6));
        } else if (line.rfind("HEIGHT=", 0) == 0) {
            height = std::stoi(line.substr(7));
        }
    }
    ASSERT_GT(width, 100);
    ASSERT_GT(height, 60);
    ASSERT_EQ(xdotool({"mousemove", "--window", panel, std::to_string(width - 55),
                       std::to_string(height - 26), "click", "1"})
                  .status,
              0);
    ASSERT_TRUE(testing::eventually([&] { return menuClosed(panel); })) << "the Close button left it open";
    EXPECT_FALSE(application_->wait(std::chrono::milliseconds(0)).has_value()) << "closing it quits nothing";
}

TEST_F(MenuBarSessionTest,
       AnOfferedUpdateIsInstalledAfterTheCleanupAndTheRelaunchedProgramResumesTheSession) {
    const auto trayIcon = startWithIndefiniteSession();
    ASSERT_FALSE(trayIcon.empty());
    std::vector<std::uint32_t> before;
    for (const auto& entry : assertions()) {
        before.push_back(entry.id);
    }

    const auto offered = machine({"offer-update", "1.0.1"});
    ASSERT_EQ(offered.status, 0) << offered.output;

    // The program installs the update, quits and starts again in the same process (it replaces its
    // own image); the restarted one resumes the indefinite session without asking, with assertions
    // of its own.
    auto startedTwice = [&] {
        const std::string text = log();
        const auto first = text.find("Zavrino started");
        return first != std::string::npos && text.find("Zavrino started", first + 1) != std::string::npos;
    };
    ASSERT_TRUE(testing::eventually(startedTwice)) << log();
    ASSERT_TRUE(testing::eventually([&] {
        const auto held = assertions();
        return holdsSessionAssertions(0) && std::none_of(held.begin(), held.end(), [&](const auto& entry) {
                   return std::find(before.begin(), before.end(), entry.id) != before.end();
               });
    })) << machine({"assertions"}).output;
    EXPECT_FALSE(application_->wait(std::chrono::milliseconds(0)).has_value());

    // In this order: the offer, the cleanup, the installation, the quit, the new start.
    const std::string text = log();
    std::size_t at = 0;
    for (const char* step :
         {"Update 1.0.1 is ready to install", "An update waits: cleaning up before it is installed",
          "Cleanup before the update confirmed", "Installing the update and relaunching", "Zavrino quit",
          "Zavrino started"}) {
        const auto found = text.find(step, at);
        ASSERT_NE(found, std::string::npos) << "\"" << step << "\" missing after position " << at << " of:\n"
                                            << text;
        at = found;
    }
    EXPECT_FALSE(std::filesystem::exists(
        platform::SimulatedUpdateOffers(platform::Paths::simulated(root_.path())).file()))
        << "the offer was taken, so the restarted program does not install it again";

    // The restored session, as the menu shows it.
    const auto icon = waitForTrayIcon();
    ASSERT_FALSE(icon.empty());
    const auto restored = openMenu(icon);
    ASSERT_FALSE(restored.empty());
    EXPECT_TRUE(testing::saveScreenshot(server_.display(), output_ / "menu-after-update.png"));
    ASSERT_EQ(xdotool({"key", "Escape"}).status, 0);

    application_->signal(SIGTERM);
    const auto status = application_->wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace zavrino
