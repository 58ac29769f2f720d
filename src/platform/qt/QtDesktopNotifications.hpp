#pragma once

#include <string>

#include "platform/UserNotificationCenter.hpp"

namespace zavrino::platform {

/// Shows a delivered notification to the person through the desktop's notification service
/// (org.freedesktop.Notifications on the session bus). Fire and forget: without a session bus or a
/// notification service nothing is shown and nothing fails. Main thread only.
class QtDesktopNotifications {
  public:
    explicit QtDesktopNotifications(std::string applicationName);

    void show(const NotificationRequest& request) const;

  private:
    std::string applicationName_;
};

}  // namespace zavrino::platform
