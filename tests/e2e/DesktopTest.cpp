/*
 * Runs the application under test on a virtual display against a simulated machine, and drives and
 * observes it only through child programs. SetUp has to succeed first, since the other methods
 * rely on the xdotool path, the output folder and the machine it prepares. Windows are known by
 * the numeric ids xdotool prints, and new ones are found by comparing the present list with an
 * earlier one. Waits poll through `eventually`; a timeout in most helpers records a non-fatal
 * failure and gives back an empty or false result, which the caller has to check.
 */
#include "DesktopTest.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "Eventually.hpp"
#include "ScreenCapture.hpp"
#include "common/CodeRequirements.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Paths.hpp"
#include "platform/xpc/XpcPeerCheck.hpp"

namespace zavrino::testing {

void DesktopTest::SetUp() {
    xdotool_ = findProgram("xdotool");
    const auto trayer = findProgram("trayer");
    if (!xdotool_ || !trayer || server_.display().empty()) {
        GTEST_SKIP() << "needs Xvfb, trayer and xdotool";
    }
    // The build's test output folder, unless the environment names another.
    const char* outputFolder = std::getenv("ZAVRINO_E2E_OUTPUT");
    // The folder is named after the test alone, without its suite, so two tests of the same name
    // in different suites would share it.
    output_ = std::filesystem::path(outputFolder != nullptr ? outputFolder : ZAVRINO_E2E_OUTPUT) /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Emptied first, so that a log or screenshot from an earlier run cannot be read as this one's.
    std::filesystem::remove_all(output_);
    std::filesystem::create_directories(output_);
    ASSERT_EQ(machine({"init"}).status, 0);

    trayer_.emplace(
        std::vector<std::string>{trayer->string(), "--edge", "top", "--align", "right", "--widthtype",
                                 "request", "--height", "24", "--SetDockType", "true", "--expand", "true",
                                 "--transparent", "false", "--tint", "0x303030"},
        std::vector<std::string>{"DISPLAY=" + server_.display()}, std::nullopt, output_ / "trayer.log");
    ASSERT_TRUE(eventually([&] {
        return !windows({"--class", "trayer"}).empty();
    })) << "the tray host did not come up on "
        << server_.display() << ": " << (trayer_->wait(std::chrono::milliseconds(0)) ? "it ended" : "it runs")
        << "; " << xdotool({"search", "--class", "trayer"}).output;
}

void DesktopTest::TearDown() {
    if (!HasFailure()) {
        return;
    }
    // TearDown also runs after a SetUp that ended early, when there may be no display or output
    // folder to save to.
    if (!server_.display().empty() && !output_.empty()) {
        saveScreenshot(server_.display(), output_ / "at-failure.png");
    }
    std::printf("%s\n", diagnostics().c_str());
}

std::string DesktopTest::diagnostics() {
    if (!application_) {
        return {};
    }
    return "Zavrino's log (" + (output_ / "Zavrino.log").string() + "):\n" + log();
}

void DesktopTest::startApplication(const std::optional<std::filesystem::path>& program,
                                   const std::vector<std::string>& extra) {
    std::vector<std::string> environment{"ZAVRINO_PLATFORM_ROOT=" + root_.path().string(),
                                         "HOME=" + (root_ / "home").string(), "DISPLAY=" + server_.display(),
                                         "QT_QPA_PLATFORM=xcb",
                                         // Not the person's desktop session: the tray icon docks in
                                         // this display's tray host.
                                         "DBUS_SESSION_BUS_ADDRESS="};
    const auto sanitizers = sanitizerEnvironment();
    environment.insert(environment.end(), sanitizers.begin(), sanitizers.end());
    // Later entries of the same name win.
    for (const auto& entry : extra) {
        // The name keeps its "=", so an extra "HOME=/x" replaces "HOME=..." but would leave
        // "HOMEPAGE=..." alone. Entries must have the form NAME=value: without a "=" the name
        // comes out empty and matches every entry.
        const auto name = entry.substr(0, entry.find('=') + 1);
        environment.erase(std::remove_if(environment.begin(), environment.end(),
                                         [&](const std::string& each) { return each.rfind(name, 0) == 0; }),
                          environment.end());
        environment.push_back(entry);
    }
    runApplication({program ? program->string() : ZAVRINO_APPLICATION}, std::move(environment));
}

void DesktopTest::runApplication(std::vector<std::string> command, std::vector<std::string> environment) {
    // Replaces the program held before, if any. Each start names the same log file, which is the
    // one `log()` reads.
    application_.emplace(std::move(command), std::move(environment), std::nullopt, output_ / "Zavrino.log");
}

std::vector<std::string> DesktopTest::sanitizerEnvironment() {
    std::vector<std::string> environment;
    if (const char* options = std::getenv("ASAN_OPTIONS")) {
        // libxkbcommon-x11, which Qt's X11 platform loads, copies atom names with strndup on a length it
        // was given, past the name's end; strict string checks take that for an overflow.
        environment.push_back(std::string("ASAN_OPTIONS=") + options + ":strict_string_checks=0");
        // Joined by literal concatenation, so the macro has to expand to a string literal.
        environment.push_back("LSAN_OPTIONS=suppressions=" ZAVRINO_E2E_LEAK_SUPPRESSIONS);
    }
    if (const char* options = std::getenv("UBSAN_OPTIONS"))
        environment.push_back(std::string("UBSAN_OPTIONS=") + options);
    return environment;
}

bool DesktopTest::logOut() {
    // A wait of zero only looks whether the program has ended. One that ended earlier gives true
    // whatever its exit status was.
    if (!application_ || application_->wait(std::chrono::milliseconds(0)))
        return true;
    application_->signal(SIGTERM);
    const auto exited = application_->wait(std::chrono::seconds(60));
    EXPECT_TRUE(exited.has_value()) << "still running a minute after SIGTERM";
    const bool clean = exited && WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0;
    // A timeout was already reported above, so this fails only when there is a status. The message
    // is evaluated only on failure, which keeps `*exited` from being read while empty.
    EXPECT_TRUE(!exited || clean) << "wait status " << *exited;
    return clean;
}

ProgramOutcome DesktopTest::machine(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--root", root_.path().string()});
    return runProgram(ZAVRINO_MACHINE_TOOL, arguments);
}

ProgramOutcome DesktopTest::xdotool(const std::vector<std::string>& arguments) {
    return runProgram(*xdotool_, arguments, {"DISPLAY=" + server_.display()});
}

std::vector<std::string> DesktopTest::windows(std::vector<std::string> criteria) {
    criteria.insert(criteria.begin(), {"search", "--onlyvisible"});
    std::istringstream lines(xdotool(criteria).output);
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);) {
        // Keeps only lines made up entirely of digits, so a warning or error text in the output is
        // not taken for a window. The exit status is not looked at: a search that finds nothing
        // gives an empty list.
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

std::string DesktopTest::log() {
    // An unreadable log counts as empty, so a test can poll for a line before the file exists.
    try {
        return platform::readFile(output_ / "Zavrino.log");
    } catch (const platform::FileError&) {
        return {};
    }
}

std::string DesktopTest::focused() {
    auto output = xdotool({"getwindowfocus"}).output;
    // For "123\n" the last other character is at 2, so erasing starts at 3. With no such
    // character, npos + 1 wraps to 0 and the whole text goes.
    output.erase(output.find_last_not_of("\n") + 1);
    return output;
}

std::vector<std::string> DesktopTest::applicationWindows() {
    return windows({"--classname", "Zavrino"});
}

std::vector<std::string> DesktopTest::trayIcons() {
    // The README's search for the tray icon.
    return windows({"--name", "^Zavrino tray icon$"});
}

std::string DesktopTest::waitForTrayIcon() {
    std::string trayIcon;
    EXPECT_TRUE(eventually([&] {
        const auto found = trayIcons();
        // Exactly one icon is accepted; while there are none or several, the wait goes on.
        if (found.size() == 1) {
            trayIcon = found.front();
        }
        return !trayIcon.empty();
    })) << "no tray icon";
    return trayIcon;
}

std::string DesktopTest::openMenu(const std::string& trayIcon) {
    // Taken before the click, or a menu that shows quickly would count as already there and never
    // be found.
    const auto before = applicationWindows();
    EXPECT_EQ(xdotool({"mousemove", "--window", trayIcon, "8", "8", "click", "1"}).status, 0);
    std::string menu;
    EXPECT_TRUE(eventually([&] {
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

bool DesktopTest::chooseFromMenu(const std::string& trayIcon, const std::vector<std::string>& keys) {
    const auto menu = openMenu(trayIcon);
    if (menu.empty())
        return false;
    std::vector<std::string> typed{"key", "--delay", "80"};
    typed.insert(typed.end(), keys.begin(), keys.end());
    EXPECT_EQ(xdotool(typed).status, 0);
    // A submenu closes before the menu it came from.
    const bool closed = eventually([&] { return menuClosed(menu); });
    EXPECT_TRUE(closed) << "the menu stayed open";
    return closed;
}

std::string DesktopTest::question(const std::vector<std::string>& known) {
    std::string alert;
    // The result is dropped on purpose of the contract: no window is an answer here, given as an
    // empty string without a recorded failure. If several new windows are up at once, the last one
    // listed is taken.
    eventually([&] {
        for (const auto& window : applicationWindows()) {
            if (std::find(known.begin(), known.end(), window) == known.end()) {
                alert = window;
            }
        }
        return !alert.empty();
    });
    return alert;
}

bool DesktopTest::menuClosed(const std::string& menu) {
    const auto open = applicationWindows();
    // Looks for this one window rather than counting them, so a window that the chosen item opens
    // does not make the menu seem open.
    return std::find(open.begin(), open.end(), menu) == open.end();
}

std::string DesktopTest::daemonsVerdict() {
    const platform::XpcPeerCheck check(
        *platform::CodeRequirement::parse(appCodeRequirement),
        platform::CodeSigning::forMachine(platform::Paths::simulated(root_.path())));
    // The process is pinned anew on each call, so the verdict is on the application as it is at
    // that moment. It must have been started before.
    const auto process = platform::PinnedProcess::open(application_->pid(), 1e12);
    if (!process)
        return "refused: the process cannot be pinned";
    const auto verdict = check.check(*process);
    return verdict.outcome == platform::XpcPeerCheck::Outcome::accepted ? "accepted"
                                                                        : "refused: " + verdict.reason;
}

}  // namespace zavrino::testing
