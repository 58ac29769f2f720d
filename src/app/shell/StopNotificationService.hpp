#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/engine/AppPreferences.hpp"
#include "app/engine/SessionStopNotice.hpp"
#include "app/shell/StopNotificationAPI.hpp"
#include "foundation/Logger.hpp"
#include "platform/UserNotificationCenter.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Observable.hpp"
#include "runtime/Task.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino {

/// Tells the person, through the notification centre, why a session stopped by itself, when they
/// switched this on (`notifyOnAutomaticStop`) and the system allows the application's notifications
/// (authorized or provisional). Also owns the notification permission: asks for it, re-reads it and
/// publishes it for the settings window.
///
/// Built with `create` (its tasks hold it weakly); releasing it cancels its tasks. Used on the main
/// executor's thread only.
class StopNotificationService : public std::enable_shared_from_this<StopNotificationService> {
  public:
    /// Reads the session controller's current stop notice. Answers none when the controller is gone;
    /// otherwise the controller's notice, itself none when it holds none.
    using StopNoticeReader = std::function<std::optional<std::optional<SessionStopNotice>>()>;

    /// A reader of `controller`'s `stopNotice()` that holds the controller weakly.
    template <class Controller>
    static StopNoticeReader readStopNotice(std::weak_ptr<Controller> controller) {
        return [controller]() -> std::optional<std::optional<SessionStopNotice>> {
            if (auto live = controller.lock())
                return std::optional<std::optional<SessionStopNotice>>(live->stopNotice());
            return std::nullopt;
        };
    }

    static std::shared_ptr<StopNotificationService> create(
        runtime::Executor& executor, std::shared_ptr<AppPreferences> preferences, StopNoticeReader session,
        std::shared_ptr<StopNotificationAPI> api,
        platform::Logger logger = platform::Logger("com.quillmarsh.zavrino", "Notifications"));
    ~StopNotificationService();
    StopNotificationService(const StopNotificationService&) = delete;
    StopNotificationService& operator=(const StopNotificationService&) = delete;

    // Observable state for the settings window.
    /// The status last read from the centre; none until the first read.
    std::optional<platform::NotificationAuthorizationStatus> authorizationStatus() const {
        return authorizationStatus_.get();
    }
    /// An authorization request is running.
    bool isRequestingAuthorization() const { return isRequestingAuthorization_.get(); }
    /// The last authorization request ended with an error.
    bool authorizationFailed() const { return authorizationFailed_.get(); }

    /// Called with the notice of each automatic stop, right after the session controller stored it.
    /// Returns at once; the posting happens in a delivery task, which a later call cancels.
    void notify(SessionStopNotice notice);
    /// Starts a permission request unless one runs. The person is asked only while the permission is
    /// undecided; otherwise the status is refreshed.
    void requestAuthorization();
    /// Re-reads the status; observers hear only of a real change. Never fails.
    runtime::Task<void> refreshAuthorizationStatus();

  private:
    StopNotificationService(runtime::Executor& executor, std::shared_ptr<AppPreferences> preferences,
                            StopNoticeReader session, std::shared_ptr<StopNotificationAPI> api,
                            platform::Logger logger);

    /// The gateway of a service that still exists. Tasks keep the gateway, not the service, across
    /// their waits.
    static std::shared_ptr<StopNotificationAPI> apiOf(const std::weak_ptr<StopNotificationService>& weak);
    static runtime::Task<void> deliver(std::weak_ptr<StopNotificationService> weak, SessionStopNotice notice);
    static runtime::Task<void> authorize(std::weak_ptr<StopNotificationService> weak);
    static runtime::Task<void> refresh(std::weak_ptr<StopNotificationService> weak);

    runtime::Executor& executor_;
    runtime::Observable<std::optional<platform::NotificationAuthorizationStatus>> authorizationStatus_;
    runtime::Observable<bool> isRequestingAuthorization_;
    runtime::Observable<bool> authorizationFailed_;
    std::shared_ptr<AppPreferences> preferences_;
    StopNoticeReader session_;
    std::shared_ptr<StopNotificationAPI> api_;
    runtime::TaskHandle authorizationTask_;
    runtime::TaskHandle deliveryTask_;
    platform::Logger logger_;
};

}  // namespace zavrino
