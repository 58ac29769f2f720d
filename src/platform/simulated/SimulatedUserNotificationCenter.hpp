#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Paths.hpp"
#include "platform/NotificationCenterError.hpp"
#include "platform/UserNotificationCenter.hpp"
#include "runtime/Date.hpp"

namespace zavrino::platform {

/// The notification centre of the simulated machine. Its state lies in
/// "<simulated machine>/notifications/<bundle identifier>/", so a test, the control tool and a person
/// all see the same centre:
/// - "authorization": the status as its name ("authorized", "denied", …); absent means notDetermined;
/// - "prompt-answer": what the person answers when asked for permission: "allow" (also when absent),
///   "deny", or "fail" (the request fails with an error);
/// - "delivered.jsonl": one JSON object per delivered notification (identifier, title, body, date,
///   and the in-front presentation the application's delegate chose).
/// A delivered notification is also handed to `display`, when given, to show it on the desktop.
/// Completions run on the calling thread before the call returns.
class SimulatedUserNotificationCenter final : public UserNotificationCenter {
  public:
    enum class PromptAnswer { allow, deny, fail };

    struct DeliveredNotification {
        NotificationRequest request;
        Date date;
        /// The delegate's answer; none when no delegate was set.
        std::optional<NotificationPresentationOptions> presentation;
    };

    SimulatedUserNotificationCenter(const Paths& paths, std::string bundleIdentifier,
                                    std::function<Date()> now,
                                    std::function<void(const NotificationRequest&)> display = nullptr);

    void getAuthorizationStatus(std::function<void(NotificationAuthorizationStatus)> completion) override;
    void requestAuthorization(
        NotificationAuthorizationOptions options,
        std::function<void(bool granted, std::exception_ptr error)> completion) override;
    void add(NotificationRequest request, std::function<void(std::exception_ptr error)> completion) override;
    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) override;

    // The machine's side, for the control tool and tests.
    NotificationAuthorizationStatus authorizationStatus() const;
    void setAuthorizationStatus(NotificationAuthorizationStatus status);
    void setPromptAnswer(PromptAnswer answer);
    /// Every delivered notification in delivery order; unreadable lines are skipped.
    std::vector<DeliveredNotification> delivered() const;

    const std::filesystem::path& directory() const { return directory_; }

  private:
    PromptAnswer promptAnswer() const;

    std::filesystem::path directory_;
    std::function<Date()> now_;
    std::function<void(const NotificationRequest&)> display_;
    mutable std::mutex mutex_;
    std::weak_ptr<UserNotificationCenterDelegate> delegate_;
};

}  // namespace zavrino::platform
