#pragma once

namespace zavrino::platform {

/// The delegate's answer to a quit request. There is deliberately no "terminate now": the delegate
/// either refuses at once or takes the request over and answers it later through
/// `Application::replyToApplicationShouldTerminate`.
enum class TerminateReply { cancel, later };

/// What the running application asks of the program's delegate. Called on the main thread only.
class ApplicationDelegate {
  public:
    virtual ~ApplicationDelegate() = default;

    /// Once, when the event loop has started.
    virtual void applicationDidFinishLaunching() = 0;
    /// For every quit request (the quit menu item, a signal from the session or the service manager).
    /// While this runs, `Application::currentQuitReason` tells why the application is asked to quit.
    /// May run a nested event loop (a modal alert); a request that arrives meanwhile asks again.
    virtual TerminateReply applicationShouldTerminate() = 0;
    /// The person asked to reopen the running application. On Linux nothing asks: a second launch
    /// ends itself by the single-instance rule and the running instance is not told.
    virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
};

}  // namespace zavrino::platform
