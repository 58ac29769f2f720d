#pragma once

#include <cstdint>
#include <optional>

namespace zavrino::platform {

/// The running application object. Main thread only.
///
/// Quit requests: `terminate` (the quit menu item) asks the delegate's `applicationShouldTerminate`.
/// On Linux the system's own quit requests arrive as signals: SIGTERM and SIGHUP (the session or the
/// service manager ending the program, the terminal going away) become a request with the quit reason
/// quit-all ("quia"), SIGINT (Ctrl-C) a plain request with no reason. A `later` answer leaves the
/// request open until the delegate replies; true ends the event loop, false keeps running.
class Application {
  public:
    virtual ~Application() = default;

    /// No taskbar entry and no main window: the status item is the interface, and closing the last
    /// window does not quit.
    virtual void setAccessoryActivationPolicy() = 0;
    /// Brings the application's visible windows to the front, ahead of other applications'.
    virtual void activateIgnoringOtherApps() = 0;
    /// A quit request: asks the delegate.
    virtual void terminate() = 0;
    /// While the delegate answers a quit request: the four-character code of its reason (see
    /// FourCharCode.hpp), or none for a plain request; none outside a request.
    virtual std::optional<std::uint32_t> currentQuitReason() const = 0;
    /// Answers the request the delegate answered `later`, exactly once: true quits, false keeps
    /// running. A reply with no such request open is ignored and logged.
    virtual void replyToApplicationShouldTerminate(bool shouldTerminate) = 0;
    virtual int processIdentifier() const = 0;
};

}  // namespace zavrino::platform
