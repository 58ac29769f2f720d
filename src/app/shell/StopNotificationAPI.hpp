#pragma once

#include "app/engine/SessionStopNotice.hpp"
#include "platform/UserNotificationCenter.hpp"
#include "runtime/Task.hpp"

namespace zavrino {

/// The notification centre as the stop notifications use it.
class StopNotificationAPI {
  public:
    virtual ~StopNotificationAPI() = default;

    /// The centre's current authorization status. Never fails.
    virtual runtime::Task<platform::NotificationAuthorizationStatus> fetchAuthorizationStatus() = 0;
    /// Asks for permission with `options`; answers whether it was granted, or throws the centre's error.
    virtual runtime::Task<bool> requestAuthorization(platform::NotificationAuthorizationOptions options) = 0;
    /// Shows the notification of `notice` at once, or throws the centre's error.
    virtual runtime::Task<void> deliver(SessionStopNotice notice) = 0;
};

}  // namespace zavrino
