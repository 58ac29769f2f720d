#include "platform/qt/DisplayCheck.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zavrino::platform {
namespace {

constexpr const char* kRemedy =
    "Zavrino needs one to show its status item: start it from a desktop session, or name a running display "
    "in DISPLAY.";

TEST(DisplayCheckTest, OnlyAnX11DisplayThatQtWouldOpenIsTriedAndAMissingOneIsNamed) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        std::vector<std::string> arguments;
        std::optional<std::string> problem;
        /// The display that was tried, if any.
        std::optional<std::string> tried;
    };
    const std::string gone = std::string("The display :7 (DISPLAY) cannot be opened; ") + kRemedy;
    const std::string none = std::string("No display is named (DISPLAY is not set); ") + kRemedy;
    const std::vector<Case> cases = {
        {"a running display", {{"DISPLAY", ":0"}}, {}, std::nullopt, ":0"},
        {"a display that is gone", {{"DISPLAY", ":7"}}, {}, gone, ":7"},
        {"no display", {}, {}, none, std::nullopt},
        {"an empty DISPLAY", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {}, none, std::nullopt},
        {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, {}, std::nullopt, std::nullopt},
        {"offscreen with a gone display",
         {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":7"}},
         {},
         std::nullopt,
         std::nullopt},
        {"a list with another platform",
         {{"QT_QPA_PLATFORM", "wayland;xcb"}},
         {},
         std::nullopt,
         std::nullopt},
        {"xcb with options", {{"QT_QPA_PLATFORM", "xcb:nograb=1"}, {"DISPLAY", ":7"}}, {}, gone, ":7"},
        {"xcb although Wayland runs",
         {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         {},
         none,
         std::nullopt},
        {"a Wayland session", {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, std::nullopt, std::nullopt},
        {"-platform on the command line",
         {{"DISPLAY", ":7"}},
         {"Zavrino", "-platform", "offscreen"},
         std::nullopt,
         std::nullopt},
        {"--platform xcb over QT_QPA_PLATFORM",
         {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":7"}},
         {"Zavrino", "--platform", "xcb"},
         gone,
         ":7"},
        {"-display on the command line",
         {{"DISPLAY", ":0"}},
         {"Zavrino", "-display", ":9"},
         std::string("The display :9 (-display) cannot be opened; ") + kRemedy,
         ":9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::string> tried;
        const auto variable = [&c](const std::string& name) -> std::optional<std::string> {
            const auto found = c.environment.find(name);
            if (found == c.environment.end())
                return std::nullopt;
            return found->second;
        };
        const auto canOpen = [&tried](const std::string& display) {
            tried = display;
            return display == ":0";
        };
        const std::vector<std::string> arguments =
            c.arguments.empty() ? std::vector<std::string>{"Zavrino"} : c.arguments;
        EXPECT_EQ(DisplayCheck::problem(arguments, variable, canOpen), c.problem);
        EXPECT_EQ(tried, c.tried);
    }
}

}  // namespace
}  // namespace zavrino::platform
