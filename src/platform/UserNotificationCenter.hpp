#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zavrino::platform {

/// Whether the person allows this application's notifications.
enum class NotificationAuthorizationStatus { notDetermined, denied, authorized, provisional, ephemeral };

std::string_view toString(NotificationAuthorizationStatus status);
std::optional<NotificationAuthorizationStatus> notificationAuthorizationStatusFromString(
    std::string_view text);

/// What an authorization request asks to be allowed.
struct NotificationAuthorizationOptions {
    bool alert = false;
    bool sound = false;
    bool badge = false;
};

/// How a notification is shown while the application is in front.
struct NotificationPresentationOptions {
    bool list = false;
    bool banner = false;
    bool sound = false;
    bool badge = false;
};

/// A notification shown at once (no trigger).
struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
};

/// Decides how notifications appear while the application is in front. May be asked on any thread.
class UserNotificationCenterDelegate {
  public:
    virtual ~UserNotificationCenterDelegate() = default;
    virtual NotificationPresentationOptions willPresent(const NotificationRequest& request) = 0;
};

/// The system's notification centre of one application. Every completion may run on any thread,
/// possibly before the call returns; a failure arrives as the error the centre reports.
class UserNotificationCenter {
  public:
    virtual ~UserNotificationCenter() = default;

    virtual void getAuthorizationStatus(std::function<void(NotificationAuthorizationStatus)> completion) = 0;
    /// Asks the person only while the status is not determined; otherwise answers whether the
    /// application is authorized.
    virtual void requestAuthorization(
        NotificationAuthorizationOptions options,
        std::function<void(bool granted, std::exception_ptr error)> completion) = 0;
    virtual void add(NotificationRequest request,
                     std::function<void(std::exception_ptr error)> completion) = 0;
    /// The centre holds its delegate weakly; the owner keeps it alive.
    virtual void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) = 0;
};

}  // namespace zavrino::platform
