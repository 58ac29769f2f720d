#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zavrino::platform {

/// Whether the application will find a display, asked before Qt is: Qt's platform plugin ends the
/// process with an abort when it cannot open one, and says nothing a person could act on.
///
/// Qt's choice is followed: the platforms named in QT_QPA_PLATFORM or with "-platform", else Wayland and
/// then X11 where a Wayland session is named (WAYLAND_DISPLAY, or XDG_SESSION_TYPE=wayland), else X11.
/// Qt takes the first of them that opens, so the start is fine as soon as one does; a platform other than
/// these two ("offscreen", …) is left to Qt. Otherwise the first one's trouble is told.
class DisplayCheck {
  public:
    /// An environment variable's value; none when it is unset.
    using Variable = std::function<std::optional<std::string>(const std::string& name)>;
    /// Whether the display can be opened: an X11 display by its name, a Wayland display by its socket's
    /// path.
    using CanOpen = std::function<bool(const std::string& display)>;

    /// What the check looks at.
    struct Environment {
        Variable variable;
        CanOpen canOpenX11;
        CanOpen canOpenWayland;
        /// Whether Qt's Wayland platform plugin is installed.
        std::function<bool()> hasWaylandPlatform;
    };

    /// The one line that says which display is missing, or none when Qt will find one. `arguments`: the
    /// program's command line, its name first. A variable set to nothing counts as unset.
    static std::optional<std::string> problem(const std::vector<std::string>& arguments,
                                              const Environment& environment);
    /// The same for this process: its command line, its environment and this machine's displays.
    static std::optional<std::string> problem(int argc, char** argv);

    /// Opens the display and closes it again.
    static bool canOpenX11(const std::string& display);
    /// Connects to the socket and closes the connection again.
    static bool canOpenWayland(const std::string& socket);
    /// Whether a Wayland platform plugin is in a folder Qt looks in.
    static bool hasWaylandPlatform();
};

}  // namespace zavrino::platform
