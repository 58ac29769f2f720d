#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "BackgroundProgram.hpp"
#include "ChildProgram.hpp"
#include "Eventually.hpp"
#include "ScreenCapture.hpp"
#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Paths.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/GlobalShortcutStorage.hpp"
#include "platform/simulated/SimulatedPowerAssertions.hpp"
#include "platform/simulated/SimulatedUpdateOffers.hpp"
#include "platform/xpc/XpcPeerCheck.hpp"

namespace zavrino {
namespace {

using platform::SimulatedPowerAssertions;

/// The application on a virtual display of its own with a tray host, on a fresh
/// simulated machine.
class MenuBarSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        xdotool_ = testing::findProgram("xdotool");
        const auto trayer = testing::findProgram("trayer");
        if (!xdotool_ || !trayer || server_.display().empty()) {
            GTEST_SKIP() << "needs Xvfb, trayer and xdotool";
        }
        // The build's test output folder, unless the environment names another.
        const char* outputFolder = std::getenv("ZAVRINO_E2E_OUTPUT");
        output_ = std::filesystem::path(outputFolder != nullptr ? outputFolder : ZAVRINO_E2E_OUTPUT) /
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(output_);
        std::filesystem::create_directories(output_);
        ASSERT_EQ(machine({"init"}).status, 0);

        trayer_.emplace(
            std::vector<std::string>{trayer->string(), "--edge", "top", "--align", "right", "--widthtype",
                                     "request", "--height", "24", "--SetDockType", "true", "--expand", "true",
                                     "--transparent", "false", "--tint", "0x303030"},
            std::vector<std::string>{"DISPLAY=" + server_.display()}, std::nullopt, output_ / "trayer.log");
        ASSERT_TRUE(testing::eventually([&] {
            return !windows({"--class", "trayer"}).empty();
        })) << "the tray host did not come up on "
            << server_.display() << ": "
            << (trayer_->wait(std::chrono::milliseconds(0)) ? "it ended" : "it runs") << "; "
            << xdotool({"search", "--class", "trayer"}).output;
    }

    void TearDown() override {
        if (!HasFailure()) {
            return;
        }
        if (!server_.display().empty() && !output_.empty()) {
            testing::saveScreenshot(server_.display(), output_ / "at-failure.png");
        }
        if (application_) {
            std::printf("Zavrino's log (%s):\n%s\n", (output_ / "Zavrino.log").c_str(), log().c_str());
        }
    }

    void startApplication() {
        std::vector<std::string> environment{"ZAVRINO_PLATFORM_ROOT=" + root_.path().string(),
                                             "HOME=" + (root_ / "home").string(),
                                             "DISPLAY=" + server_.display(), "QT_QPA_PLATFORM=xcb",
                                             // Not the person's desktop session: the tray icon docks in
                                             // this display's tray host.
                                             "DBUS_SESSION_BUS_ADDRESS="};
        if (const char* options = std::getenv("ASAN_OPTIONS")) {
            // libxkbcommon-x11, which Qt's X11 platform loads, copies atom names with strndup on a
            // length it was given, past the name's end; strict string checks take that for an overflow.
            environment.push_back(std::string("ASAN_OPTIONS=") + options + ":strict_string_checks=0");
            environment.push_back("LSAN_OPTIONS=suppressions=" ZAVRINO_E2E_LEAK_SUPPRESSIONS);
        }
        application_.emplace(std::vector<std::string>{ZAVRINO_APPLICATION}, environment, std::nullopt,
                             output_ / "Zavrino.log");
    }

    testing::ProgramOutcome machine(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--root", root_.path().string()});
        return testing::runProgram(ZAVRINO_MACHINE_TOOL, arguments);
    }

    testing::ProgramOutcome xdotool(const std::vector<std::string>& arguments) {
        return testing::runProgram(*xdotool_, arguments, {"DISPLAY=" + server_.display()});
    }

    /// The visible windows that `xdotool search` finds with `criteria`.
    std::vector<std::string> windows(std::vector<std::string> criteria) {
        criteria.insert(criteria.begin(), {"search", "--onlyvisible"});
        std::istringstream lines(xdotool(criteria).output);
        std::vector<std::string> found;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    /// What the application has logged so far.
    std::string log() {
        try {
            return platform::readFile(output_ / "Zavrino.log");
        } catch (const platform::FileError&) {
            return {};
        }
    }

    /// The window that has the keyboard focus.
    std::string focused() {
        auto output = xdotool({"getwindowfocus"}).output;
        output.erase(output.find_last_not_of("\n") + 1);
        return output;
    }

    std::vector<std::string> applicationWindows() { return windows({"--classname", "Zavrino"}); }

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

    /// Waits for the application's tray icon to dock; answers its window.
    std::string waitForTrayIcon() {
        std::string trayIcon;
        EXPECT_TRUE(testing::eventually([&] {
            const auto found = applicationWindows();
            if (found.size() == 1) {
                trayIcon = found.front();
            }
            return !trayIcon.empty();
        })) << "no tray icon";
        return trayIcon;
    }

    /// Clicks the tray icon and waits for the menu to show; answers the menu's
    /// window.
    std::string openMenu(const std::string& trayIcon) {
        const auto before = applicationWindows();
        EXPECT_EQ(xdotool({"mousemove", "--window", trayIcon, "8", "8", "click", "1"}).status, 0);
        std::string menu;
        EXPECT_TRUE(testing::eventually([&] {
            for (const auto& window : applicationWindows()) {
                if (std::find(before.begin(), before.end(), window) == before.end()) {
                    menu = window;
                    return true;
                }
            }
            return false;
        })) << "the menu did not open";
        return menu;
    }

    /// Waits for a window of the program other than the tray icon (the quit question); answers it, or
    /// nothing when none came up.
    std::string question(const std::string& trayIcon) {
        std::string alert;
        testing::eventually([&] {
            for (const auto& window : applicationWindows()) {
                if (window != trayIcon) {
                    alert = window;
                }
            }
            return !alert.empty();
        });
        return alert;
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

    bool menuClosed(const std::string& menu) {
        const auto open = applicationWindows();
        return std::find(open.begin(), open.end(), menu) == open.end();
    }

    testing::TempDir root_;
    testing::XvfbServer server_;
    std::optional<std::filesystem::path> xdotool_;
    std::filesystem::path output_;
    std::optional<testing::BackgroundProgram> trayer_;
    std::optional<testing::BackgroundProgram> application_;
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
    const platform::XpcPeerCheck check(
        *platform::CodeRequirement::parse(
            "anchor apple generic and identifier \"com.quillmarsh.zavrino\" and "
            "certificate leaf[subject.OU] = \"R8KD2MW7JH\""),
        platform::CodeSigning::forMachine(platform::Paths::simulated(root_.path())));
    const auto application = platform::PinnedProcess::open(application_->pid(), 1e12);
    ASSERT_TRUE(application);
    const auto verdict = check.check(*application, true);
    EXPECT_EQ(verdict.outcome, platform::XpcPeerCheck::Outcome::accepted) << verdict.reason;
    ASSERT_EQ(xdotool({"key", "Escape"}).status, 0);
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
        const auto menu = openMenu(trayIcon);
        EXPECT_FALSE(menu.empty());
        // Up wraps to "More…", Right opens it at "Allow Display to Sleep"; "About Zavrino" is two below.
        EXPECT_EQ(xdotool({"key", "--delay", "80", "Up", "Right", "Down", "Down", "Return"}).status, 0);
        return question(trayIcon);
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
