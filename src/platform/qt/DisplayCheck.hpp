#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zavrino::platform {

/// Whether the application will find a display, asked before Qt is: Qt's platform plugin ends the
/// process with an abort when it cannot open one, and says nothing a person could act on.
///
/// Qt's choice is followed: a platform other than X11's ("offscreen", "wayland", …) named in
/// QT_QPA_PLATFORM or with "-platform", or a Wayland display when none is named, is left to Qt. Otherwise
/// the X11 display that "-display" or DISPLAY names must open.
class DisplayCheck {
  public:
    /// An environment variable's value; none when it is unset.
    using Variable = std::function<std::optional<std::string>(const std::string& name)>;
    /// Whether the X11 display of that name can be opened.
    using CanOpen = std::function<bool(const std::string& display)>;

    /// The one line that says which display is missing, or none when Qt will find one. `arguments`: the
    /// program's command line, its name first. A variable set to nothing counts as unset.
    static std::optional<std::string> problem(const std::vector<std::string>& arguments,
                                              const Variable& variable, const CanOpen& canOpen);
    /// The same for this process: its command line, its environment and this machine's X11 displays.
    static std::optional<std::string> problem(int argc, char** argv);

    /// Opens the display and closes it again.
    static bool canOpenX11(const std::string& display);
};

}  // namespace zavrino::platform
