#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/engine/AppPreferences.hpp"
#include "app/engine/AwakeDuration.hpp"
#include "app/engine/AwakeMode.hpp"
#include "app/engine/AwakePhase.hpp"
#include "app/engine/KeepAwakeSession.hpp"
#include "app/engine/PowerAssertionService.hpp"
#include "app/engine/ProtectionEnvironment.hpp"
#include "app/engine/SessionRecoveryStore.hpp"
#include "app/engine/SessionStopNotice.hpp"
#include "app/engine/StopReason.hpp"
#include "app/engine/UsageStatisticsStore.hpp"
#include "foundation/Calendar.hpp"
#include "foundation/Logger.hpp"
#include "runtime/Date.hpp"
#include "runtime/Error.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Observable.hpp"
#include "runtime/Subscription.hpp"
#include "runtime/Task.hpp"
#include "runtime/TaskHandle.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

/// Owns the keep-awake session: whether one runs, how long it has left, why the last one ended and
/// what went wrong. Starts and stops sessions, holds their power assertions through the assertion
/// service, counts them down, suspends them across system sleep and stops them by itself when the
/// power situation or the user's protection settings call for it.
///
/// Everything but the countdown and the restored-message tasks is synchronous. The observable
/// properties notify only on real changes; the controller publishes state and one callback
/// (`onAutomaticStop`) and calls no one else.
///
/// Used only on the main executor's thread. Owned through a `shared_ptr`: its tasks and observations
/// hold it weakly, and releasing it cancels both tasks.
class KeepAwakeController : public std::enable_shared_from_this<KeepAwakeController> {
  public:
    /// The continuous clock: seconds since boot, sleep included.
    using ContinuousNow = std::function<double()>;
    /// The wall clock.
    using WallNow = std::function<Date()>;
    /// A fresh reading of the power sources and the thermal state.
    using EnvironmentReader = std::function<ProtectionEnvironment()>;
    using AutomaticStopHandler = std::function<void(const SessionStopNotice&)>;

    /// Builds the controller: the assertion mode follows `allowDisplaySleep`, which it keeps following,
    /// and the automatic-stop rules are evaluated once (which keeps following the protection
    /// preferences). `recovery` and `readEnvironment` may be empty: without a recovery store nothing
    /// is recorded or restored; without a reader the stored environment is used as it is.
    /// `preferences` must outlive the controller.
    static std::shared_ptr<KeepAwakeController> create(
        std::shared_ptr<UsageStatisticsStore> statistics, std::shared_ptr<SessionRecoveryStore> recovery,
        AppPreferences& preferences, std::unique_ptr<PowerAssertionService> assertions,
        runtime::Executor& executor, ContinuousNow now, WallNow wallNow, EnvironmentReader readEnvironment,
        platform::Calendar calendar = platform::Calendar::current(),
        platform::Logger logger = platform::Logger("com.quillmarsh.zavrino", "Session"));

    ~KeepAwakeController();
    KeepAwakeController(const KeepAwakeController&) = delete;
    KeepAwakeController& operator=(const KeepAwakeController&) = delete;

    // Observable state.
    const std::optional<KeepAwakeSession>& session() const { return session_.get(); }
    AwakePhase phase() const { return phase_.get(); }
    /// Whole seconds left; none without a countdown.
    const std::optional<std::int64_t>& remainingSeconds() const { return remainingSeconds_.get(); }
    /// What went wrong with the power assertions, for the menu's error details.
    const std::optional<std::string>& problem() const { return problem_.get(); }
    /// Written by the lid-closed protection coordinator only.
    const std::optional<std::string>& lidProblem() const { return lidProblem_.get(); }
    void setLidProblem(std::optional<std::string> text) { lidProblem_.set(std::move(text)); }
    /// Power assertions may still be held although no session runs.
    bool cleanupUnconfirmed() const { return cleanupUnconfirmed_.get(); }
    /// Termination has begun: every start is refused. Set back by the application when the user
    /// cancels the quit.
    bool isQuitting() const { return isQuitting_.get(); }
    void setIsQuitting(bool value) { isQuitting_.set(value); }
    const std::optional<StopReason>& lastStopReason() const { return lastStopReason_.get(); }
    /// Why the last session stopped by itself.
    const std::optional<SessionStopNotice>& stopNotice() const { return stopNotice_.get(); }
    /// The latest power and thermal reading. The power monitor writes it after wake.
    const ProtectionEnvironment& environment() const { return environment_.get(); }
    void setEnvironment(ProtectionEnvironment value) { environment_.set(std::move(value)); }
    /// An interrupted indefinite session may be resumed from the menu.
    bool offersIndefiniteRecovery() const { return offersIndefiniteRecovery_.get(); }
    /// The short-lived text about a restored session.
    const std::optional<std::string>& recoveryMessage() const { return recoveryMessage_.get(); }

    // Plain state.
    UsageStatisticsStore& statistics() const { return *statistics_; }
    /// The recovery store, when there is one (the update hooks mark and unmark its record).
    SessionRecoveryStore* recovery() const { return recovery_.get(); }
    const PowerAssertionService& assertions() const { return *assertions_; }
    /// Called after every stop that raised a notice.
    void setOnAutomaticStop(AutomaticStopHandler handler) { onAutomaticStop_ = std::move(handler); }
    /// The controller's own environment reader; empty when it has none.
    const EnvironmentReader& readEnvironment() const { return readEnvironment_; }
    /// True from the sleep announcement until the power monitor's wake handling clears it.
    bool isSleeping() const { return isSleeping_; }
    void setIsSleeping(bool value) { isSleeping_ = value; }
    /// The menu is open and shows the remaining time (the countdown then ticks every second once it
    /// is rescheduled).
    bool menuIsVisible() const { return menuIsVisible_; }
    void setMenuIsVisible(bool value) { menuIsVisible_ = value; }
    AwakeMode mode() const { return mode_; }
    /// The arguments of the last start that built a session, for Try Again.
    const std::optional<AwakeDuration>& retryDuration() const { return retryDuration_; }
    const std::optional<double>& retryCustomSeconds() const { return retryCustomSeconds_; }
    const std::optional<Date>& retryEndDate() const { return retryEndDate_; }

    /// A session exists, or assertions may still be held: Deactivate is offered.
    bool canDeactivate() const;
    /// The last session failed and may be tried again.
    bool canRetry() const;

    // Starting and stopping.
    /// Starts a session: a preset `duration`, or with `interval` a deadline that many seconds ahead;
    /// `customSeconds` and `endDate` mark a custom countdown or a session until a date. Refused while
    /// quitting or with unconfirmed cleanup; an automatic-stop rule that holds refuses it too (and
    /// stops a running session).
    void start(AwakeDuration duration, std::optional<double> interval = std::nullopt,
               std::optional<double> customSeconds = std::nullopt,
               std::optional<Date> endDate = std::nullopt);
    /// A custom countdown of one minute to 999 hours 59 minutes; answers whether the session is active.
    bool startCountdown(double seconds);
    /// A session until the wall-clock `endDate`; answers whether the session is active.
    bool startUntil(Date endDate);
    /// Ends the session (if any), releases every assertion and clears the state.
    void stop(StopReason reason);
    /// The automatic-stop rule that holds now, if any.
    std::optional<StopReason> automaticStopReason() const;
    /// Takes or refreshes the power assertions of the current session (also run at wake).
    void activateAssertions();

    // Countdown, sleep, wake and environment.
    /// Recomputes `remainingSeconds` and stops an expired session.
    void updateRemainingTime();
    /// Replaces the countdown task.
    void scheduleTicker();
    /// The system is about to sleep: suspends the session.
    void systemWillSleep();
    /// A fresh power and thermal reading: applies the automatic-stop rules.
    void environmentChanged(ProtectionEnvironment environment);
    /// Applies the automatic-stop rules again and keeps following the protection preferences.
    void reevaluateAutomaticStop();

    // Launch and termination.
    /// Acts on the recovery record at launch: restores the session, offers to resume an indefinite
    /// one, or drops a stale record. False when there was nothing to act on.
    bool restoreInterruptedSession();
    /// Ends the session before the application terminates; with `preserveRecovery` the recovery
    /// record stays so that the relaunched application restores the session. True when no power
    /// assertion is left unreleased.
    bool prepareForTermination(bool preserveRecovery);

    /// The one-line status for the tooltip and the menu: "Keep this Mac awake", "1:05 remaining"…
    std::string statusTitle() const;
    /// A countdown as the user reads it: "1:02:05" from an hour up, "1:05" below.
    static std::string countdownText(std::int64_t seconds);

    /// How long the restored message stays.
    static constexpr double kRecoveryMessageSeconds = 30;

  private:
    struct Token {};

  public:
    KeepAwakeController(Token, std::shared_ptr<UsageStatisticsStore> statistics,
                        std::shared_ptr<SessionRecoveryStore> recovery, AppPreferences& preferences,
                        std::unique_ptr<PowerAssertionService> assertions, runtime::Executor& executor,
                        ContinuousNow now, WallNow wallNow, EnvironmentReader readEnvironment,
                        platform::Calendar calendar, platform::Logger logger);

  private:
    void clearRecoveryOffer();
    void removeRecoveryRecord();
    void sessionFailed(const Error& error);
    void cancelTicker();
    AwakeMode modeFromPreferences() const;
    std::optional<SessionStopNotice> noticeFor(StopReason reason) const;
    /// The countdown step for the session `id`: true while the countdown goes on.
    bool tick(Uuid id);
    void observeDisplaySleep();
    void displaySleepChanged();
    void showRestoredMessage(std::optional<double> remaining);

    static runtime::Task<void> runCountdown(std::weak_ptr<KeepAwakeController> controller, ContinuousNow now,
                                            Uuid id, double deadline, bool hasEndDate, bool everySecond);
    static runtime::Task<void> runRecoveryMessage(std::weak_ptr<KeepAwakeController> controller);

    runtime::Executor& executor_;
    std::shared_ptr<UsageStatisticsStore> statistics_;
    runtime::Observable<std::optional<KeepAwakeSession>> session_;
    runtime::Observable<AwakePhase> phase_;
    runtime::Observable<std::optional<std::int64_t>> remainingSeconds_;
    runtime::Observable<std::optional<std::string>> problem_;
    runtime::Observable<std::optional<std::string>> lidProblem_;
    runtime::Observable<bool> cleanupUnconfirmed_;
    runtime::Observable<bool> isQuitting_;
    runtime::Observable<std::optional<StopReason>> lastStopReason_;
    runtime::Observable<std::optional<SessionStopNotice>> stopNotice_;
    runtime::Observable<ProtectionEnvironment> environment_;
    runtime::Observable<bool> offersIndefiniteRecovery_;
    runtime::Observable<std::optional<std::string>> recoveryMessage_;
    std::shared_ptr<SessionRecoveryStore> recovery_;
    runtime::TaskHandle recoveryMessageTask_;
    AutomaticStopHandler onAutomaticStop_;
    AppPreferences& preferences_;
    std::unique_ptr<PowerAssertionService> assertions_;
    ContinuousNow now_;
    EnvironmentReader readEnvironment_;
    runtime::TaskHandle ticker_;
    bool isSleeping_ = false;
    bool menuIsVisible_ = false;
    AwakeMode mode_;
    std::optional<AwakeDuration> retryDuration_;
    std::optional<double> retryCustomSeconds_;
    std::optional<Date> retryEndDate_;
    WallNow wallNow_;
    platform::Calendar calendar_;
    platform::Logger logger_;
    runtime::Subscription displaySleepTracking_;
    runtime::Subscription protectionTracking_;
};

}  // namespace zavrino
