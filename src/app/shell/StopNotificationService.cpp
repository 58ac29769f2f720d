/*
 * Posts a notification when a session stops by itself, and keeps the notification permission for
 * the settings window. The work runs in coroutines that hold the service weakly and lock it again
 * after a wait, so a pending call to the centre does not keep it alive. Deliveries read the
 * permission afresh and check that the notice still holds before posting; permission requests end
 * by storing the new status or by flagging a failure. The observable fields are how the outcome of
 * a request reaches the window.
 */
#include "app/shell/StopNotificationService.hpp"

#include <exception>
#include <string>
#include <utility>

#include "runtime/Cancellation.hpp"

namespace zavrino {

namespace {

using platform::NotificationAuthorizationStatus;

// An undecided permission counts as not allowed, so a stop that happens before the person has been
// asked is passed over silently.
bool allowsPosting(NotificationAuthorizationStatus status) {
    return status == NotificationAuthorizationStatus::authorized ||
           status == NotificationAuthorizationStatus::provisional;
}

// A typed error's description is its what().
std::string describe(const std::exception& error) {
    return error.what();
}

}  // namespace

// The constructor is private, which rules out std::make_shared. Ownership by a shared_ptr is
// required, because the tasks are started with weak_from_this().
std::shared_ptr<StopNotificationService> StopNotificationService::create(
    runtime::Executor& executor, std::shared_ptr<AppPreferences> preferences, StopNoticeReader session,
    std::shared_ptr<StopNotificationAPI> api, platform::Logger logger) {
    return std::shared_ptr<StopNotificationService>(new StopNotificationService(
        executor, std::move(preferences), std::move(session), std::move(api), std::move(logger)));
}

StopNotificationService::StopNotificationService(runtime::Executor& executor,
                                                 std::shared_ptr<AppPreferences> preferences,
                                                 StopNoticeReader session,
                                                 std::shared_ptr<StopNotificationAPI> api,
                                                 platform::Logger logger)
    : executor_(executor),
      authorizationStatus_(executor, std::nullopt),
      isRequestingAuthorization_(executor, false),
      authorizationFailed_(executor, false),
      preferences_(std::move(preferences)),
      session_(std::move(session)),
      api_(std::move(api)),
      logger_(std::move(logger)) {}

// The tasks do not own the service, so they cannot delay this destructor; one that still resumes
// afterwards finds its weak pointer empty.
StopNotificationService::~StopNotificationService() {
    authorizationTask_.cancel();
    deliveryTask_.cancel();
}

std::shared_ptr<StopNotificationAPI> StopNotificationService::apiOf(
    const std::weak_ptr<StopNotificationService>& weak) {
    // The strong reference lasts only for this call; the caller leaves with the gateway alone.
    auto self = weak.lock();
    return self ? self->api_ : nullptr;
}

void StopNotificationService::notify(SessionStopNotice notice) {
    // The earlier delivery is cancelled before the preference is looked at, so a new stop
    // supersedes it even when notifications have since been switched off.
    deliveryTask_.cancel();
    if (!preferences_->notifyOnAutomaticStop())
        return;
    deliveryTask_ = runtime::spawn(executor_, deliver(weak_from_this(), notice));
}

// The parameters are taken by value so that they live in the coroutine frame across its
// suspensions.
runtime::Task<void> StopNotificationService::deliver(std::weak_ptr<StopNotificationService> weak,
                                                     SessionStopNotice notice) {
    auto api = apiOf(weak);
    if (!api)
        co_return;
    // A fresh read, not stored: the settings window's status is refreshed on its own.
    const NotificationAuthorizationStatus status = co_await api->fetchAuthorizationStatus();
    // A newer stop, or the service going, cancels this delivery; one that got past here still posts.
    if (runtime::isCancelled())
        co_return;
    // The preference was already checked in notify(), but it may have been switched off while the
    // status was being fetched.
    auto self = weak.lock();
    if (!self || !self->preferences_->notifyOnAutomaticStop())
        co_return;
    // The controller's notice must still be this one: a new session clears it, a later stop replaces it.
    auto current = self->session_();
    // The outer optional is empty when the controller is gone. The inner one is empty when the
    // notice was cleared, and an empty optional compares unequal to a notice, so that case ends
    // here too.
    if (!current || *current != notice)
        co_return;
    // Posting never asks for permission.
    if (!allowsPosting(status))
        co_return;
    // The logger is copied so that a failure can still be reported after the service is let go,
    // which happens before the wait for the posting.
    platform::Logger logger = self->logger_;
    self.reset();
    try {
        runtime::Task<void> posting = api->deliver(notice);
        co_await std::move(posting);
    } catch (const std::exception& error) {
        // A failed posting is logged and goes no further; authorizationFailed_ concerns permission
        // requests alone.
        logger.error("Stop notification failed: %s", describe(error));
    }
}

void StopNotificationService::requestAuthorization() {
    if (isRequestingAuthorization_.get())
        return;
    // The flag is set before the task is spawned, so a second call returns early while the first
    // request is under way. Clearing the old failure here lets a retry start clean.
    isRequestingAuthorization_.set(true);
    authorizationFailed_.set(false);
    authorizationTask_ = runtime::spawn(executor_, authorize(weak_from_this()));
}

runtime::Task<void> StopNotificationService::authorize(std::weak_ptr<StopNotificationService> weak) {
    auto api = apiOf(weak);
    if (!api)
        co_return;
    const NotificationAuthorizationStatus status = co_await api->fetchAuthorizationStatus();
    // The centre is asked only in this state. With a permission already denied, for example, the
    // block is skipped and the refresh below just publishes the status.
    if (status == NotificationAuthorizationStatus::notDetermined) {
        std::string failure;
        try {
            // Only an alert is asked for: no sound, no badge. Whether it was granted shows in the
            // status read next.
            runtime::Task<bool> asking =
                api->requestAuthorization(platform::NotificationAuthorizationOptions{.alert = true});
            const bool granted = co_await std::move(asking);
            (void)granted;
        } catch (const std::exception& error) {
            failure = describe(error);
        }
        if (!failure.empty()) {
            auto self = weak.lock();
            if (!self)
                co_return;
            // The failure is published before the running flag drops, so an observer that reacts
            // to the end of the request already finds the result.
            self->authorizationFailed_.set(true);
            self->logger_.error("Notification authorization failed: %s", failure);
            self->isRequestingAuthorization_.set(false);
            co_return;
        }
    }
    // The refresh is awaited before the flag is cleared, so the new status is in place when the
    // request is reported as finished.
    co_await refresh(weak);
    if (auto self = weak.lock())
        self->isRequestingAuthorization_.set(false);
}

// The returned task holds the service weakly, so a caller keeping it does not extend the service's
// life.
runtime::Task<void> StopNotificationService::refreshAuthorizationStatus() {
    return refresh(weak_from_this());
}

// This is the one place that stores a status read from the centre; deliver() and authorize() use
// their own reads just to decide what to do. If the service goes away during the wait, the result
// is dropped.
runtime::Task<void> StopNotificationService::refresh(std::weak_ptr<StopNotificationService> weak) {
    auto api = apiOf(weak);
    if (!api)
        co_return;
    const NotificationAuthorizationStatus status = co_await api->fetchAuthorizationStatus();
    if (auto self = weak.lock())
        self->authorizationStatus_.set(status);
}

}  // namespace zavrino
