#pragma once

#include <memory>

#include "app/shell/StopNotificationAPI.hpp"
#include "platform/UserNotificationCenter.hpp"

namespace zavrino {

/// The stop notifications' gateway to the system's notification centre. Making it installs a
/// delegate that shows notifications as a banner and in the notification list also while the
/// application is in front; the object keeps that delegate alive, as the centre holds it weakly.
/// Each operation bridges one completion-handler call of the centre into the awaiting task.
/// Used on the main executor's thread.
class SystemStopNotificationAPI final : public StopNotificationAPI {
  public:
    explicit SystemStopNotificationAPI(std::shared_ptr<platform::UserNotificationCenter> center);

    runtime::Task<platform::NotificationAuthorizationStatus> fetchAuthorizationStatus() override;
    runtime::Task<bool> requestAuthorization(platform::NotificationAuthorizationOptions options) override;
    /// Title "Zavrino deactivated", the notice's message as the body, a new UUID as identifier.
    runtime::Task<void> deliver(SessionStopNotice notice) override;

  private:
    std::shared_ptr<platform::UserNotificationCenter> center_;
    std::shared_ptr<platform::UserNotificationCenterDelegate> delegate_;
};

}  // namespace zavrino
