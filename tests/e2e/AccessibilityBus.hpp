#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BackgroundProgram.hpp"

namespace zavrino::testing {

/// What an assistive technology sees of the programs on one X display, so that a test finds a control by
/// its accessible name and role and clicks it where it is drawn, as a person would.
///
/// It runs a private session bus (a dbus-daemon that activates nothing) with the desktop's accessibility
/// bus launcher on it; the launcher starts the accessibility bus and names it on the display's root
/// window. A Qt program started on the display with `environment()` exposes its widgets on that bus.
/// Nothing of the person's own desktop session is reached. Not thread-safe.
class AccessibilityBus {
  public:
    /// One element of a program's accessibility tree; extents in screen coordinates.
    struct Element {
        std::string name;
        std::string role;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;

        int centreX() const { return x + width / 2; }
        int centreY() const { return y + height / 2; }
    };

    /// Brings the buses up for `display`, keeping their files (and logs) in `folder`; `ready()` says
    /// whether they came up within ten seconds.
    AccessibilityBus(const std::string& display, const std::filesystem::path& folder);
    /// Brings the accessibility bus up for `display` on the session bus at `sessionAddress`, as a person's
    /// desktop session does: the launcher started with `runAs` before its own command line (`setpriv …`
    /// for a person other than the test's user) and with `environment` besides the display and the
    /// session bus (where it keeps its socket: XDG_RUNTIME_DIR). Its log goes to `folder`.
    AccessibilityBus(const std::string& display, std::string sessionAddress, std::vector<std::string> runAs,
                     std::vector<std::string> environment, const std::filesystem::path& folder);
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    bool ready() const { return !accessibilityAddress_.empty(); }
    /// For a program started on the display: the private session bus, and accessibility on.
    std::vector<std::string> environment() const;

    enum class Match { exact, containing };

    /// The first element, depth first, of process `pid` that is showing now, is named `name` (or has a
    /// name containing it) and has one of `roles` (AT-SPI role names such as "push button", "label"; any
    /// role when empty).
    std::optional<Element> find(pid_t pid, const std::string& name,
                                const std::vector<std::string>& roles = {}, Match match = Match::exact) const;

    /// Every showing element of process `pid`, one per line, indented by depth: for a failure's report.
    std::string describe(pid_t pid) const;

  private:
    void startLauncher(const std::string& display, std::vector<std::string> runAs,
                       std::vector<std::string> environment);

    std::filesystem::path folder_;
    std::string sessionAddress_;
    std::string accessibilityAddress_;
    std::unique_ptr<BackgroundProgram> sessionBus_;
    std::unique_ptr<BackgroundProgram> launcher_;
};

}  // namespace zavrino::testing
