/*
 * Checks which displays are tried before the start, in what order, and which message results when
 * none can be used. Each table row gives environment variables, command-line arguments and whether
 * Qt's Wayland platform is installed. The loop turns a row into the functions of
 * DisplayCheck::Environment, so the answers come from the table and not from the machine. Both
 * probes write to one list, which makes the order across X11 and Wayland visible.
 */
#include "platform/qt/DisplayCheck.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zavrino::platform {
namespace {

// The closing advice shared by the messages about a display. The variable follows the kind of
// display: a failed -display argument still points to DISPLAY. The rows without the Wayland
// platform do not use it, because their advice is to install a package.
std::string remedy(const std::string& variable) {
    return "Zavrino needs one to show its status item: start it from a desktop session, or name a running "
           "display "
           "in " +
           variable + ".";
}

// X11's ":0" and the Wayland compositor at /run/user/1500/wayland-0 (also named by that absolute path) run;
// nothing else does.
TEST(DisplayCheckTest, TheDisplaysQtWouldTryAreTriedInItsOrderAndTheFirstMissingOneIsNamed) {
    struct Case {
        const char* what;
        // A name left out is unset, which differs from a name set to an empty string.
        std::map<std::string, std::string> environment;
        // Left empty, it stands for a command line with the program name only.
        std::vector<std::string> arguments;
        // Empty when a display opens or when the chosen platform needs none.
        std::optional<std::string> problem;
        /// The X11 displays and Wayland sockets that were tried, in order.
        std::vector<std::string> tried;
        bool waylandPlatform = true;
    };
    // For X11, -platform wins over QT_QPA_PLATFORM and -display over DISPLAY. Options after a
    // colon do not alter the platform, so "xcb:nograb=1" is treated as xcb. A list is tried from
    // left to right: "xcb;offscreen" with :7 gone tries :7, moves on to offscreen and reports no
    // problem.
    const std::string gone = "The display :7 (DISPLAY) cannot be opened; " + remedy("DISPLAY");
    const std::string none = "No display is named (DISPLAY is not set); " + remedy("DISPLAY");
    // Names both the display and the socket path made from it. In a Wayland session X11 is the
    // second choice: with wayland-9 gone, a running :0 means no problem, and if :7 is gone too,
    // this message is given because Wayland came first. With Wayland requested by name there is no
    // such second choice, even if :0 runs.
    const std::string waylandGone =
        "The display wayland-9 (WAYLAND_DISPLAY) cannot be opened: no compositor answers "
        "at /run/user/1500/wayland-9; " +
        remedy("WAYLAND_DISPLAY");
    const std::string runtime = "/run/user/1500";
    // A plain name is joined to XDG_RUNTIME_DIR, so wayland-0 becomes /run/user/1500/wayland-0,
    // while an absolute name is used as it stands and needs no folder.
    const std::string socket = runtime + "/wayland-0";
    // Rows with an empty tried list settle the matter before a probe: offscreen needs no display,
    // WAYLAND_SOCKET hands over an open connection, and a missing or relative XDG_RUNTIME_DIR
    // gives no path to try. With Wayland requested by name, an unset WAYLAND_DISPLAY falls back to
    // wayland-0, but one set to nothing is reported and not replaced by the default.
    const std::vector<Case> cases = {
        {"a running display", {{"DISPLAY", ":0"}}, {}, std::nullopt, {":0"}},
        {"a display that is gone", {{"DISPLAY", ":7"}}, {}, gone, {":7"}},
        {"no display", {}, {}, none, {}},
        {"an empty DISPLAY", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {}, none, {}},
        {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, {}, std::nullopt, {}},
        {"offscreen with a gone display",
         {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":7"}},
         {},
         std::nullopt,
         {}},
        {"a list that ends in another platform",
         {{"QT_QPA_PLATFORM", "xcb;offscreen"}, {"DISPLAY", ":7"}},
         {},
         std::nullopt,
         {":7"}},
        {"xcb with options", {{"QT_QPA_PLATFORM", "xcb:nograb=1"}, {"DISPLAY", ":7"}}, {}, gone, {":7"}},
        {"xcb although Wayland runs",
         {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", runtime}},
         {},
         none,
         {}},
        {"-platform on the command line",
         {{"DISPLAY", ":7"}},
         {"Zavrino", "-platform", "offscreen"},
         std::nullopt,
         {}},
        {"--platform xcb over QT_QPA_PLATFORM",
         {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":7"}},
         {"Zavrino", "--platform", "xcb"},
         gone,
         {":7"}},
        {"-display on the command line",
         {{"DISPLAY", ":0"}},
         {"Zavrino", "-display", ":9"},
         "The display :9 (-display) cannot be opened; " + remedy("DISPLAY"),
         {":9"}},
        {"a Wayland session",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", ":0"}},
         {},
         std::nullopt,
         {socket}},
        {"a Wayland session by its type",
         {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_RUNTIME_DIR", runtime}},
         {},
         std::nullopt,
         {socket}},
        {"a gone Wayland display",
         {{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", runtime}},
         {},
         waylandGone,
         {runtime + "/wayland-9"}},
        {"a gone Wayland display beside a running X11 display",
         {{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", ":0"}},
         {},
         std::nullopt,
         {runtime + "/wayland-9", ":0"}},
        {"a gone Wayland display beside a gone X11 display",
         {{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", ":7"}},
         {},
         waylandGone,
         {runtime + "/wayland-9", ":7"}},
        {"Wayland by name, its default display",
         {{"QT_QPA_PLATFORM", "wayland"}, {"XDG_RUNTIME_DIR", runtime}},
         {},
         std::nullopt,
         {socket}},
        {"Wayland by name, no compositor, X11 running",
         {{"QT_QPA_PLATFORM", "wayland"}, {"XDG_RUNTIME_DIR", "/run/user/1600"}, {"DISPLAY", ":0"}},
         {},
         "The display wayland-0 (the default, as WAYLAND_DISPLAY is not set) cannot be opened: no compositor "
         "answers at /run/user/1600/wayland-0; " +
             remedy("WAYLAND_DISPLAY"),
         {"/run/user/1600/wayland-0"}},
        {"Wayland by name on the command line, a list in QT_QPA_PLATFORM",
         {{"QT_QPA_PLATFORM", "xcb"},
          {"WAYLAND_DISPLAY", "wayland-9"},
          {"XDG_RUNTIME_DIR", runtime},
          {"DISPLAY", ":0"}},
         {"Zavrino", "-platform", "wayland-egl"},
         waylandGone,
         {runtime + "/wayland-9"}},
        {"an absolute Wayland display without XDG_RUNTIME_DIR",
         {{"WAYLAND_DISPLAY", socket}},
         {},
         std::nullopt,
         {socket}},
        {"an absolute Wayland display that is gone",
         {{"WAYLAND_DISPLAY", "/tmp/nobody"}, {"XDG_RUNTIME_DIR", runtime}},
         {},
         "The display /tmp/nobody (WAYLAND_DISPLAY) cannot be opened: no compositor answers at "
         "/tmp/nobody; " +
             remedy("WAYLAND_DISPLAY"),
         {"/tmp/nobody"}},
        {"no XDG_RUNTIME_DIR",
         {{"WAYLAND_DISPLAY", "wayland-0"}},
         {},
         "The display wayland-0 (WAYLAND_DISPLAY) cannot be opened: XDG_RUNTIME_DIR, the folder of its "
         "socket, is "
         "not set; " +
             remedy("WAYLAND_DISPLAY"),
         {}},
        {"a relative XDG_RUNTIME_DIR",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "run/user/1500"}},
         {},
         "The display wayland-0 (WAYLAND_DISPLAY) cannot be opened: XDG_RUNTIME_DIR, the folder of its "
         "socket, is "
         "not an absolute path; " +
             remedy("WAYLAND_DISPLAY"),
         {}},
        {"Wayland by name, an empty WAYLAND_DISPLAY",
         {{"QT_QPA_PLATFORM", "wayland"},
          {"WAYLAND_DISPLAY", ""},
          {"XDG_RUNTIME_DIR", runtime},
          {"DISPLAY", ":0"}},
         {},
         "No Wayland display is named (WAYLAND_DISPLAY is set to nothing); " + remedy("WAYLAND_DISPLAY"),
         {}},
        {"a Wayland connection handed over",
         {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_SOCKET", "5"}},
         {},
         std::nullopt,
         {}},
        {"no Wayland platform",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", runtime}},
         {},
         "The display wayland-0 (WAYLAND_DISPLAY) cannot be opened: Qt's Wayland platform (Debian's package "
         "qt6-wayland) is not installed; install it, or name a running X11 display in DISPLAY.",
         {},
         false},
        {"no Wayland platform, X11 running",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", ":0"}},
         {},
         std::nullopt,
         {":0"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> tried;
        DisplayCheck::Environment environment;
        // Returns an empty value as a value and not as nullopt, since the check words its message
        // differently for a WAYLAND_DISPLAY that is unset and one that is set to nothing.
        environment.variable = [&c](const std::string& name) -> std::optional<std::string> {
            const auto found = c.environment.find(name);
            if (found == c.environment.end())
                return std::nullopt;
            return found->second;
        };
        // Records the name before answering, so failed attempts are listed too.
        environment.canOpenX11 = [&tried](const std::string& display) {
            tried.push_back(display);
            return display == ":0";
        };
        // Compares the full path, so the check must have resolved the display name before it calls
        // this.
        environment.canOpenWayland = [&tried, &socket](const std::string& path) {
            tried.push_back(path);
            return path == socket;
        };
        environment.hasWaylandPlatform = [&c] { return c.waylandPlatform; };
        const std::vector<std::string> arguments =
            c.arguments.empty() ? std::vector<std::string>{"Zavrino"} : c.arguments;
        EXPECT_EQ(DisplayCheck::problem(arguments, environment), c.problem);
        // Also catches needless probes: a row can report the right problem and still fail here if
        // another display was tried on the way.
        EXPECT_EQ(tried, c.tried);
    }
}

}  // namespace
}  // namespace zavrino::platform
