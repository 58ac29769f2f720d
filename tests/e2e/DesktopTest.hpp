#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BackgroundProgram.hpp"
#include "ChildProgram.hpp"
#include "TempDir.hpp"

namespace zavrino::testing {

/// A whole-program check: a virtual display of its own (Xvfb) with a tray host (trayer) along its top
/// edge, a fresh simulated machine laid out by the control tool, and the application started on them and
/// driven with xdotool like a person. The test's files (the program's log, screenshots) are kept in a
/// folder of the test's name under the build's test output. When a test fails, the display is saved as
/// "at-failure.png" and `diagnostics()` is printed.
class DesktopTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /// What a failed test prints: the application's log, and whatever a subclass adds.
    virtual std::string diagnostics();

    /// Starts `program` (the build's application unless given) on the display and the machine, with
    /// `environment` added; its output goes to "Zavrino.log".
    void startApplication(const std::optional<std::filesystem::path>& program = std::nullopt,
                          const std::vector<std::string>& environment = {});
    /// Starts the application with the command line `command` (the program, or a program that runs it,
    /// as another user say) and `environment` added to the test's own; its output goes to "Zavrino.log".
    void runApplication(std::vector<std::string> command, std::vector<std::string> environment);
    /// What the application's environment needs under the sanitizers; nothing in a build without them.
    static std::vector<std::string> sanitizerEnvironment();

    /// Ends the running application as the system does at log-out (SIGTERM: no question, whatever it
    /// holds) and checks that it exits cleanly, which under the sanitizers is also the check of its exit
    /// for leaks; false (the failure recorded) when it did not. True when it was not running.
    bool logOut();

    ProgramOutcome machine(std::vector<std::string> arguments);
    ProgramOutcome xdotool(const std::vector<std::string>& arguments);
    /// The visible windows that `xdotool search` finds with `criteria`.
    std::vector<std::string> windows(std::vector<std::string> criteria);
    /// What the application has logged so far.
    std::string log();
    /// The window that has the keyboard focus.
    std::string focused();
    std::vector<std::string> applicationWindows();
    /// The application's tray icons as a person finds them, by the icon window's name.
    std::vector<std::string> trayIcons();
    /// Waits for the application's tray icon to dock; answers its window.
    std::string waitForTrayIcon();
    /// Clicks the tray icon and waits for the menu to show; answers the menu's window.
    std::string openMenu(const std::string& trayIcon);
    /// Opens the menu, types `keys` into it (Return choosing an item) and waits for it to close, so that
    /// a window the item brings up is the only new one; false (the failure recorded) when the menu did
    /// not open or stayed open.
    bool chooseFromMenu(const std::string& trayIcon, const std::vector<std::string>& keys);
    /// Waits for a window of the program other than the tray icon (a question, a panel); answers it, or
    /// nothing when none came up.
    std::string question(const std::string& trayIcon) { return question(std::vector<std::string>{trayIcon}); }
    /// The same, for a window that is none of the `known` ones.
    std::string question(const std::vector<std::string>& known);
    bool menuClosed(const std::string& menu);
    /// What the daemon's check of its callers makes of the running application as it is now: "accepted",
    /// or "refused: " and why.
    std::string daemonsVerdict();

    TempDir root_;
    XvfbServer server_;
    std::optional<std::filesystem::path> xdotool_;
    std::filesystem::path output_;
    std::optional<BackgroundProgram> trayer_;
    std::optional<BackgroundProgram> application_;
};

}  // namespace zavrino::testing
