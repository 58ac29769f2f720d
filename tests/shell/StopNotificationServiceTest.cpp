#include "app/shell/StopNotificationService.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "app/shell/SystemStopNotificationAPI.hpp"
#include "platform/simulated/SimulatedUserNotificationCenter.hpp"
#include "runtime/Continuation.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/ObservationTracking.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {
namespace {

using platform::NotificationAuthorizationStatus;
using Status = NotificationAuthorizationStatus;

/// The notification centre as the service sees it, with status reads and requests that the test can
/// hold and release.
class FakeNotificationAPI : public StopNotificationAPI {
  public:
    // The status is shared by reads and requests: a read reports it, and a successful request
    // overwrites it with statusAfterRequest.
    Status status = Status::notDetermined;
    // While a hold flag is set, calls suspend and queue up until the matching release function
    // runs. Clearing the flag does not wake calls that are already queued.
    bool holdReads = false;
    bool holdRequests = false;
    /// What a request does to the status when the person answers.
    Status statusAfterRequest = Status::authorized;
    // When set, a request throws this text and leaves status as it was. For a held request the
    // value is looked at on release, not when the request was made.
    std::optional<std::string> requestError;
    std::optional<std::string> deliverError;

    // Counts reads when they start, so a read that is still held is already included.
    int reads = 0;
    std::vector<platform::NotificationAuthorizationOptions> requests;
    std::vector<SessionStopNotice> delivered;

    runtime::Task<Status> fetchAuthorizationStatus() override { return read(this); }
    runtime::Task<bool> requestAuthorization(platform::NotificationAuthorizationOptions options) override {
        // Recorded before the coroutine is created, so a request that later fails or stays held
        // still counts as asked.
        requests.push_back(options);
        return request(this);
    }
    runtime::Task<void> deliver(SessionStopNotice notice) override { return post(this, notice); }

    void releaseReads() {
        // The queue is moved to a local first. A resumed task may start another read, which would
        // otherwise grow the vector while the loop walks it.
        auto pending = std::move(pendingReads_);
        // A held read gets the status as it is at release, not as it was when the read began.
        for (auto& continuation : pending)
            continuation.resume(status);
    }
    void releaseRequests() {
        auto pending = std::move(pendingRequests_);
        for (auto& continuation : pending) {
            if (requestError) {
                continuation.resumeThrowing(Error(*requestError));
            } else {
                // The status changes before the task is resumed, so a status read made straight
                // after the answer sees the new value.
                status = statusAfterRequest;
                continuation.resume(status == Status::authorized);
            }
        }
    }
    std::size_t pendingReads() const { return pendingReads_.size(); }

  private:
    // The coroutine gets a raw pointer to the fake, so the fake must outlive the tasks waiting on
    // it. Fixture keeps a shared pointer to it for that.
    static runtime::Task<Status> read(FakeNotificationAPI* api) {
        ++api->reads;
        if (!api->holdReads)
            co_return api->status;
        Status status = co_await runtime::withContinuation<Status>(
            [api](runtime::Continuation<Status> c) { api->pendingReads_.push_back(c); });
        co_return status;
    }
    static runtime::Task<bool> request(FakeNotificationAPI* api) {
        if (!api->holdRequests) {
            if (api->requestError)
                throw Error(*api->requestError);
            api->status = api->statusAfterRequest;
            // Only authorized counts as granted; a statusAfterRequest of provisional would be
            // stored but return false.
            co_return api->status == Status::authorized;
        }
        bool granted = co_await runtime::withContinuation<bool>(
            [api](runtime::Continuation<bool> c) { api->pendingRequests_.push_back(c); });
        co_return granted;
    }
    static runtime::Task<void> post(FakeNotificationAPI* api, SessionStopNotice notice) {
        // Thrown before the notice is recorded, so a failed delivery never shows up in delivered.
        if (api->deliverError)
            throw Error(*api->deliverError);
        api->delivered.push_back(notice);
        co_return;
    }

    std::vector<runtime::Continuation<Status>> pendingReads_;
    std::vector<runtime::Continuation<bool>> pendingRequests_;
};

/// Stands for the session controller: only its current stop notice matters here.
struct FakeController {
    std::optional<SessionStopNotice> notice;
    std::optional<SessionStopNotice> stopNotice() const { return notice; }
};

// Member order matters here: the members are initialised from top to bottom, and the executor
// needs the clock, the preferences need the defaults and the executor, and the service needs
// nearly everything above it. Destruction runs the other way, so the service reference goes first
// and the temporary directory last.
struct Fixture {
    testing::TempDir dir;
    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};
    platform::UserDefaults defaults{"com.quillmarsh.zavrino", platform::Paths::simulated(dir.path())};
    std::shared_ptr<AppPreferences> preferences = std::make_shared<AppPreferences>(defaults, executor);
    std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
    std::shared_ptr<FakeNotificationAPI> api = std::make_shared<FakeNotificationAPI>();
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    // The service gets only a weak pointer to the controller, so resetting the fixture's own
    // pointer really makes the controller go away, as the "controller gone" case needs.
    std::shared_ptr<StopNotificationService> service = StopNotificationService::create(
        executor, preferences,
        StopNotificationService::readStopNotice(std::weak_ptr<FakeController>(controller)), api,
        platform::Logger("com.quillmarsh.zavrino", "Notifications", sink));

    // Tests start with the preference on; those about the switched-off state turn it off
    // themselves.
    Fixture() { preferences->setNotifyOnAutomaticStop(true); }

    /// Replaces the fake gateway by the system one over the simulated machine's centre.
    std::shared_ptr<platform::SimulatedUserNotificationCenter> useSystemCentre() {
        auto center = std::make_shared<platform::SimulatedUserNotificationCenter>(
            platform::Paths::simulated(dir.path()), "com.quillmarsh.zavrino", [this] { return clock.now(); });
        // From here on the fixture's fake is no longer behind the service, so setting api->status
        // or reading api->delivered says nothing about it. No log sink is passed either, so sink
        // stays unused by the new service.
        service = StopNotificationService::create(
            executor, preferences,
            StopNotificationService::readStopNotice(std::weak_ptr<FakeController>(controller)),
            std::make_shared<SystemStopNotificationAPI>(center));
        return center;
    }

    /// What the controller does on an automatic stop: store the notice, then call the service.
    void automaticStop(SessionStopNotice notice) {
        // The notice is stored before the service is told, because a delivery posts only if the
        // controller still holds the same notice once the status has been read.
        controller->notice = notice;
        service->notify(notice);
    }
};

TEST(StopNotificationServiceTest, PostsOnlyWhenSwitchedOnAndAllowed) {
    const Status statuses[] = {Status::notDetermined, Status::denied, Status::authorized, Status::provisional,
                               Status::ephemeral};
    for (Status status : statuses) {
        for (bool switchedOn : {false, true}) {
            // A fresh fixture for each of the ten combinations keeps the counts apart. Only
            // authorized and provisional with the preference on post; ephemeral does not.
            Fixture f;
            f.preferences->setNotifyOnAutomaticStop(switchedOn);
            f.api->status = status;
            f.automaticStop(SessionStopNotice::timerEnded());
            f.executor.runUntilIdle();

            const bool posts = switchedOn && (status == Status::authorized || status == Status::provisional);
            const std::string label =
                std::string(platform::toString(status)) + (switchedOn ? ", on" : ", off");
            EXPECT_EQ(f.api->delivered.size(), posts ? 1u : 0u) << label;
            EXPECT_TRUE(f.api->requests.empty()) << label << ": a stop never asks for permission";
            EXPECT_EQ(f.api->reads, switchedOn ? 1 : 0) << label << ": no task starts while switched off";
            EXPECT_EQ(f.service->authorizationStatus(), std::nullopt) << label << ": the read is not stored";
        }
    }
}

TEST(StopNotificationServiceTest, ASecondStopCancelsTheFirstDelivery) {
    Fixture f;
    f.api->status = Status::authorized;
    f.api->holdReads = true;
    f.automaticStop(SessionStopNotice::timerEnded());
    f.executor.runUntilIdle();
    // Makes sure the first delivery is suspended in its status read, so that the second stop
    // arrives in the middle of it.
    ASSERT_EQ(f.api->pendingReads(), 1u);
    // The same notice again: only the cancellation keeps the first delivery from posting.
    f.automaticStop(SessionStopNotice::timerEnded());
    f.executor.runUntilIdle();
    // The fake keeps the first read queued even after its task is cancelled, so this release
    // resumes it too. Exactly one posted notice shows that the cancelled task stopped there.
    f.api->releaseReads();
    f.executor.runUntilIdle();
    EXPECT_EQ(f.api->delivered, std::vector<SessionStopNotice>{SessionStopNotice::timerEnded()});
}

// Each case starts a delivery for a 20% battery stop, holds its status read, changes something and
// then releases the read as authorized. The delivery must therefore check the preference and the
// current notice after the read, not only before it. For example, a controller now holding
// lowBattery(15) no longer matches lowBattery(20), so nothing is posted.
TEST(StopNotificationServiceTest, WhatChangesWhileTheStatusIsReadDecides) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> meanwhile;
        std::vector<SessionStopNotice> posted;
    };
    const std::vector<Case> cases = {
        {"nothing changes", [](Fixture&) {}, {SessionStopNotice::lowBattery(20)}},
        {"switched off", [](Fixture& f) { f.preferences->setNotifyOnAutomaticStop(false); }, {}},
        {"a new session cleared the notice", [](Fixture& f) { f.controller->notice.reset(); }, {}},
        {"replaced by another percentage",
         [](Fixture& f) { f.controller->notice = SessionStopNotice::lowBattery(15); },
         {}},
        {"controller gone", [](Fixture& f) { f.controller.reset(); }, {}},
        {"switched off and a stop while off cancels",
         [](Fixture& f) {
             f.preferences->setNotifyOnAutomaticStop(false);
             // Calls the service directly, so the controller's notice stays lowBattery(20), and
             // the preference is back on before the read ends. Both later checks would pass, which
             // leaves the cancellation by this call as the reason nothing is posted.
             f.service->notify(SessionStopNotice::lowBattery(20));
             f.preferences->setNotifyOnAutomaticStop(true);
         },
         {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.api->status = Status::authorized;
        f.api->holdReads = true;
        f.automaticStop(SessionStopNotice::lowBattery(20));
        f.executor.runUntilIdle();
        c.meanwhile(f);
        // Lets work started by the change run while the read is still held, so the change is fully
        // in effect before the delivery goes on.
        f.executor.runUntilIdle();
        f.api->releaseReads();
        f.executor.runUntilIdle();
        EXPECT_EQ(f.api->delivered, c.posted) << c.name;
    }
}

TEST(StopNotificationServiceTest, TwoStopsThatBothPostGiveTwoNotifications) {
    Fixture f;
    f.api->status = Status::provisional;
    f.automaticStop(SessionStopNotice::switchedToBattery());
    // The first delivery has to finish before the second stop, since a new stop cancels one still
    // under way.
    f.executor.runUntilIdle();
    f.automaticStop(SessionStopNotice::thermalPressure());
    f.executor.runUntilIdle();
    EXPECT_EQ(f.api->delivered, (std::vector<SessionStopNotice>{SessionStopNotice::switchedToBattery(),
                                                                SessionStopNotice::thermalPressure()}));
}

TEST(StopNotificationServiceTest, ADeliveryErrorIsLoggedAndNothingElseHappens) {
    Fixture f;
    f.api->status = Status::authorized;
    f.api->deliverError = "The notification centre is unavailable.";
    f.automaticStop(SessionStopNotice::timerEnded());
    f.executor.runUntilIdle();
    auto lines = f.sink->lines();
    // The error ends in a single log line and does not escape the executor run. The one read
    // checked below shows that the delivery is not retried.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, platform::LogLevel::error);
    EXPECT_EQ(lines[0].category, "Notifications");
    EXPECT_EQ(lines[0].message, "Stop notification failed: The notification centre is unavailable.");
    EXPECT_EQ(f.api->reads, 1);
}

// The service reads the status first and asks only if it is notDetermined. In every case it stores
// the status afterwards, so a denied start ends as a stored denied with no prompt.
TEST(StopNotificationServiceTest, AuthorizationIsRequestedOnlyWhileUndecided) {
    struct Case {
        Status before;
        bool asks;
        Status after;
    };
    const Case cases[] = {
        {Status::notDetermined, true, Status::authorized},
        {Status::denied, false, Status::denied},
        {Status::authorized, false, Status::authorized},
        {Status::provisional, false, Status::provisional},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.api->status = c.before;
        f.service->requestAuthorization();
        // The flag is already set when the call returns, before the executor has run anything.
        EXPECT_TRUE(f.service->isRequestingAuthorization());
        f.executor.runUntilIdle();
        const std::string label(platform::toString(c.before));
        ASSERT_EQ(f.api->requests.size(), c.asks ? 1u : 0u) << label;
        if (c.asks) {
            EXPECT_TRUE(f.api->requests[0].alert);
            EXPECT_FALSE(f.api->requests[0].sound || f.api->requests[0].badge) << "alert alone";
        }
        EXPECT_EQ(f.service->authorizationStatus(), c.after) << label;
        EXPECT_FALSE(f.service->isRequestingAuthorization()) << label;
        EXPECT_FALSE(f.service->authorizationFailed()) << label;
    }
}

TEST(StopNotificationServiceTest, OnlyOneAuthorizationRequestRunsAtATime) {
    Fixture f;
    f.api->holdRequests = true;
    f.service->requestAuthorization();
    f.executor.runUntilIdle();
    ASSERT_EQ(f.api->requests.size(), 1u);

    // The first request is still waiting for its answer, so this call is dropped: neither the
    // request count nor the read count moves, and the flag stays set.
    f.service->requestAuthorization();
    f.executor.runUntilIdle();
    EXPECT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(f.api->reads, 1);
    EXPECT_TRUE(f.service->isRequestingAuthorization());

    // The answer can be chosen this late because a held request looks at statusAfterRequest only
    // when it is released.
    f.api->statusAfterRequest = Status::denied;
    f.api->releaseRequests();
    f.executor.runUntilIdle();
    EXPECT_FALSE(f.service->isRequestingAuthorization());
    EXPECT_EQ(f.service->authorizationStatus(), Status::denied);

    // Once denied, another request only refreshes the status.
    f.service->requestAuthorization();
    f.executor.runUntilIdle();
    EXPECT_EQ(f.api->requests.size(), 1u);
    // The first call reads once before asking and once after the answer. The second call reads
    // denied, skips the prompt and reads again to refresh, which makes 2 + 2 = 4.
    EXPECT_EQ(f.api->reads, 4) << "the status is read and then refreshed";
}

TEST(StopNotificationServiceTest, AFailedRequestIsReportedAndClearedByTheNextOne) {
    Fixture f;
    f.api->status = Status::notDetermined;
    f.api->requestError = "Notifications are not allowed for this application";
    f.service->requestAuthorization();
    f.executor.runUntilIdle();
    EXPECT_TRUE(f.service->authorizationFailed());
    EXPECT_FALSE(f.service->isRequestingAuthorization());
    // The first read did find notDetermined, but that value only decides whether to ask and is not
    // stored. With the refresh skipped after the error, the stored status remains empty.
    EXPECT_EQ(f.service->authorizationStatus(), std::nullopt) << "the status is not re-read";
    EXPECT_EQ(f.sink->messages(),
              std::vector<std::string>{"Notification authorization failed: Notifications are not allowed for "
                                       "this application"});

    // The failed request left the fake's status at notDetermined, so the next call asks again and
    // this time gets the default answer, authorized.
    f.api->requestError.reset();
    f.service->requestAuthorization();
    EXPECT_FALSE(f.service->authorizationFailed()) << "cleared when the next request starts";
    f.executor.runUntilIdle();
    EXPECT_FALSE(f.service->authorizationFailed());
    EXPECT_EQ(f.service->authorizationStatus(), Status::authorized);
}

// The shared pointer is taken by value, so the coroutine itself keeps the service alive until the
// refresh has finished.
runtime::Task<void> refreshOnce(std::shared_ptr<StopNotificationService> service) {
    co_await service->refreshAuthorizationStatus();
}

TEST(StopNotificationServiceTest, ARefreshThatFindsTheSameStatusNotifiesNobody) {
    Fixture f;
    f.api->status = Status::denied;
    int changes = 0;
    auto track = [&] {
        return runtime::withObservationTracking([&] { (void)f.service->authorizationStatus(); },
                                                [&] { ++changes; });
    };
    auto tracking = track();
    runtime::spawn(f.executor, refreshOnce(f.service));
    f.executor.runUntilIdle();
    // The stored status goes from empty to denied, which is the one change observed.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(f.service->authorizationStatus(), Status::denied);

    // Observation is set up anew before the second refresh, so a count that stays at 1 means that
    // storing denied over denied raised no change, not that nobody was watching.
    tracking = track();
    runtime::spawn(f.executor, refreshOnce(f.service));
    f.executor.runUntilIdle();
    EXPECT_EQ(changes, 1);
}

TEST(StopNotificationServiceTest, ReleasingTheServiceEndsItsTasksWithoutEffect) {
    Fixture f;
    f.api->status = Status::authorized;
    f.api->holdReads = true;
    f.automaticStop(SessionStopNotice::timerEnded());
    f.service->requestAuthorization();
    f.executor.runUntilIdle();
    // One read belongs to the delivery and the other to the permission request. The two run side
    // by side, and starting the request does not cancel the delivery.
    ASSERT_EQ(f.api->pendingReads(), 2u);
    // Drops the fixture's reference while both tasks are suspended. The fake stays alive in the
    // fixture, so the reads can still be resumed, and the resumed tasks must then end without
    // posting.
    f.service.reset();
    f.api->releaseReads();
    f.executor.runUntilIdle();
    EXPECT_TRUE(f.api->delivered.empty());
    EXPECT_TRUE(f.api->requests.empty());
}

TEST(StopNotificationServiceTest, NotificationsReachTheSystemCentreWithTitleBodyAndANewIdentifierEach) {
    Fixture f;
    auto center = f.useSystemCentre();

    // The person allows notifications when asked.
    f.service->requestAuthorization();
    // The prompt must be answered before the first stop, because a stop never asks by itself and
    // would post nothing while the status is undecided.
    f.executor.runUntilIdle();
    EXPECT_EQ(f.service->authorizationStatus(), Status::authorized);

    f.automaticStop(SessionStopNotice::timerEnded());
    f.executor.runUntilIdle();
    f.automaticStop(SessionStopNotice::lowBattery(20));
    f.executor.runUntilIdle();

    auto delivered = center->delivered();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].request.title, "Zavrino deactivated");
    EXPECT_EQ(delivered[0].request.body, "The selected duration has ended.");
    EXPECT_EQ(delivered[1].request.body, "Battery reached 20%.");
    // The identifier is new for each notification, so the test checks only that it parses as a
    // UUID and differs between the two.
    EXPECT_TRUE(Uuid::parse(delivered[0].request.identifier).has_value());
    EXPECT_NE(delivered[0].request.identifier, delivered[1].request.identifier);
    // Shown in front as a banner and in the list, without sound or badge.
    ASSERT_TRUE(delivered[0].presentation.has_value());
    EXPECT_TRUE(delivered[0].presentation->banner && delivered[0].presentation->list);
    EXPECT_FALSE(delivered[0].presentation->sound || delivered[0].presentation->badge);
}

TEST(StopNotificationServiceTest, ADeniedPromptOnTheSystemCentreLeavesTheStatusDenied) {
    Fixture f;
    auto center = f.useSystemCentre();
    // The answer has to be in place before the request, since the simulated centre settles the
    // prompt during the executor run below.
    center->setPromptAnswer(platform::SimulatedUserNotificationCenter::PromptAnswer::deny);
    f.service->requestAuthorization();
    f.executor.runUntilIdle();
    EXPECT_EQ(f.service->authorizationStatus(), Status::denied);
    // A refusal is a normal answer and shows only in the status; the failure flag is for requests
    // that end in an error.
    EXPECT_FALSE(f.service->authorizationFailed());
    // The preference is on and the controller holds the matching notice, so the denied status
    // alone keeps this stop from posting.
    f.automaticStop(SessionStopNotice::timerEnded());
    f.executor.runUntilIdle();
    EXPECT_TRUE(center->delivered().empty());
}

}  // namespace
}  // namespace zavrino
