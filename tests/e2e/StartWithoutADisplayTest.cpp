#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <string>
#include <vector>

#include "ChildProgram.hpp"
#include "TempDir.hpp"

namespace zavrino {
namespace {

/// A display number that nothing serves on this machine now.
std::string displayThatDoesNotExist() {
    for (int number = 4242;; ++number) {
        const std::string display = ":" + std::to_string(number);
        xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
        const bool served = xcb_connection_has_error(connection) == 0;
        xcb_disconnect(connection);
        if (!served)
            return display;
    }
}

// Started from a terminal that has no display, or one whose display has gone, Zavrino says which display
// it lacks in one line and exits with a failure, before Qt would abort on it.
TEST(StartWithoutADisplayTest, TheApplicationNamesTheMissingDisplayInOneLineAndFails) {
    const std::string gone = displayThatDoesNotExist();
    const std::string remedy =
        "Zavrino needs one to show its status item: start it from a desktop session, or name a running "
        "display in DISPLAY.";
    struct Case {
        std::string display;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{
             {gone, "The display " + gone + " (DISPLAY) cannot be opened; " + remedy},
             {"", "No display is named (DISPLAY is not set); " + remedy},
         }) {
        SCOPED_TRACE(c.display.empty() ? "no display" : c.display);
        testing::TempDir folder;
        // Nothing else that could serve Qt: an empty variable counts as unset.
        const std::vector<std::string> environment = {
            "DISPLAY=" + c.display,
            "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "HOME=" + (folder / "home").string(),
            "ZAVRINO_PLATFORM_ROOT=" + (folder / "machine").string()};
        const auto outcome = testing::runProgram(ZAVRINO_APPLICATION, {}, environment);
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        const auto lines = testing::linesOf(outcome.output);
        ASSERT_EQ(lines.size(), 1u) << outcome.output;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
}

}  // namespace
}  // namespace zavrino
