#include "platform/qt/DisplayCheck.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>

namespace zavrino::platform {

namespace {

/// What a person who starts Zavrino without a display can do about it.
constexpr std::string_view kRemedy =
    "Zavrino needs one to show its status item: start it from a desktop session, or name a running "
    "display in DISPLAY.";

/// The value that follows `option` on the command line, as Qt reads it ("-platform offscreen"; Qt takes
/// "--platform" alike).
std::optional<std::string> option(const std::vector<std::string>& arguments, std::string_view name) {
    for (std::size_t at = 1; at + 1 < arguments.size(); ++at) {
        const std::string_view argument = arguments[at];
        if (argument.size() > 1 && argument[0] == '-' &&
            (argument.substr(1) == name || argument.substr(2) == name))
            return arguments[at + 1];
    }
    return std::nullopt;
}

/// The platforms of a list such as "wayland;xcb:option=value", their options dropped.
std::vector<std::string> platformsOf(const std::string& list) {
    std::vector<std::string> platforms;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string entry = list.substr(start, end - start);
        const std::string name = entry.substr(0, entry.find(':'));
        if (!name.empty())
            platforms.push_back(name);
        start = end + 1;
    }
    return platforms;
}

}  // namespace

std::optional<std::string> DisplayCheck::problem(const std::vector<std::string>& arguments,
                                                 const Variable& variable, const CanOpen& canOpen) {
    const auto set = [&variable](const std::string& name) -> std::optional<std::string> {
        auto value = variable(name);
        if (value && value->empty())
            return std::nullopt;
        return value;
    };
    const auto named = option(arguments, "platform");
    const std::vector<std::string> platforms =
        platformsOf(named ? *named : set("QT_QPA_PLATFORM").value_or(""));
    if (platforms.empty()) {
        if (set("WAYLAND_DISPLAY"))
            return std::nullopt;
    } else {
        for (const std::string& platform : platforms) {
            if (platform != "xcb")
                return std::nullopt;
        }
    }
    const auto optionDisplay = option(arguments, "display");
    const auto display = optionDisplay ? optionDisplay : set("DISPLAY");
    if (!display)
        return "No display is named (DISPLAY is not set); " + std::string(kRemedy);
    if (!canOpen(*display)) {
        const std::string source = optionDisplay ? "-display" : "DISPLAY";
        return "The display " + *display + " (" + source + ") cannot be opened; " + std::string(kRemedy);
    }
    return std::nullopt;
}

std::optional<std::string> DisplayCheck::problem(int argc, char** argv) {
    return problem(
        std::vector<std::string>(argv, argv + argc),
        [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (value == nullptr)
                return std::nullopt;
            return std::string(value);
        },
        canOpenX11);
}

bool DisplayCheck::canOpenX11(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool opened = xcb_connection_has_error(connection) == 0;
    // Even a failed connection is an object to free.
    xcb_disconnect(connection);
    return opened;
}

}  // namespace zavrino::platform
