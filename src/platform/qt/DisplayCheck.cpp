#include "platform/qt/DisplayCheck.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QLibraryInfo>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace zavrino::platform {

namespace {

/// What a person who starts Zavrino without a display can do about it, `variable` being where a display
/// of the kind Qt looks for is named.
std::string remedy(std::string_view variable) {
    return "Zavrino needs one to show its status item: start it from a desktop session, or name a running "
           "display in " +
           std::string(variable) + ".";
}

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

/// The non-empty entries of a list such as "a;b" or "a:b".
std::vector<std::string> entriesOf(const std::string& list, char separator) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(separator, start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start)
            entries.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

/// The platforms of a list such as "wayland;xcb:option=value", their options dropped.
std::vector<std::string> platformsOf(const std::string& list) {
    std::vector<std::string> platforms;
    for (const std::string& entry : entriesOf(list, ';')) {
        std::string name = entry.substr(0, entry.find(':'));
        if (!name.empty())
            platforms.push_back(std::move(name));
    }
    return platforms;
}

/// The environment's variables, one set to nothing counting as unset.
class Variables {
  public:
    explicit Variables(const DisplayCheck::Variable& variable) : variable_(variable) {}
    std::optional<std::string> operator()(const std::string& name) const {
        auto value = variable_(name);
        if (value && value->empty())
            return std::nullopt;
        return value;
    }

  private:
    const DisplayCheck::Variable& variable_;
};

/// The platforms Qt tries, in its order.
std::vector<std::string> platformsTried(const std::vector<std::string>& arguments, const Variables& set) {
    if (const auto named = option(arguments, "platform"))
        return platformsOf(*named);
    if (const auto named = set("QT_QPA_PLATFORM"))
        return platformsOf(*named);
    if (set("WAYLAND_DISPLAY") || set("XDG_SESSION_TYPE") == "wayland")
        return {"wayland", "xcb"};
    return {"xcb"};
}

std::optional<std::string> x11Problem(const std::vector<std::string>& arguments, const Variables& set,
                                      const DisplayCheck::Environment& environment) {
    const auto optionDisplay = option(arguments, "display");
    const auto display = optionDisplay ? optionDisplay : set("DISPLAY");
    if (!display)
        return "No display is named (DISPLAY is not set); " + remedy("DISPLAY");
    if (!environment.canOpenX11(*display)) {
        const std::string source = optionDisplay ? "-display" : "DISPLAY";
        return "The display " + *display + " (" + source + ") cannot be opened; " + remedy("DISPLAY");
    }
    return std::nullopt;
}

/// Wayland's client library finds the compositor's socket as checked here: WAYLAND_DISPLAY (by default
/// "wayland-0") is its path when absolute, else its name in XDG_RUNTIME_DIR, which must be an absolute
/// path.
std::optional<std::string> waylandProblem(const Variables& set,
                                          const DisplayCheck::Environment& environment) {
    // A connection the compositor handed over when it started the program.
    if (set("WAYLAND_SOCKET"))
        return std::nullopt;
    const auto named = environment.variable("WAYLAND_DISPLAY");
    // The client library takes an empty name as it is, for a socket that cannot be there.
    if (named && named->empty())
        return "No Wayland display is named (WAYLAND_DISPLAY is set to nothing); " +
               remedy("WAYLAND_DISPLAY");
    const std::string display = named.value_or("wayland-0");
    const std::string cannot = "The display " + display + " (" +
                               (named ? "WAYLAND_DISPLAY" : "the default, as WAYLAND_DISPLAY is not set") +
                               ") cannot be opened: ";
    if (!environment.hasWaylandPlatform())
        return cannot +
               "Qt's Wayland platform (Debian's package qt6-wayland) is not installed; install it, or name a "
               "running X11 display in DISPLAY.";
    std::string socket = display;
    if (!display.starts_with('/')) {
        const auto folder = set("XDG_RUNTIME_DIR");
        if (!folder)
            return cannot + "XDG_RUNTIME_DIR, the folder of its socket, is not set; " +
                   remedy("WAYLAND_DISPLAY");
        if (!folder->starts_with('/'))
            return cannot + "XDG_RUNTIME_DIR, the folder of its socket, is not an absolute path; " +
                   remedy("WAYLAND_DISPLAY");
        socket = *folder + "/" + display;
    }
    if (!environment.canOpenWayland(socket))
        return cannot + "no compositor answers at " + socket + "; " + remedy("WAYLAND_DISPLAY");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> DisplayCheck::problem(const std::vector<std::string>& arguments,
                                                 const Environment& environment) {
    const Variables set(environment.variable);
    std::optional<std::string> first;
    for (const std::string& platform : platformsTried(arguments, set)) {
        std::optional<std::string> trouble;
        if (platform == "xcb")
            trouble = x11Problem(arguments, set, environment);
        else if (platform.starts_with("wayland"))
            trouble = waylandProblem(set, environment);
        else
            return std::nullopt;
        if (!trouble)
            return std::nullopt;
        if (!first)
            first = std::move(trouble);
    }
    return first;
}

std::optional<std::string> DisplayCheck::problem(int argc, char** argv) {
    return problem(std::vector<std::string>(argv, argv + argc),
                   {[](const std::string& name) -> std::optional<std::string> {
                        const char* value = std::getenv(name.c_str());
                        if (value == nullptr)
                            return std::nullopt;
                        return std::string(value);
                    },
                    canOpenX11, canOpenWayland, hasWaylandPlatform});
}

bool DisplayCheck::canOpenX11(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool opened = xcb_connection_has_error(connection) == 0;
    // Even a failed connection is an object to free.
    xcb_disconnect(connection);
    return opened;
}

bool DisplayCheck::canOpenWayland(const std::string& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return false;
    // Not blocking: a compositor whose queue of new connections is full is still there.
    const bool answered =
        ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
        errno == EAGAIN;
    ::close(descriptor);
    return answered;
}

bool DisplayCheck::hasWaylandPlatform() {
    // Qt looks for platform plugins in the folder QT_QPA_PLATFORM_PLUGIN_PATH names, in "platforms" of
    // each folder of QT_PLUGIN_PATH, and in "platforms" of its own plugin folder.
    std::vector<std::filesystem::path> folders;
    if (const char* folder = std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH"))
        folders.emplace_back(folder);
    if (const char* list = std::getenv("QT_PLUGIN_PATH")) {
        for (const std::string& folder : entriesOf(list, ':'))
            folders.push_back(std::filesystem::path(folder) / "platforms");
    }
    folders.push_back(std::filesystem::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) /
                      "platforms");
    for (const auto& folder : folders) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (entry.path().filename().string().starts_with("libqwayland"))
                return true;
        }
    }
    return false;
}

}  // namespace zavrino::platform
