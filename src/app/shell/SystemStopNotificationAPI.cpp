/*
 * Turns the notification centre's callback-style calls into awaitable tasks. Each operation passes
 * the shared centre pointer to a free coroutine, which wraps one centre call in a continuation and
 * waits for it. The callback resumes the continuation with a value, or with an error that is
 * thrown at the co_await. The constructor puts the foreground delegate in place before any
 * operation can run.
 */
#include "app/shell/SystemStopNotificationAPI.hpp"

#include <utility>

#include "foundation/Localized.hpp"
#include "runtime/Continuation.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

namespace {

using platform::NotificationAuthorizationStatus;
using platform::UserNotificationCenter;

/// Shows every notification as a banner and in the list while the application is in front, without
/// sound or badge. Touches no state, so any thread may ask.
class ForegroundNotificationDelegate final : public platform::UserNotificationCenterDelegate {
  public:
    platform::NotificationPresentationOptions willPresent(const platform::NotificationRequest&) override {
        return {.list = true, .banner = true};
    }
};

// The operations keep the centre alive while they wait, even if the gateway goes meanwhile.

runtime::Task<NotificationAuthorizationStatus> fetchStatus(std::shared_ptr<UserNotificationCenter> center) {
    auto reading = runtime::withContinuation<NotificationAuthorizationStatus>(
        [center](runtime::Continuation<NotificationAuthorizationStatus> continuation) {
            center->getAuthorizationStatus([continuation](NotificationAuthorizationStatus value) mutable {
                continuation.tryResume(value);
            });
        });
    const NotificationAuthorizationStatus status = co_await reading;
    co_return status;
}

runtime::Task<bool> requestPermission(std::shared_ptr<UserNotificationCenter> center,
                                      platform::NotificationAuthorizationOptions options) {
    auto asking = runtime::withContinuation<bool>([center,
                                                   options](runtime::Continuation<bool> continuation) {
        // The error is tested first, so a value that comes with one is dropped. A refusal without
        // an error is an ordinary false, not an exception.
        center->requestAuthorization(options, [continuation](bool value, std::exception_ptr error) mutable {
            if (error)
                continuation.tryResumeThrowing(error);
            else
                continuation.tryResume(value);
        });
    });
    const bool granted = co_await asking;
    co_return granted;
}

runtime::Task<void> addRequest(std::shared_ptr<UserNotificationCenter> center,
                               platform::NotificationRequest request) {
    auto adding =
        runtime::withContinuation<void>([center, request](runtime::Continuation<void> continuation) {
            center->add(request, [continuation](std::exception_ptr error) mutable {
                // A null exception pointer means success; there is no value to hand on.
                if (error)
                    continuation.tryResumeThrowing(error);
                else
                    continuation.tryResume();
            });
        });
    co_await adding;
}

}  // namespace

SystemStopNotificationAPI::SystemStopNotificationAPI(std::shared_ptr<UserNotificationCenter> center)
    : center_(std::move(center)), delegate_(std::make_shared<ForegroundNotificationDelegate>()) {
    // The member is used because the parameter has been moved from and is null by now. The centre
    // must not be null, as it is dereferenced here.
    center_->setDelegate(delegate_);
}

runtime::Task<NotificationAuthorizationStatus> SystemStopNotificationAPI::fetchAuthorizationStatus() {
    // The free coroutine owns a copy of the pointer in its frame; a member coroutine would reach
    // center_ through this, which may be gone when it resumes.
    return fetchStatus(center_);
}

runtime::Task<bool> SystemStopNotificationAPI::requestAuthorization(
    platform::NotificationAuthorizationOptions options) {
    return requestPermission(center_, options);
}

// Not itself a coroutine, so identifier, title and message are fixed when this is called, even if
// the returned task is awaited later.
runtime::Task<void> SystemStopNotificationAPI::deliver(SessionStopNotice notice) {
    // The title is looked up at delivery time, in the language of that moment.
    return addRequest(center_,
                      {Uuid::random().toString(), localized("Zavrino deactivated"), notice.noticeMessage()});
}

}  // namespace zavrino
