#pragma once

#include <memory>

#include "foundation/Logger.hpp"
#include "platform/Application.hpp"
#include "platform/ApplicationDelegate.hpp"
#include "platform/TerminationRequests.hpp"

class QApplication;

namespace zavrino::platform {

class QtSignalNotifier;

/// The application object over a QApplication. While it exists, SIGTERM and SIGHUP are quit requests
/// with the reason quit-all and SIGINT a plain quit request (see Application); the signals are taken
/// from a self-pipe on the event loop, never handled inside the signal handler, and their former
/// handling is restored when the object goes. Only one may exist at a time. Main thread only.
class QtApplication final : public Application {
  public:
    /// `application` must outlive this object.
    QtApplication(QApplication& application, Logger logger);
    ~QtApplication() override;
    QtApplication(const QtApplication&) = delete;
    QtApplication& operator=(const QtApplication&) = delete;

    /// The delegate that launching and quit requests are reported to; not owned, must outlive the run.
    void setDelegate(ApplicationDelegate* delegate);

    /// Runs the event loop: tells the delegate that launching has finished once the loop runs, and
    /// returns the loop's exit code when a quit request was granted (or `QApplication::exit` called).
    int run();
    /// The person asked to reopen the running application (the desktop activated it): asks the
    /// delegate, telling it whether any window of the application is visible.
    void reopen();

    void setAccessoryActivationPolicy() override;
    void activateIgnoringOtherApps() override;
    void terminate() override;
    std::optional<std::uint32_t> currentQuitReason() const override;
    void replyToApplicationShouldTerminate(bool shouldTerminate) override;
    int processIdentifier() const override;

  private:
    void handleSignal(int signal);
    void request(std::optional<std::uint32_t> reason);

    QApplication& application_;
    Logger logger_;
    ApplicationDelegate* delegate_ = nullptr;
    TerminationRequests requests_;
    std::unique_ptr<QtSignalNotifier> signals_;
};

}  // namespace zavrino::platform
