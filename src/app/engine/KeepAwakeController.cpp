/*
 * Runs the keep-awake session as a state machine: start builds a session, activateAssertions takes
 * its power assertions, and stop or sessionFailed tears it down. The countdown task, power
 * readings and preference changes lead back to the same checks for expiry and automatic stops.
 * Those checks can end the session from inside a helper, so callers look at session_ again after
 * updateRemainingTime or activateAssertions. The continuous clock drives deadlines, while a
 * session with an end date is measured against the wall clock.
 */
#include "app/engine/KeepAwakeController.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/engine/ShortTimeText.hpp"
#include "foundation/Localized.hpp"
#include "runtime/Cancellation.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/Numeric.hpp"
#include "runtime/ObservationTracking.hpp"
#include "runtime/Sleep.hpp"

namespace zavrino {

namespace {

using Outcome = UsageRecord::Outcome;

Outcome outcomeFor(StopReason reason) {
    switch (reason.value()) {
        case StopReason::user:
            return Outcome::manual;
        case StopReason::expired:
            return Outcome::expired;
        case StopReason::battery:
            return Outcome::battery;
        case StopReason::lowBattery:
            return Outcome::lowBattery;
        case StopReason::thermalPressure:
            return Outcome::thermal;
        case StopReason::applicationExit:
            return Outcome::quit;
        case StopReason::systemSleep:
            return Outcome::suspended;
    }
    return Outcome::manual;
}

/// Whole seconds rounded up: any fraction left counts as a second. A time beyond what the count holds
/// shows as the largest count.
std::int64_t wholeSecondsRoundedUp(double seconds) {
    // Rounding up comes before the clamp, so 59.2 seconds left shows as 60.
    return runtime::clampedWhole<std::int64_t>(std::ceil(seconds));
}

}  // namespace

std::shared_ptr<KeepAwakeController> KeepAwakeController::create(
    std::shared_ptr<UsageStatisticsStore> statistics, std::shared_ptr<SessionRecoveryStore> recovery,
    AppPreferences& preferences, std::unique_ptr<PowerAssertionService> assertions,
    runtime::Executor& executor, ContinuousNow now, WallNow wallNow, EnvironmentReader readEnvironment,
    platform::Calendar calendar, platform::Logger logger) {
    auto controller = std::make_shared<KeepAwakeController>(
        Token{}, std::move(statistics), std::move(recovery), preferences, std::move(assertions), executor,
        std::move(now), std::move(wallNow), std::move(readEnvironment), std::move(calendar),
        std::move(logger));
    // The observations hold the controller weakly, which needs it owned first.
    controller->observeDisplaySleep();
    // No session exists yet, so this first call just starts following the protection preferences
    // and returns before it reads the environment.
    controller->reevaluateAutomaticStop();
    return controller;
}

// The observations cannot be set up here, because weak_from_this gives an empty pointer until a
// shared_ptr owns the object. The private Token keeps other code on the path through create.
KeepAwakeController::KeepAwakeController(Token, std::shared_ptr<UsageStatisticsStore> statistics,
                                         std::shared_ptr<SessionRecoveryStore> recovery,
                                         AppPreferences& preferences,
                                         std::unique_ptr<PowerAssertionService> assertions,
                                         runtime::Executor& executor, ContinuousNow now, WallNow wallNow,
                                         EnvironmentReader readEnvironment, platform::Calendar calendar,
                                         platform::Logger logger)
    : executor_(executor),
      statistics_(std::move(statistics)),
      session_(executor),
      phase_(executor, AwakePhase::inactive),
      remainingSeconds_(executor),
      problem_(executor),
      lidProblem_(executor),
      cleanupUnconfirmed_(executor, false),
      isQuitting_(executor, false),
      lastStopReason_(executor),
      stopNotice_(executor),
      environment_(executor),
      offersIndefiniteRecovery_(executor, false),
      recoveryMessage_(executor),
      recovery_(std::move(recovery)),
      preferences_(preferences),
      assertions_(std::move(assertions)),
      now_(std::move(now)),
      readEnvironment_(std::move(readEnvironment)),
      mode_(preferences.allowDisplaySleep() ? AwakeMode::system : AwakeMode::systemAndDisplay),
      wallNow_(std::move(wallNow)),
      calendar_(std::move(calendar)),
      logger_(std::move(logger)) {}

// Both tasks hold the controller weakly and would otherwise sleep on after it is gone, a countdown
// possibly for hours.
KeepAwakeController::~KeepAwakeController() {
    ticker_.cancel();
    recoveryMessageTask_.cancel();
}

// The second condition matters after a failed release: session_ is already empty then, and another
// stop is the way to try the release again.
bool KeepAwakeController::canDeactivate() const {
    return session_.get().has_value() || cleanupUnconfirmed_.get();
}

// An activation that failed leaves retryDuration_ set. A stop resets it before releasing, so a
// failure during that release does not offer a retry.
bool KeepAwakeController::canRetry() const {
    return !isQuitting_.get() && !cleanupUnconfirmed_.get() && phase_.get() == AwakePhase::failed &&
           retryDuration_.has_value();
}

void KeepAwakeController::clearRecoveryOffer() {
    offersIndefiniteRecovery_.set(false);
    recoveryMessage_.set(std::nullopt);
    // The exchange empties the member before the task is cancelled, so the handle is not left
    // pointing at a finished task.
    if (recoveryMessageTask_)
        std::exchange(recoveryMessageTask_, {}).cancel();
}

void KeepAwakeController::removeRecoveryRecord() {
    if (recovery_)
        recovery_->clear();
}

// This can run from inside the countdown itself, when tick finds the session expired and calls
// stop. The task then ends because tick answers false.
void KeepAwakeController::cancelTicker() {
    if (ticker_)
        std::exchange(ticker_, {}).cancel();
}

AwakeMode KeepAwakeController::modeFromPreferences() const {
    return preferences_.allowDisplaySleep() ? AwakeMode::system : AwakeMode::systemAndDisplay;
}

std::optional<SessionStopNotice> KeepAwakeController::noticeFor(StopReason reason) const {
    switch (reason.value()) {
        case StopReason::expired:
            return SessionStopNotice::timerEnded();
        case StopReason::battery:
            return SessionStopNotice::switchedToBattery();
        case StopReason::lowBattery:
            // The notice quotes the level from the stored environment, so without a known
            // percentage there is no notice.
            if (auto percent = environment_.get().power.batteryPercent)
                return SessionStopNotice::lowBattery(*percent);
            return std::nullopt;
        case StopReason::thermalPressure:
            return SessionStopNotice::thermalPressure();
        case StopReason::user:
        case StopReason::applicationExit:
        case StopReason::systemSleep:
            return std::nullopt;
    }
    return std::nullopt;
}

// MARK: Starting and stopping

void KeepAwakeController::start(AwakeDuration duration, std::optional<double> interval,
                                std::optional<double> customSeconds, std::optional<Date> endDate) {
    // Refusing before anything is touched leaves the recovery record and the published state as
    // they were.
    if (isQuitting_.get() || cleanupUnconfirmed_.get())
        return;
    clearRecoveryOffer();
    // The old record goes first, so a start that is turned down below leaves nothing to restore. A
    // session that survives activation writes a new record further down.
    removeRecoveryRecord();
    // A fresh reading keeps the rules below from judging the start by an outdated battery level or
    // thermal state.
    if (readEnvironment_)
        environment_.set(readEnvironment_());

    if (auto reason = automaticStopReason()) {
        if (session_.get()) {
            stop(*reason);
            return;
        }
        // With no session to end, the refusal is published directly instead of through stop, so
        // onAutomaticStop_ is not called.
        stopNotice_.set(noticeFor(*reason));
        lastStopReason_.set(*reason);
        // Without a retry duration canRetry answers false; the other two retry values may stay, as
        // they do not count there.
        retryDuration_.reset();
        problem_.set(std::nullopt);
        phase_.set(AwakePhase::inactive);
        return;
    }

    stopNotice_.set(std::nullopt);
    lastStopReason_.set(std::nullopt);
    mode_ = modeFromPreferences();
    // The recording of the session being replaced is closed before activateAssertions begins one
    // for the new session.
    statistics_->finishRecording(Outcome::replaced);

    const double startedAt = now_();
    KeepAwakeSession session;
    session.id = Uuid::random();
    // The preset is kept only for preset sessions. Custom countdowns and end dates pass
    // indefinitely as a filler, which must not be stored as their duration.
    if (!customSeconds && !endDate)
        session.duration = duration;
    session.endDate = endDate;
    session.customSeconds = customSeconds;
    // An explicit interval wins over the preset length: a restored one-hour session with 1200
    // seconds left ends 1200 seconds from now, not 3600. An indefinite preset without an interval
    // gets no deadline.
    if (interval)
        session.deadline = startedAt + *interval;
    else if (duration != AwakeDuration::indefinitely)
        session.deadline = startedAt + static_cast<double>(duration.rawValue());
    session_.set(session);

    // Stored before activation, so the arguments are available for a retry if taking the
    // assertions fails.
    retryDuration_ = duration;
    retryCustomSeconds_ = customSeconds;
    retryEndDate_ = endDate;
    problem_.set(std::nullopt);

    activateAssertions();

    // Activation may have stopped or failed the session, in which case nothing is recorded. A
    // session suspended by system sleep still exists and is recorded.
    if (const auto& current = session_.get()) {
        std::optional<double> remaining;
        // The time left is recorded rather than the deadline, since the continuous clock counts
        // from boot and its values mean nothing after a restart.
        if (current->deadline)
            remaining = *current->deadline - now_();
        if (recovery_)
            recovery_->recordSession(duration, remaining, customSeconds, endDate);
    }
    // Also needed without a new countdown: it cancels the ticker of the replaced session even when
    // the current one is indefinite or already gone.
    scheduleTicker();
}

bool KeepAwakeController::startCountdown(double seconds) {
    // The finiteness test is needed for NaN, which would pass both comparisons. The upper limit is
    // 999 × 3600 + 59 × 60 = 3,599,940 seconds.
    if (!std::isfinite(seconds) || seconds < 60 || seconds > 3'599'940)
        return false;
    // start would refuse here too, but without an answer. The phase read below could then still be
    // active from an earlier session and give a wrong true.
    if (isQuitting_.get() || cleanupUnconfirmed_.get())
        return false;
    start(AwakeDuration::indefinitely, seconds, seconds, std::nullopt);
    return phase_.get() == AwakePhase::active;
}

bool KeepAwakeController::startUntil(Date endDate) {
    // The distance on the wall clock becomes a deadline on the continuous clock; the date itself
    // is passed along so that later clock changes are followed.
    const double interval = endDate.secondsSince(wallNow_());
    if (!std::isfinite(interval) || interval <= 0)
        return false;
    if (isQuitting_.get() || cleanupUnconfirmed_.get())
        return false;
    start(AwakeDuration::indefinitely, interval, std::nullopt, endDate);
    return phase_.get() == AwakePhase::active;
}

// Thermal pressure is checked first and wins when both rules hold. The battery rule needs battery
// power and a known level, and includes the threshold itself: with twenty chosen, 20 percent stops
// and 21 does not.
std::optional<StopReason> KeepAwakeController::automaticStopReason() const {
    const auto& environment = environment_.get();
    if (preferences_.stopOnThermalPressure() && environment.thermal.isElevated())
        return StopReason::thermalPressure;
    if (!preferences_.stopOnLowBattery())
        return std::nullopt;
    if (environment.power.source != PowerSource::battery || !environment.power.batteryPercent)
        return std::nullopt;
    if (*environment.power.batteryPercent <= preferences_.batteryThreshold().rawValue())
        return StopReason::lowBattery;
    return std::nullopt;
}

// The order matters: expiry first, then the automatic-stop rules, then system sleep, and only then
// the assertions. Nothing is taken for a session that should end or while the Mac sleeps.
void KeepAwakeController::activateAssertions() {
    updateRemainingTime();
    if (!session_.get())
        return;
    if (auto reason = automaticStopReason()) {
        stop(*reason);
        return;
    }
    // The session and its deadline stay in place, so running this again after isSleeping_ is
    // cleared takes the assertions.
    if (isSleeping_) {
        phase_.set(AwakePhase::suspended);
        return;
    }
    const KeepAwakeSession session = *session_.get();
    bool held = false;
    try {
        held = assertions_->activate(session, mode_, now_());
    } catch (const Error& error) {
        sessionFailed(error);
        return;
    }
    // An activation that answers false without throwing is treated as a session whose time has run
    // out.
    if (!held) {
        stop(StopReason::expired);
        return;
    }
    // The deadline may have passed while the assertions were being taken, so expiry is checked
    // once more before the session is announced as active.
    updateRemainingTime();
    if (const auto& current = session_.get()) {
        phase_.set(AwakePhase::active);
        // This runs on each successful activation, including the refresh after a display-sleep
        // change, so one session can get here more than once.
        statistics_->beginRecording(*current);
    }
}

// The state is cleared before the release is attempted, so a failing release still leaves no
// session and no running ticker. Calling this without a session is valid and is how leftover
// assertions are released.
void KeepAwakeController::stop(StopReason reason) {
    clearRecoveryOffer();
    removeRecoveryRecord();
    statistics_->finishRecording(outcomeFor(reason));
    // Remembered now because session_ is emptied just below, while the notice at the end depends
    // on it.
    const bool hadSession = session_.get().has_value();

    stopNotice_.set(std::nullopt);
    session_.set(std::nullopt);
    remainingSeconds_.set(std::nullopt);
    retryDuration_.reset();
    cancelTicker();
    lastStopReason_.set(reason);

    logger_.info("Stop requested reason=%s", reason.toString());

    // On failure sessionFailed publishes the problem, and the early return skips both the notice
    // and the handler. The reason set above remains.
    try {
        assertions_->releaseAll();
    } catch (const PowerAssertionService::CleanupError& error) {
        sessionFailed(error);
        return;
    }
    cleanupUnconfirmed_.set(false);
    problem_.set(std::nullopt);
    phase_.set(AwakePhase::inactive);

    // A stop that merely cleans up after an earlier failure had no session, so it raises no
    // notice.
    const auto notice = hadSession ? noticeFor(reason) : std::nullopt;
    stopNotice_.set(notice);
    // Called last, so the handler sees the finished state: inactive, no session and the notice
    // already published.
    if (notice && onAutomaticStop_)
        onAutomaticStop_(*notice);
}

// Shared end for failed activations and failed releases. Unlike stop, it keeps retryDuration_, on
// which canRetry depends.
void KeepAwakeController::sessionFailed(const Error& error) {
    statistics_->finishRecording(Outcome::failed);
    removeRecoveryRecord();
    clearRecoveryOffer();
    problem_.set(error.description());
    // The service's own list decides: if it still holds something, further starts are refused
    // until a release succeeds; if it is empty, a retry is possible at once.
    cleanupUnconfirmed_.set(!assertions_->assertions().empty());
    session_.set(std::nullopt);
    remainingSeconds_.set(std::nullopt);
    phase_.set(AwakePhase::failed);
    cancelTicker();
    const auto& problem = problem_.get();
    logger_.error("Session failed: %s", problem ? problem->c_str() : "Unknown error");
}

// MARK: Countdown, sleep, wake and environment

void KeepAwakeController::updateRemainingTime() {
    const auto& session = session_.get();
    if (!session)
        return;
    std::optional<std::int64_t> remaining;
    // An end date is measured on the wall clock and its deadline is ignored here, so setting the
    // clock forward shortens the session. Its last fraction of a second counts as over: 0.4 left
    // gives 0, 1.2 gives 2.
    if (session->endDate) {
        const double left = session->endDate->secondsSince(wallNow_());
        remaining = left < 1 ? 0 : wholeSecondsRoundedUp(left);
    } else if (session->deadline) {
        const double now = now_();
        // A plain countdown reaches 0 only at its deadline; 0.4 seconds left still gives 1.
        remaining = now < *session->deadline ? wholeSecondsRoundedUp(*session->deadline - now) : 0;
    }
    remainingSeconds_.set(remaining);
    // An indefinite session has no remaining value, which differs from 0, so it does not expire
    // here. The session reference above must not be used after stop, which empties the observable
    // behind it.
    if (remainingSeconds_.get() == std::optional<std::int64_t>(0))
        stop(StopReason::expired);
}

void KeepAwakeController::scheduleTicker() {
    cancelTicker();
    const auto& session = session_.get();
    if (!session || !session->deadline)
        return;
    const bool hasEndDate = session->endDate.has_value();
    // With an end date the wall clock has to be checked each second, since it can be changed at
    // any moment. A plain countdown with the menu closed sleeps straight through to its deadline.
    const bool everySecond = hasEndDate || menuIsVisible_;
    ticker_ = runtime::spawn(executor_, runCountdown(weak_from_this(), now_, session->id, *session->deadline,
                                                     hasEndDate, everySecond));
}

// The parameters are taken by value because the coroutine runs on after the call that created it
// has returned.
runtime::Task<void> KeepAwakeController::runCountdown(std::weak_ptr<KeepAwakeController> controller,
                                                      ContinuousNow now, Uuid id, double deadline,
                                                      bool hasEndDate, bool everySecond) {
    try {
        while (true) {
            // A visible countdown wakes after a second or at the deadline, whichever is sooner:
            // with 0.3 seconds left it waits 0.3. An end date ignores the deadline, because a
            // clock set back can prolong the session beyond it.
            double wakeAt = deadline;
            if (hasEndDate)
                wakeAt = now() + 1;
            else if (everySecond)
                wakeAt = std::min(now() + 1, deadline);
            co_await runtime::sleepUntil(wakeAt);
            if (runtime::isCancelled())
                co_return;
            // The strong pointer lives for one pass of the loop, so the task does not keep the
            // controller alive while it sleeps.
            auto strong = controller.lock();
            if (!strong)
                co_return;
            const bool goesOn = strong->tick(id);
            // Without per-second ticks the task woke at the deadline, and that single tick is its
            // whole work.
            if (!goesOn || !everySecond)
                co_return;
        }
    } catch (const runtime::CancellationError&) {
    } catch (const std::exception& error) {
        if (auto strong = controller.lock())
            strong->logger_.error("Countdown failed: %s", error.what());
    }
}

// The id ties a tick to the session it was started for, so a late wake cannot act on a session
// that replaced it.
bool KeepAwakeController::tick(Uuid id) {
    const auto& session = session_.get();
    if (!session || session->id != id)
        return false;
    updateRemainingTime();
    // Read again because updateRemainingTime may have stopped the session.
    return session_.get().has_value();
}

void KeepAwakeController::systemWillSleep() {
    if (isSleeping_)
        return;
    // Set even without a session, so that one started before wake goes to suspended instead of
    // taking assertions.
    isSleeping_ = true;
    if (!session_.get())
        return;
    statistics_->suspendRecording();
    lastStopReason_.set(StopReason::systemSleep);
    // Only the assertions are given up. The session, its deadline and the ticker stay, and the
    // continuous clock counts the time asleep.
    try {
        assertions_->releaseAll();
    } catch (const PowerAssertionService::CleanupError& error) {
        sessionFailed(error);
        return;
    }
    phase_.set(AwakePhase::suspended);
}

void KeepAwakeController::environmentChanged(ProtectionEnvironment environment) {
    // Compared before the stored reading is overwritten. Only a change from mains to battery
    // counts, so a session started on battery power is not stopped by this rule.
    const bool switchedToBattery = environment_.get().power.source == PowerSource::ac &&
                                   environment.power.source == PowerSource::battery;
    environment_.set(std::move(environment));
    // Expiry is handled before the rules, so a session whose time is up is reported as expired and
    // not as a protection stop.
    updateRemainingTime();
    if (!session_.get())
        return;
    // The level rule comes before the switch rule: unplugging at 15 percent with a threshold of
    // twenty reports low battery.
    if (auto reason = automaticStopReason())
        stop(*reason);
    else if (switchedToBattery && preferences_.deactivateOnBattery())
        stop(StopReason::battery);
}

// Each call replaces the tracking with a new one, and the change callback calls back in here,
// which keeps the preferences followed. The callback holds the controller weakly because it may
// arrive after the controller is gone.
void KeepAwakeController::reevaluateAutomaticStop() {
    std::weak_ptr<KeepAwakeController> weak = weak_from_this();
    protectionTracking_ = runtime::withObservationTracking(
        [this] {
            (void)preferences_.stopOnLowBattery();
            (void)preferences_.batteryThreshold();
            (void)preferences_.stopOnThermalPressure();
        },
        [weak] {
            // Delivered on a later turn of the main executor, never inside the preference's write.
            if (auto self = weak.lock())
                self->reevaluateAutomaticStop();
        });
    // This return comes after the tracking is set up, so preference changes are followed even
    // while no session runs.
    if (!session_.get())
        return;
    if (readEnvironment_)
        environment_.set(readEnvironment_());
    if (auto reason = automaticStopReason())
        stop(*reason);
}

void KeepAwakeController::observeDisplaySleep() {
    std::weak_ptr<KeepAwakeController> weak = weak_from_this();
    displaySleepTracking_ =
        runtime::withObservationTracking([this] { (void)preferences_.allowDisplaySleep(); },
                                         [weak] {
                                             if (auto self = weak.lock())
                                                 self->displaySleepChanged();
                                         });
}

void KeepAwakeController::displaySleepChanged() {
    // Tracking is renewed before the early return below; otherwise a change that ends at the same
    // mode would stop the following.
    observeDisplaySleep();
    const AwakeMode mode = modeFromPreferences();
    if (mode == mode_)
        return;
    // Set first because activateAssertions passes mode_ to the service. Without a session that
    // call does nothing, and the next start reads the preference again.
    mode_ = mode;
    activateAssertions();
}

// MARK: Launch and termination

bool KeepAwakeController::restoreInterruptedSession() {
    if (!recovery_)
        return false;
    using Kind = SessionRecoveryStore::Decision::Kind;
    const auto decision = recovery_->decision();
    switch (decision.kind()) {
        case Kind::restore:
            // The remaining time is passed as the interval, so the session goes on from what was
            // left instead of starting its full preset again.
            start(*decision.preset(), decision.remaining(), std::nullopt, std::nullopt);
            showRestoredMessage(decision.remaining());
            return true;
        case Kind::restoreCustom:
            // The custom length and end date are handed over again so that the new session and its
            // new recovery record keep them.
            start(AwakeDuration::indefinitely, decision.remaining(), decision.customSeconds(),
                  decision.endDate());
            showRestoredMessage(decision.remaining());
            return true;
        case Kind::none:
            return false;
        case Kind::discard:
            removeRecoveryRecord();
            return true;
        case Kind::offerIndefinite:
            // The offer is only published here; no session starts until start is called, which
            // also withdraws the offer.
            recovery_->unmarkUpdateRestart();
            offersIndefiniteRecovery_.set(true);
            return true;
    }
    return false;
}

void KeepAwakeController::showRestoredMessage(std::optional<double> remaining) {
    // The restoring start may have been refused, expired or failed, and then there is nothing to
    // announce.
    if (!session_.get())
        return;
    std::string text;
    if (!remaining)
        text = localized("Previous keep-awake session restored.");
    else
        text = localizedFormat("Previous session restored. Ends at %@.", "",
                               shortTimeText(wallNow_().adding(*remaining), calendar_));
    recoveryMessage_.set(std::move(text));
    // The earlier timer must go, or it would clear the new text before its own time is up.
    if (recoveryMessageTask_)
        recoveryMessageTask_.cancel();
    recoveryMessageTask_ = runtime::spawn(executor_, runRecoveryMessage(weak_from_this()));
}

runtime::Task<void> KeepAwakeController::runRecoveryMessage(std::weak_ptr<KeepAwakeController> controller) {
    try {
        co_await runtime::sleepFor(kRecoveryMessageSeconds);
        if (runtime::isCancelled())
            co_return;
        if (auto strong = controller.lock())
            strong->recoveryMessage_.set(std::nullopt);
    } catch (const runtime::CancellationError&) {
    } catch (const std::exception& error) {
        if (auto strong = controller.lock())
            strong->logger_.error("Restored message task failed: %s", error.what());
    }
}

bool KeepAwakeController::prepareForTermination(bool preserveRecovery) {
    // Set before the teardown, so that nothing reacting to it can start a new session.
    isQuitting_.set(true);
    // This branch does the teardown itself, because stop would remove the recovery record that the
    // next launch needs.
    if (preserveRecovery) {
        statistics_->finishRecording(Outcome::interrupted);
        cancelTicker();
        try {
            assertions_->releaseAll();
            session_.set(std::nullopt);
            remainingSeconds_.set(std::nullopt);
            phase_.set(AwakePhase::inactive);
            cleanupUnconfirmed_.set(false);
        } catch (const PowerAssertionService::CleanupError& error) {
            sessionFailed(error);
        }
    } else {
        stop(StopReason::applicationExit);
    }
    return !cleanupUnconfirmed_.get();
}

std::string KeepAwakeController::countdownText(std::int64_t seconds) {
    // For 3930 seconds: 3930 / 3600 is 1 hour, the remaining 330 / 60 is 5 minutes and 30 seconds
    // are left, giving 1:05:30. Below an hour the minutes are not padded, so 59 gives 0:59.
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = (seconds % 3600) / 60;
    const std::int64_t rest = seconds % 60;
    char text[48];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                      static_cast<long long>(minutes), static_cast<long long>(rest));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes),
                      static_cast<long long>(rest));
    return text;
}

std::string KeepAwakeController::statusTitle() const {
    switch (phase_.get()) {
        case AwakePhase::inactive:
            return localized("Keep this Mac awake");
        case AwakePhase::active:
            // An active session without a remaining value has no countdown, which is how an
            // indefinite one is recognized.
            if (const auto& remaining = remainingSeconds_.get())
                return localizedFormat(
                    "%@ remaining",
                    "Remaining time in a keep-awake session; the placeholder is a countdown "
                    "such as 1:05:30.",
                    countdownText(*remaining));
            return localized("Active indefinitely");
        case AwakePhase::suspended:
            return localized("Paused during system sleep");
        case AwakePhase::failed:
            // Both cases are the failed phase; they differ in whether assertions may still be held
            // and need another stop.
            return cleanupUnconfirmed_.get() ? localized("Cleanup needs attention")
                                             : localized("Unable to keep Mac awake");
    }
    return {};
}

}  // namespace zavrino
