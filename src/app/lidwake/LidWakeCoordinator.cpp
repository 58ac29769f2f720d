/*
 * Keeps the daemon's lid-closed lease in step with what the session, the setup and the preferences
 * ask for. Observed changes, the heartbeat and retry lead to requestSync, which runs one worker at
 * a time; a pass of sync reconciles with the daemon until that has succeeded once, checks the held
 * lease, then ends, replaces, applies or renews it. activeID_, possibleID_ and cleanupPending_
 * record what may still have to be undone, and failedID_ keeps a failed session from being applied
 * again. Exit and service removal raise a flag, wait for the worker, and only then talk to the
 * daemon themselves.
 */
#include "app/lidwake/LidWakeCoordinator.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/engine/AwakePhase.hpp"
#include "app/engine/StopReason.hpp"
#include "app/lidwake/ErrorText.hpp"
#include "app/lidwake/LidPowerClientError.hpp"
#include "app/lidwake/SystemLidPowerClient.hpp"
#include "app/setup/OtherInstancesRunning.hpp"
#include "common/LidReasonCode.hpp"
#include "common/ReadSleepDisabledProperty.hpp"
#include "foundation/Localized.hpp"
#include "platform/LoggedProcessActivities.hpp"
#include "platform/linux/LinuxSleepTargetMasks.hpp"
#include "runtime/Cancellation.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/FailureOf.hpp"
#include "runtime/ObservationTracking.hpp"
#include "runtime/Sleep.hpp"

namespace zavrino {

namespace {

std::string textOf(const std::optional<Uuid>& id) {
    return id ? id->toString() : std::string("none");
}

// Tests the error's type by rethrowing it, so the pointer must not be null. An error of another
// type, such as a connection error from the platform, gives false whatever its text says.
bool isClientError(const std::exception_ptr& error, std::string_view reason) {
    try {
        std::rethrow_exception(error);
    } catch (const LidPowerClientError& clientError) {
        return clientError.reason() == reason;
    } catch (...) {
        return false;
    }
}

/// The session-controller stop reason of a daemon report that ends the keep-awake session too.
std::optional<StopReason> sessionStopReason(const std::string& reason) {
    if (reason == LidReasonCode::expired)
        return StopReason::expired;
    if (reason == LidReasonCode::battery)
        return StopReason::battery;
    if (reason == LidReasonCode::lowBattery)
        return StopReason::lowBattery;
    if (reason == LidReasonCode::thermalPressure)
        return StopReason::thermalPressure;
    // For the remaining reasons only the protection has ended; the keep-awake session itself goes
    // on.
    return std::nullopt;
}

/// Clears the coordinator's worker when the worker ends, however it ends.
class WorkerReset {
  public:
    // Holds a reference into the coordinator, so the coordinator must outlive this object.
    explicit WorkerReset(runtime::TaskHandle& worker) : worker_(worker) {}
    ~WorkerReset() { worker_ = {}; }
    WorkerReset(const WorkerReset&) = delete;
    WorkerReset& operator=(const WorkerReset&) = delete;

  private:
    runtime::TaskHandle& worker_;
};

}  // namespace

std::string_view LidWakeCoordinator::toString(State state) {
    switch (state) {
        case State::idle:
            return "idle";
        case State::enabling:
            return "enabling";
        case State::active:
            return "active";
        case State::cleaning:
            return "cleaning";
        case State::failed:
            return "failed";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so a compiler
    // can still warn about a state added without a name.
    return "idle";
}

namespace {

/// The machine's sleep setting; the reading is a quick file or unit-state look-up.
runtime::Task<bool> readMachineSleepDisabled(platform::Paths paths) {
    co_return readSleepDisabledProperty(paths);
}

/// With none of the sleep targets masked, a lid helper that stopped left nothing to restore.
runtime::Task<bool> readNoSleepTargetMasked() {
    co_return platform::LinuxSleepTargetMasks().masked().empty();
}

}  // namespace

LidWakeCoordinator::Dependencies LidWakeCoordinator::standard(
    runtime::Executor& executor, std::shared_ptr<LidWakeSetup> setup,
    std::shared_ptr<KeepAwakeController> session, std::shared_ptr<AppPreferences> preferences,
    platform::UserDefaultsAccess* defaults, const platform::Paths& paths,
    platform::ServiceProgramLocator lidHelperProgram, std::function<double()> continuousNow,
    std::shared_ptr<platform::LogSink> sink) {
    // The order of the lines matters where one argument feeds two members: continuousNow and sink
    // are copied for their first use and moved only at their last.
    Dependencies d;
    d.executor = &executor;
    d.setup = std::move(setup);
    d.session = std::move(session);
    d.preferences = std::move(preferences);
    d.defaults = defaults;
    d.client = SystemLidPowerClient::onMachine(paths, std::move(lidHelperProgram));
    d.uptime = continuousNow;
    d.continuousNow = std::move(continuousNow);
    // The lambda captures the paths by value because it outlives the reference parameter, and the
    // coroutine takes its own copy, so a suspended reading does not depend on the lambda's
    // captures.
    d.readSleepDisabled = [paths] { return readMachineSleepDisabled(paths); };
    // With another root the machine's real sleep targets say nothing about the files under it.
    // readNothingToRestore then stays empty, and restoredWithoutDaemon answers false each time.
    if (!paths.root()) {
        d.readNothingToRestore = [] { return readNoSleepTargetMasked(); };
        d.lateChangeSeconds = platform::LinuxSleepTargetMasks::kLateMaskSeconds;
    }
    d.hasOtherAppInstances = [] { return otherInstancesRunning(); };
    d.activities = std::make_shared<platform::LoggedProcessActivities>(
        platform::Logger("com.quillmarsh.zavrino", "ProcessActivities", sink));
    d.logger = platform::Logger("com.quillmarsh.zavrino", "LidWake", std::move(sink));
    return d;
}

// The object has to be owned by a shared_ptr, because start, observeChanges and requestSync hand
// weak_from_this to their tasks and callbacks.
std::shared_ptr<LidWakeCoordinator> LidWakeCoordinator::create(Dependencies dependencies) {
    return std::make_shared<LidWakeCoordinator>(Token{}, std::move(dependencies));
}

LidWakeCoordinator::LidWakeCoordinator(Token, Dependencies d)
    : executor_(*d.executor),
      state_(executor_, State::idle),
      externalSettingChanged_(executor_, false),
      problem_(executor_),
      cleanupPending_(executor_, false),
      setup_(std::move(d.setup)),
      session_(std::move(d.session)),
      preferences_(std::move(d.preferences)),
      defaults_(d.defaults),
      client_(std::move(d.client)),
      readSleepDisabled_(std::move(d.readSleepDisabled)),
      readNothingToRestore_(std::move(d.readNothingToRestore)),
      lateChangeSeconds_(d.lateChangeSeconds),
      changesSettled_(-std::numeric_limits<double>::infinity()),
      hasOtherAppInstances_(std::move(d.hasOtherAppInstances)),
      uptime_(std::move(d.uptime)),
      continuousNow_(std::move(d.continuousNow)),
      logger_(std::move(d.logger)),
      activities_(std::move(d.activities)) {
    // Without a defaults store nothing is persisted and no earlier session is known. A stored text
    // that does not parse leaves possibleID_ empty.
    if (defaults_) {
        if (auto stored = defaults_->stringForKey(kPossibleSessionKey))
            possibleID_ = Uuid::parse(*stored);
    }
    // The session recorded may be that of an apply the daemon was still working on when this
    // application ended.
    if (possibleID_)
        changesSettled_ = continuousNow_() + lateChangeSeconds_;
}

LidWakeCoordinator::~LidWakeCoordinator() {
    // The heartbeat task holds only a weak reference, so it does not keep the coordinator alive;
    // cancelling wakes it from its sleep instead of letting it run out the current beat.
    heartbeat_.cancel();
}

// MARK: Small operations

void LidWakeCoordinator::setProblem(std::optional<std::string> text) {
    // The session controller gets its copy first, since the next line moves the text away. Both
    // hold the same problem, so changes to it should go through this method.
    session_->setLidProblem(text);
    problem_.set(std::move(text));
}

std::string LidWakeCoordinator::statusText(LidWakeStatusKind kind) const {
    return lidWakeStatusText(kind, !setup_->readInternalBattery()());
}

std::string LidWakeCoordinator::restoreFailedText() {
    return localized(
        "The system sleep setting could not be restored. Retry cleanup before quitting or updating.");
}

bool LidWakeCoordinator::serviceReady() const {
    return setup_->state() == LidWakeSetup::State::ready;
}

// True only for a service that is unavailable, not for one still waiting for approval, and only
// when everything else about a lease is in place.
bool LidWakeCoordinator::serviceFailsTheSession() const {
    return setup_->state() == LidWakeSetup::State::unavailable && leaseInputs().wantedIfServiceReady();
}

void LidWakeCoordinator::showWithoutLease() {
    if (serviceFailsTheSession()) {
        // Nothing to hold, yet the session runs without the protection it was asked for: the menu says
        // so while the setup looks for the service again.
        setState(State::failed);
        setProblem(statusText(LidWakeStatusKind::startFailed));
        return;
    }
    setState(State::idle);
    setProblem(std::nullopt);
}

std::optional<LidLease> LidWakeCoordinator::desiredLease() const {
    return leaseInputs().desiredLease();
}

// Collects the inputs afresh on each call, so an answer taken before a suspension can differ from
// one taken after it; callers ask again after awaiting.
LidLeaseInputs LidWakeCoordinator::leaseInputs() const {
    LidLeaseInputs inputs;
    inputs.stopping = stopping_;
    inputs.managingService = managingService_;
    inputs.requested = setup_->isRequested();
    inputs.serviceReady = serviceReady();
    inputs.phase = session_->phase();
    inputs.session = session_->session();
    inputs.lastLease = lastLease_;
    inputs.stopOnLowBattery = preferences_->stopOnLowBattery();
    inputs.batteryThreshold = preferences_->batteryThreshold();
    inputs.stopOnThermalPressure = preferences_->stopOnThermalPressure();
    inputs.deactivateOnBattery = preferences_->deactivateOnBattery();
    // The raw pointer is enough because setup_ keeps the object alive while the inputs are used
    // inside this class. The inputs must not be kept beyond the coordinator's life.
    const LidWakeSetup* setup = setup_.get();
    inputs.hasInternalBattery = [setup] { return setup->readInternalBattery()(); };
    inputs.uptime = uptime_;
    inputs.sessionClockNow = continuousNow_;
    return inputs;
}

void LidWakeCoordinator::retry() {
    logger_.notice("Retry requested state=%{public}s pending=%{bool,public}d session=%{public}s",
                   toString(state()), cleanupPending(), textOf(activeID_ ? activeID_ : possibleID_));
    // Clearing this makes the next stop request show up in the log even if it equals the one that
    // failed before.
    unansweredStop_.reset();
    sleepReadingUnavailable_ = false;
    // While failedID_ names the wanted session, sync takes the path to endLease; clearing it lets
    // the next pass apply again. What is still owned or owed is not touched here, so an
    // outstanding cleanup is still carried out first.
    failedID_.reset();
    setExternalSettingChanged(false);
    setProblem(std::nullopt);
    resetAutoRecovery();
    requestSync();
}

// Gives back the full recovery budget. With the next allowed time at 0, the spacing test passes
// for a non-negative uptime, so the first attempt needs no wait.
void LidWakeCoordinator::resetAutoRecovery() {
    autoRecoveryAttempts_.clear();
    nextAutoRecoveryAt_ = 0;
    autoRecoveryPaused_ = false;
}

void LidWakeCoordinator::setPossibleID(std::optional<Uuid> id) {
    // Every renewal names the session already recorded; writing it again would rewrite and sync the
    // whole preferences file twice a minute for nothing. A removal always goes through: what was stored
    // may not have read back as a session at all.
    const bool unchanged = id && possibleID_ == id;
    possibleID_ = id;
    if (!defaults_ || unchanged)
        return;
    if (id)
        defaults_->set(platform::PropertyValue(id->toString()), kPossibleSessionKey);
    else
        defaults_->removeObject(kPossibleSessionKey);
}

// May be called repeatedly: once the activity has ended, further calls do nothing.
void LidWakeCoordinator::endActivity() {
    if (!activity_)
        return;
    activities_->endActivity(*activity_);
    activity_.reset();
}

// Drops every trace of a lease, in memory and in the stored preferences. Call it only once the
// restore is confirmed or nothing was owed, because afterwards no stop request would name the
// session.
void LidWakeCoordinator::forgetLease() {
    activeID_.reset();
    lastLease_.reset();
    setCleanupPending(false);
    setPossibleID(std::nullopt);
    endActivity();
    setProblem(std::nullopt);
    setState(State::idle);
}

// MARK: Drive loop

void LidWakeCoordinator::start() {
    observeChanges();
    // Both tasks get weak references, so neither keeps the coordinator alive while it waits.
    heartbeat_ = runtime::spawn(executor_, runHeartbeat(weak_from_this()));
    runtime::spawn(executor_, runRefresh(weak_from_this()));
}

void LidWakeCoordinator::observeChanges() {
    std::weak_ptr<LidWakeCoordinator> weak = weak_from_this();
    // The reads in the first closure decide what is watched. A new input to leaseInputs has to be
    // read here as well, or a change to it is noticed only at the next heartbeat. isBusy is
    // included because sync skips its pass while the setup works.
    observation_ = runtime::withObservationTracking(
        [this] {
            (void)session_->session();
            (void)session_->phase();
            (void)setup_->isRequested();
            (void)setup_->state();
            (void)setup_->isBusy();
            (void)preferences_->stopOnLowBattery();
            (void)preferences_->batteryThreshold();
            (void)preferences_->stopOnThermalPressure();
            (void)preferences_->deactivateOnBattery();
        },
        [weak] {
            // Called on a later turn of the executor, once per change: watch again, then look again.
            if (auto self = weak.lock()) {
                // Watching starts again before the sync is requested, so a change made during the
                // pass is reported too.
                self->observeChanges();
                self->requestSync();
            }
        });
    requestSync();
}

// Collapses any number of requests into one flag. While a worker exists it picks the flag up after
// its current pass, so two passes never overlap and the members they share need no further guard
// against each other.
void LidWakeCoordinator::requestSync() {
    needsSync_ = true;
    if (worker_)
        return;
    worker_ = runtime::spawn(executor_, runWorker(weak_from_this()));
}

runtime::Task<void> LidWakeCoordinator::runWorker(std::weak_ptr<LidWakeCoordinator> weak) {
    auto self = weak.lock();
    if (!self)
        co_return;
    // Declared after self and therefore destroyed before it, which means the coordinator still
    // exists when worker_ is cleared. It also runs when a pass throws; otherwise requestSync would
    // see a worker forever and start no other.
    WorkerReset reset(self->worker_);
    // Once quitting or updating has begun the worker finishes the pass it runs and starts no further
    // one: the exit preparation waits for this worker, and a worker that kept looping for every
    // heartbeat would keep it waiting for good. A later request starts a worker of its own.
    do {
        // Cleared before the pass, not after it, so a request that arrives while the pass is
        // suspended leads to another round.
        self->needsSync_ = false;
        co_await self->sync();
    } while (self->needsSync_ && !self->stopping_);
}

// Takes a strong reference only for short stretches and none across the sleep, so the coordinator
// can go away between two beats; the loop then ends at its next lock.
runtime::Task<void> LidWakeCoordinator::runHeartbeat(std::weak_ptr<LidWakeCoordinator> weak) {
    while (!runtime::isCancelled()) {
        try {
            co_await runtime::sleepFor(kHeartbeatSeconds);
        } catch (const runtime::CancellationError&) {
            co_return;
        }
        // Only the setup is carried out of the inner block. The coordinator's reference is
        // released before the refresh is awaited, which may take a while.
        std::shared_ptr<LidWakeSetup> setup;
        {
            auto self = weak.lock();
            if (!self)
                co_return;
            // Besides a service waiting for approval, one that runs while its daemon does not answer yet
            // is looked at again for as long as a session wants the protection: a daemon slow to listen
            // protects the session within a beat of its first answer.
            if (self->setup_->state() == LidWakeSetup::State::needsApproval ||
                (self->setup_->awaitsDaemon() && self->serviceFailsTheSession()))
                setup = self->setup_;
        }
        if (setup)
            co_await refreshSetup(setup);
        // Requested on every beat, even when nothing changed: this is what gets leases renewed,
        // the daemon's state checked and failed cleanups tried again.
        if (auto self = weak.lock())
            self->requestSync();
        else
            co_return;
    }
}

runtime::Task<void> LidWakeCoordinator::runRefresh(std::weak_ptr<LidWakeCoordinator> weak) {
    std::shared_ptr<LidWakeSetup> setup;
    if (auto self = weak.lock())
        setup = self->setup_;
    else
        co_return;
    // The sync after this first look follows even when the refresh failed, since refreshSetup
    // swallows all standard exceptions but cancellation.
    co_await refreshSetup(setup);
    if (auto self = weak.lock())
        self->requestSync();
}

runtime::Task<void> LidWakeCoordinator::refreshSetup(std::shared_ptr<LidWakeSetup> setup) {
    try {
        co_await setup->runOperation(setup->refreshOperation());
    } catch (const runtime::CancellationError&) {
        // Cancellation has to reach the calling task, so that it ends instead of carrying on as
        // after an ordinary failure.
        throw;
    } catch (const std::exception&) {
        // The setup records its own failures; the coordinator goes on as the setup's state says.
    }
}

// MARK: Stop requests and outside changes

runtime::Task<void> LidWakeCoordinator::requestStop(std::string context) {
    // The confirmed lease comes first. possibleID_ covers an apply whose outcome never became
    // known, and with neither the request asks only for an owed restore.
    const std::optional<Uuid> named = activeID_ ? activeID_ : possibleID_;
    const bool activeSession = session_->phase() == AwakePhase::active;
    // A key for the log line: context, session and three flags. For example, no session with the
    // protection requested, an inactive session and no exit under way gives
    // "inactiveOrFailedSession none 100". A repeat of the same unanswered request is sent again
    // but not logged again.
    const std::string request = context + " " + textOf(named) + " " + std::to_string(setup_->isRequested()) +
                                std::to_string(activeSession) + std::to_string(stopping_);
    if (unansweredStop_ != request) {
        logger_.notice(
            "Stop request context=%{public}s session=%{public}s requested=%{bool,public}d "
            "activeSession=%{bool,public}d stopping=%{bool,public}d",
            context, textOf(named), setup_->isRequested(), activeSession, stopping_);
    }
    // The failure is taken as a value because the language forbids co_await inside a catch
    // handler; callers use the same helper and then await further steps.
    const std::exception_ptr error = co_await runtime::failureOf(client_->stopLease(named));
    if (error) {
        unansweredStop_ = request;
        // Passed on so that the caller decides what a failed stop means; this method changes
        // neither the state nor the recorded session.
        std::rethrow_exception(error);
    }
    unansweredStop_.reset();
}

void LidWakeCoordinator::handleExternalSettingChange(Uuid id) {
    // Marks the session as failed first. If an attempt is granted the mark is removed and the
    // running pass applies again; if not, mark and flag stay together, which is the combination
    // sync looks for when it tries recovery on later passes.
    failedID_ = id;
    setExternalSettingChanged(true);
    if (scheduleAutoRecovery()) {
        failedID_.reset();
        setState(State::enabling);
        setProblem(statusText(LidWakeStatusKind::reEnabling));
        return;
    }
    setState(State::failed);
    setProblem(statusText(autoRecoveryPaused_ ? LidWakeStatusKind::pausedAfterRepeatedChanges
                                              : LidWakeStatusKind::changedByAnotherApp));
}

// Answers whether a recovery may start now, and a true answer spends an attempt, so it belongs
// last in a condition. Once paused, it stays paused until resetAutoRecovery, even when the old
// attempts have left the window.
bool LidWakeCoordinator::scheduleAutoRecovery() {
    if (autoRecoveryPaused_)
        return false;
    const double now = uptime_();
    // An attempt made at uptime 100 counts until just before 100 + kRecoveryWindowSeconds and is
    // dropped exactly at that time.
    std::erase_if(autoRecoveryAttempts_, [now](double at) { return now - at >= kRecoveryWindowSeconds; });
    if (autoRecoveryAttempts_.size() >= kRecoveryAttempts) {
        autoRecoveryPaused_ = true;
        logger_.notice("Automatic lid recovery paused after repeated setting changes");
        return false;
    }
    // Too early is only a refusal for now: nothing is recorded, and a later pass can ask again.
    if (now < nextAutoRecoveryAt_)
        return false;
    autoRecoveryAttempts_.push_back(now);
    nextAutoRecoveryAt_ = now + kRecoverySpacingSeconds;
    logger_.notice("Scheduling automatic lid recovery attempt %{public}ld/%{public}ld",
                   static_cast<long>(autoRecoveryAttempts_.size()), static_cast<long>(kRecoveryAttempts));
    return true;
}

// MARK: The client's calls

runtime::Task<bool> LidWakeCoordinator::restoredWithoutDaemon() {
    // A change the daemon was asked for may still come: what the machine shows now proves nothing yet.
    if (!readNothingToRestore_ || continuousNow_() < changesSettled_)
        co_return false;
    // From here on the machine itself is asked, and only a reading that succeeds can stand in for
    // the daemon's confirmation.
    bool nothingToRestore = false;
    try {
        nothingToRestore = co_await readNothingToRestore_();
    } catch (...) {
        // Unreadable counts as still changed: the daemon's word is the only one left.
        co_return false;
    }
    // When nothing is owned the reading is simply the answer; there are no records to clear and
    // nothing to log.
    if (!nothingToRestore || !ownsSomething())
        co_return nothingToRestore;
    logger_.notice(
        "Lid helper did not confirm the restore for session=%{public}s, but nothing is left to restore; the "
        "lease counts as ended",
        textOf(activeID_ ? activeID_ : possibleID_));
    // Clears the same records as forgetLease but leaves state and problem alone, because each
    // caller shows its own outcome.
    activeID_.reset();
    lastLease_.reset();
    setCleanupPending(false);
    setPossibleID(std::nullopt);
    endActivity();
    unansweredStop_.reset();
    // Lets the setup look at the service again after the unanswered request. While quitting or
    // managing the service such a refresh would run into that work, so it is left out.
    if (!stopping_ && !managingService_)
        runtime::spawn(executor_, runRefresh(weak_from_this()));
    co_return true;
}

// Folds every failure into an empty result, which callers must keep apart from an answer with
// empty texts: the first means nothing is known, the second that the daemon holds nothing.
runtime::Task<std::optional<LidRemoteStatus>> LidWakeCoordinator::readStatus() {
    try {
        LidRemoteStatus status = co_await client_->status();
        co_return status;
    } catch (...) {
        co_return std::nullopt;
    }
}

// MARK: The pass

runtime::Task<void> LidWakeCoordinator::sync() {
    // Entry guards.
    if (managingService_ || setup_->isBusy())
        co_return;

    // No session runs: nothing to keep the process unthrottled for.
    if (session_->phase() != AwakePhase::active)
        endActivity();

    // The recovery budget and the sleep-reading flag belong to one session.
    if (const auto wanted = desiredLease(); !wanted) {
        // A lease also stops being wanted when the service is no longer ready, so that too starts
        // a new budget.
        sleepReadingUnavailable_ = false;
        resetAutoRecovery();
        autoRecoverySessionID_.reset();
    } else if (wanted->sessionID != autoRecoverySessionID_) {
        // Another session starts with a full budget, whatever the session before it used up.
        sleepReadingUnavailable_ = false;
        resetAutoRecovery();
        autoRecoverySessionID_ = wanted->sessionID;
    }

    // Runs before anything else is asked of the daemon, because a lease left from an earlier run
    // must be settled before a new one is applied. Until it succeeds, each pass with a ready
    // service starts here again.
    if (!reconciled_ && serviceReady()) {
        const bool reconciledNow = co_await reconcile();
        if (!reconciledNow)
            co_return;
    }
    // May clear activeID_ and set failedID_, which is why the wanted lease is worked out again
    // below instead of being carried through the pass.
    const bool leaseChecked = co_await checkLease();
    if (!leaseChecked)
        co_return;
    const bool readingChecked = co_await checkSleepReading();
    if (!readingChecked)
        co_return;

    // Automatic recovery after another program changed the sleep setting.
    if (const auto wanted = desiredLease();
        wanted && failedID_ == wanted->sessionID && externalSettingChanged() && scheduleAutoRecovery()) {
        // Reached only when the change came from outside and the budget granted an attempt. With
        // failedID_ cleared, the choice below goes on to apply instead of ending the lease.
        failedID_.reset();
        setState(State::enabling);
        setProblem(statusText(LidWakeStatusKind::reEnabling));
    }

    // Taken after the awaited checks, so it reflects what the session and the preferences say now.
    const std::optional<LidLease> chosen = desiredLease();
    // Both cases mean that nothing may be held: no lease is wanted, or the wanted session has
    // already failed.
    if (!chosen || failedID_ == chosen->sessionID) {
        co_await endLease();
        co_return;
    }

    // A restore still owed, or another session's lease: stopped before the new lease.
    if (cleanupPending() || (activeID_ && *activeID_ != chosen->sessionID)) {
        // The old lease or owed restore has to be settled first; applying on top of it would lose
        // track of what is to be undone.
        const std::exception_ptr error = co_await runtime::failureOf(requestStop("replaceOrCleanupLease"));
        if (error) {
            // The recorded sessions are kept, so the next pass sees the pending cleanup and sends
            // the stop again.
            setCleanupPending(true);
            setState(State::failed);
            setProblem(restoreFailedText());
            logger_.error("Pre-apply cleanup failed: %{public}s", errorText(error));
            co_return;
        }
        // The recorded possibleID_ needs no clearing here, because applyLease overwrites it with
        // the chosen session before it asks the daemon.
        activeID_.reset();
        lastLease_.reset();
        setCleanupPending(false);
    }

    // An unchanged lease younger than the renewal interval is left alone.
    if (activeID_ == chosen->sessionID && lastLease_ == chosen &&
        continuousNow_() - lastRenewal_ < kRenewalSeconds)
        co_return;

    // Reached for a first lease, for changed terms and for a due renewal. A lease confirmed at 100
    // is renewed from 100 + kRenewalSeconds on, while a changed preference makes the lease differ
    // from lastLease_ and goes out at once.
    co_await applyLease(*chosen);
}

// Leaves reconciled_ false, so the next pass tries again. If the machine shows nothing left to
// restore, only the unconfirmed state is reported and no cleanup is owed.
runtime::Task<void> LidWakeCoordinator::reconcileFailed() {
    const bool restored = co_await restoredWithoutDaemon();
    setCleanupPending(!restored);
    setState(State::failed);
    setProblem(restored ? statusText(LidWakeStatusKind::unconfirmed) : restoreFailedText());
}

// Settles what an earlier run may have left with the daemon. False ends the pass, true lets it go
// on to apply.
runtime::Task<bool> LidWakeCoordinator::reconcile() {
    const std::optional<LidRemoteStatus> status = co_await readStatus();
    if (!status) {
        co_await reconcileFailed();
        co_return false;
    }
    if (possibleID_ && status->activeID == possibleID_->toString()) {
        // The daemon still holds the lease of the session this application recorded before.
        const std::exception_ptr error = co_await runtime::failureOf(client_->stopLease(possibleID_));
        if (error) {
            co_await reconcileFailed();
            co_return false;
        }
        setPossibleID(std::nullopt);
    } else if (!status->activeID.empty()) {
        // A lease this application never recorded: not ours to end.
        setState(State::failed);
        setProblem(statusText(LidWakeStatusKind::stopped));
        // Since reconciled_ stays false, later passes stop here too for as long as the daemon
        // reports that lease, and none is applied over it.
        co_return false;
    }
    if (status->cleanupPending) {
        // Names the recorded session if there still is one; if it was just stopped above or never
        // existed, the request has no session and asks only for the restore.
        const std::exception_ptr error = co_await runtime::failureOf(client_->stopLease(possibleID_));
        if (error) {
            co_await reconcileFailed();
            co_return false;
        }
    }
    // Only now is the stored session dropped: after an earlier failure it must survive, so that
    // the next attempt or the next run can still name it.
    setPossibleID(std::nullopt);
    reconciled_ = true;
    co_return true;
}

runtime::Task<bool> LidWakeCoordinator::checkLease() {
    if (!activeID_ || !desiredLease())
        co_return true;
    // A copy, because activeID_ is cleared below while the identifier is still needed for the log
    // and the reaction.
    const Uuid local = *activeID_;
    const std::optional<LidRemoteStatus> status = co_await readStatus();
    if (!status) {
        // If the restore is proven, the records are already cleared by this call. Otherwise
        // activeID_ stays and the cleanup is marked as pending, so once the daemon answers again
        // sync stops the old lease before it applies a new one.
        const bool restored = co_await restoredWithoutDaemon();
        setState(State::failed);
        if (!restored)
            setCleanupPending(true);
        setProblem(statusText(LidWakeStatusKind::unconfirmed));
        co_return false;
    }
    // Both tests must hold for the lease to count as intact: the daemon names it as active and
    // does not name it as the one it ended last.
    const std::string localText = local.toString();
    if (status->stoppedID != localText && status->activeID == localText)
        co_return true;

    logger_.notice(
        "Remote lease changed local=%{public}s active=%{public}s stopped=%{public}s reason=%{public}s "
        "pending=%{bool,public}d",
        localText, status->activeID, status->stoppedID, status->reason, status->cleanupPending);
    endActivity();
    // lastLease_ is kept here, so if the same session is applied again it carries the same
    // continuous deadline and gains no extra time.
    activeID_.reset();
    // With a restore still owed possibleID_ stays recorded, and the stop that follows can name the
    // session.
    setCleanupPending(status->cleanupPending);
    if (!cleanupPending())
        setPossibleID(std::nullopt);
    reactToStopReason(local, *status);
    co_return true;
}

// Sorts the daemon's report from the most specific case to the least. What it leaves in failedID_
// decides how the running pass continues: set to the wanted session it leads to endLease, cleared
// it leads to a new apply.
void LidWakeCoordinator::reactToStopReason(const Uuid& local, const LidRemoteStatus& status) {
    const std::string localText = local.toString();
    const bool stoppedLocal = status.stoppedID == localText;
    const bool daemonIdle = status.activeID.empty();

    if (const auto reason = sessionStopReason(status.reason); reason && stoppedLocal) {
        // The report may concern a session that has been replaced in the meantime. The current one
        // must not be stopped for that, so control then falls through to the cases below.
        const auto& current = session_->session();
        if (current && current->id == local) {
            session_->stop(*reason);
            return;
        }
    }
    if (status.reason == LidReasonCode::settingChanged && stoppedLocal && daemonIdle) {
        handleExternalSettingChange(local);
        return;
    }
    if (status.reason == LidReasonCode::sleepSettingUnavailable && stoppedLocal && daemonIdle) {
        failedID_ = local;
        sleepReadingUnavailable_ = true;
        // With the flag off, the recovery step in sync does not apply; checkSleepReading handles
        // this case and first asks the daemon for its state.
        setExternalSettingChanged(false);
        // The first retry is put off as well. At uptime 500 with no earlier time set, max(0, 500 +
        // kRecoverySpacingSeconds) takes the second value; a later time already set is not
        // shortened.
        nextAutoRecoveryAt_ = std::max(nextAutoRecoveryAt_, uptime_() + kRecoverySpacingSeconds);
        setState(State::failed);
        setProblem(statusText(LidWakeStatusKind::sleepSettingUnreadable));
        return;
    }
    // Includes a daemon that now holds some other lease, whatever reason it gives. The session
    // stays failed and no automatic recovery follows.
    if (status.reason == LidReasonCode::readingUnavailable || !daemonIdle) {
        failedID_ = local;
        setExternalSettingChanged(false);
        setState(State::failed);
        setProblem(statusText(LidWakeStatusKind::stopped));
        return;
    }
    // The daemon is idle and gave no reason to hold back, so the same pass may apply a fresh
    // lease.
    failedID_.reset();
    setExternalSettingChanged(false);
    setProblem(std::nullopt);
}

// After an unreadable sleep setting, waits until the daemon holds no lease and owes no restore
// before a retry. False ends the pass; the heartbeat brings the next look.
runtime::Task<bool> LidWakeCoordinator::checkSleepReading() {
    if (!sleepReadingUnavailable_ || !desiredLease())
        co_return true;
    const std::optional<LidRemoteStatus> status = co_await readStatus();
    if (!status)
        co_return false;
    setCleanupPending(status->cleanupPending);
    if (cleanupPending() || !status->activeID.empty())
        co_return false;
    setPossibleID(std::nullopt);
    // Without a granted attempt failedID_ stays and the pass ends in endLease.
    // sleepReadingUnavailable_ is not cleared here, so if the new apply fails too, applyLease can
    // still show the unreadable setting as the problem.
    if (failedID_ && scheduleAutoRecovery())
        failedID_.reset();
    co_return true;
}

// Handles both "no lease wanted" and "this session failed". Afterwards the wanted lease decides
// whether a failure stays visible or the coordinator goes back to its resting state.
runtime::Task<void> LidWakeCoordinator::endLease() {
    if (!ownsSomething()) {
        const bool wanted = desiredLease().has_value();
        if (wanted) {
            // The failed session: nothing to end, and nothing applied for it.
            setState(State::failed);
            if (!problem())
                setProblem(statusText(LidWakeStatusKind::startFailed));
        } else {
            endActivity();
            setExternalSettingChanged(false);
            showWithoutLease();
            resetAutoRecovery();
            if (!cleanupPending())
                failedID_.reset();
        }
        co_return;
    }

    setState(State::cleaning);
    const std::exception_ptr error = co_await runtime::failureOf(requestStop("inactiveOrFailedSession"));
    bool restored = false;
    if (error)
        restored = co_await restoredWithoutDaemon();
    // Neither the daemon nor the machine confirmed the restore. The session identifiers are kept,
    // so each later pass tries the stop again.
    if (error && !restored) {
        setState(State::failed);
        setCleanupPending(true);
        setProblem(restoreFailedText());
        co_return;
    }
    activeID_.reset();
    lastLease_.reset();
    setCleanupPending(false);
    setPossibleID(std::nullopt);
    endActivity();
    // Asked again because the session or the preferences may have changed while the daemon
    // answered.
    const bool wanted = desiredLease().has_value();
    if (wanted && failedID_) {
        setState(State::failed);
        // A change by another program already has its own text, which the general one must not
        // replace.
        if (!externalSettingChanged())
            setProblem(statusText(LidWakeStatusKind::startFailed));
    } else {
        setExternalSettingChanged(false);
        showWithoutLease();
        resetAutoRecovery();
    }
    if (!wanted)
        failedID_.reset();
}

// Takes the lease by value, so the coroutine's frame owns it across the suspensions. Used for
// first leases, changed terms and renewals alike.
runtime::Task<void> LidWakeCoordinator::applyLease(LidLease chosen) {
    // A renewal keeps the active state, so it does not show as a new start each time.
    setState(activeID_ ? State::active : State::enabling);
    // One activity spans all renewals; a second begin would lose the handle of the first, which
    // then could not be ended.
    if (!activity_) {
        activity_ = activities_->beginActivity(
            platform::ProcessActivities::kUserInitiatedAllowingIdleSystemSleep, std::string(kActivityReason));
    }
    // Persisted before the daemon is asked: a crash while it answers leaves the session recorded.
    setPossibleID(chosen.sessionID);
    logger_.notice("Apply/renew session=%{public}s replacing=%{public}s", chosen.sessionID.toString(),
                   textOf(activeID_));
    const std::exception_ptr error = co_await runtime::failureOf(client_->apply(chosen));
    if (!error) {
        // The lease counts as held only after the daemon's answer; until then possibleID_ alone
        // names it.
        activeID_ = chosen.sessionID;
        lastLease_ = chosen;
        lastRenewal_ = continuousNow_();
        setCleanupPending(false);
        setExternalSettingChanged(false);
        sleepReadingUnavailable_ = false;
        setProblem(std::nullopt);
        setState(State::active);
        // The session may have ended or been replaced while the daemon answered. The worker then
        // runs another pass at once instead of waiting for the next beat.
        const auto wanted = desiredLease();
        if (!wanted || wanted->sessionID != chosen.sessionID)
            needsSync_ = true;
        co_return;
    }

    // Keeps later passes from applying this session again on every beat; the mark is cleared by
    // retry, by a granted recovery or once the session is no longer wanted.
    failedID_ = chosen.sessionID;
    activeID_.reset();
    lastLease_.reset();
    setExternalSettingChanged(false);
    // The daemon may still be carrying out the request that failed here. If lateChangeSeconds_
    // were 5, a failure at 200 would make machine readings count as proof only from 205 on.
    changesSettled_ = continuousNow_() + lateChangeSeconds_;
    logger_.error("Apply failed: %{public}s", errorText(error));
    setProblem(
        isClientError(error, LidReasonCode::externalOwner)
            ? localized(
                  "Another tool has already disabled system sleep. Zavrino will not change that setting.")
            : statusText(LidWakeStatusKind::startFailed));
    // Replaces the text chosen above, because this apply was a retry after the unreadable setting
    // and that is still the cause to show.
    if (sleepReadingUnavailable_)
        setProblem(statusText(LidWakeStatusKind::sleepSettingUnreadable));

    // A failed apply does not prove that the daemon did nothing: after a timeout it may have taken
    // the lease. The stop therefore always follows, and it names the session directly because
    // activeID_ is already cleared.
    const std::exception_ptr stopError = co_await runtime::failureOf(client_->stopLease(chosen.sessionID));
    bool restored = false;
    if (stopError)
        restored = co_await restoredWithoutDaemon();
    if (stopError && !restored) {
        // possibleID_ stays stored, so the cleanup can still name the session in the next pass or
        // after a restart.
        setCleanupPending(true);
        setState(State::failed);
        co_return;
    }
    setCleanupPending(false);
    setPossibleID(std::nullopt);
    endActivity();
    setState(State::failed);
    if (isClientError(error, LidReasonCode::leaseExpired) && !cleanupPending()) {
        // The daemon ended the lease as too late a renewal: a fresh lease goes out at once.
        failedID_.reset();
        needsSync_ = true;
    }
}

// MARK: Exit, update and service removal

runtime::Task<void> LidWakeCoordinator::waitForWorker() {
    // Works on a copy of the handle, since WorkerReset empties worker_ when the worker ends, in
    // the middle of this wait. With no worker running it returns at once.
    const runtime::TaskHandle worker = worker_;
    if (worker)
        co_await worker;
}

// Answers whether nothing is left to undo. The flag goes up before the wait, because it is what
// ends the worker's loop and what makes desiredLease answer none.
runtime::Task<bool> LidWakeCoordinator::prepareToExit() {
    stopping_ = true;
    co_await waitForWorker();
    if (!ownsSomething())
        co_return true;
    setState(State::cleaning);
    const std::exception_ptr error = co_await runtime::failureOf(requestStop("prepareToExit"));
    bool restored = false;
    if (error)
        restored = co_await restoredWithoutDaemon();
    if (!error || restored) {
        forgetLease();
        co_return true;
    }
    // On failure the records stay as they are, so a repeated call finds the lease still owned and
    // tries the stop again.
    setCleanupPending(true);
    setState(State::failed);
    setProblem(restoreFailedText());
    co_return false;
}

runtime::Task<LidWakeSetup::RemovalPreparation> LidWakeCoordinator::prepareForRemoval(
    bool allowsIndependentUpgrade) {
    using Preparation = LidWakeSetup::RemovalPreparation;
    // From now on sync returns at its entry guard, so no new pass can touch the daemon while the
    // service is managed; the wait lets a running one finish.
    managingService_ = true;
    co_await waitForWorker();

    // A service that is not registered or not approved is not asked. Without an owned lease or a
    // known conflict there is nothing to settle.
    const auto registration = setup_->service().status();
    if ((registration == platform::ServiceStatus::notRegistered ||
         registration == platform::ServiceStatus::requiresApproval) &&
        !ownsSomething() && !managementConflict_)
        co_return Preparation::ready();

    // Failures are carried out of the handlers in this variable, because removalFailed has to be
    // awaited and co_await is not allowed in a catch block.
    std::exception_ptr failure;
    std::optional<LidRemoteStatus> status;
    try {
        LidRemoteStatus read = co_await client_->status();
        status = read;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Preparation answer = co_await removalFailed(failure, allowsIndependentUpgrade);
        co_return answer;
    }

    const std::optional<Uuid> own = activeID_ ? activeID_ : possibleID_;
    // With no session of our own, every active lease counts as foreign; with one, only a lease
    // under a different identifier does. An empty activeID is never a conflict.
    const auto ownedElsewhere = [&own](const LidRemoteStatus& reported) {
        return !reported.activeID.empty() && (!own || own->toString() != reported.activeID);
    };
    if (ownedElsewhere(*status)) {
        managementConflict_ = true;
        setState(State::failed);
        setProblem(statusText(LidWakeStatusKind::ownedByAnotherInstance));
        // The problem was set on the line above, so dereferencing it here is valid.
        co_return Preparation::blocked(*problem());
    }
    managementConflict_ = false;
    if (!own && !cleanupPending() && !status->cleanupPending) {
        forgetLease();
        co_return Preparation::ready();
    }

    // Marked as owed before the request goes out, so a failure leaves the cleanup visible;
    // forgetLease takes the mark back after success.
    setCleanupPending(true);
    try {
        co_await client_->stopLease(own);
        // The stop's return is not taken as the last word: the service counts as ready only when a
        // fresh status shows neither a lease nor an owed restore.
        LidRemoteStatus read = co_await client_->status();
        status = read;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Preparation answer = co_await removalFailed(failure, allowsIndependentUpgrade);
        co_return answer;
    }
    if (status->activeID.empty() && !status->cleanupPending) {
        forgetLease();
        co_return Preparation::ready();
    }
    // The lease was not ours to begin with or another one appeared during the stop; otherwise it
    // is our own restore that did not finish.
    if (ownedElsewhere(*status)) {
        managementConflict_ = true;
        setProblem(statusText(LidWakeStatusKind::ownedByAnotherInstance));
    } else {
        setProblem(restoreFailedText());
    }
    setState(State::failed);
    co_return Preparation::blocked(*problem());
}

// Chooses the answer when the daemon could not be asked: blocked while something may still need
// undoing, unknown when nothing is owned, and ready only after the independent checks.
runtime::Task<LidWakeSetup::RemovalPreparation> LidWakeCoordinator::removalFailed(
    std::exception_ptr error, bool allowsIndependentUpgrade) {
    using Preparation = LidWakeSetup::RemovalPreparation;
    logger_.error("Service preparation failed: %{public}s", errorText(error));
    if (managementConflict_)
        co_return Preparation::blocked(statusText(LidWakeStatusKind::ownedByAnotherInstance));
    const std::string unreachable = localized("The background service could not be reached.");
    if (ownsSomething())
        co_await restoredWithoutDaemon();
    // Asked again rather than in an else branch, because restoredWithoutDaemon clears the records
    // when the machine shows nothing left to restore.
    if (!ownsSomething()) {
        if (allowsIndependentUpgrade) {
            const bool preflight = co_await independentUpgradePreflight();
            if (preflight) {
                logger_.notice(
                    "Automatic helper upgrade prepared from independent idle checks; authenticated status "
                    "was unavailable");
                co_return Preparation::ready();
            }
        }
        co_return Preparation::remoteUnknown(unreachable);
    }
    if (manualCleanupVerified_) {
        // An unreadable setting counts as still disabled.
        const SleepReading reading = co_await readSleepSetting();
        // A reading holds either an error or a value, so the value may be dereferenced once the
        // error is ruled out. The setting is read again here because it may have changed since the
        // manual check.
        if (!reading.error && !*reading.disabled)
            co_return Preparation::remoteUnknown(unreachable);
    }
    setCleanupPending(true);
    setState(State::failed);
    setProblem(restoreFailedText());
    co_return Preparation::blocked(*problem());
}

// Needs an enabled service and no sign of a lease, conflict or owed restore. It is a separate
// method because the preflight asks it both before and after its suspension.
bool LidWakeCoordinator::preflightConditionsHold() const {
    return setup_->isRequested() && setup_->service().status() == platform::ServiceStatus::enabled &&
           !managementConflict_ && !activeID_ && !possibleID_ && !cleanupPending();
}

// Returns the failure as data, so that callers can log it or await further steps; exactly one of
// the two members is set.
runtime::Task<LidWakeCoordinator::SleepReading> LidWakeCoordinator::readSleepSetting() {
    SleepReading reading;
    try {
        const bool disabled = co_await readSleepDisabled_();
        reading.disabled = disabled;
    } catch (...) {
        reading.error = std::current_exception();
    }
    co_return reading;
}

// A failed look-up counts as another instance running, which makes the preflight refuse.
bool LidWakeCoordinator::noOtherInstanceForPreflight() const {
    try {
        return !hasOtherAppInstances_();
    } catch (...) {
        logPreflightFailure(std::current_exception());
        return false;
    }
}

void LidWakeCoordinator::logPreflightFailure(const std::exception_ptr& error) const {
    logger_.error("Independent helper upgrade preflight failed: %{public}s", errorText(error));
}

// Stands in for the daemon's own word, so every doubt gives false: a condition not met, another
// instance, or an unreadable or disabled sleep setting.
runtime::Task<bool> LidWakeCoordinator::independentUpgradePreflight() {
    if (!preflightConditionsHold() || !noOtherInstanceForPreflight())
        co_return false;
    const SleepReading reading = co_await readSleepSetting();
    if (reading.error) {
        logPreflightFailure(reading.error);
        co_return false;
    }
    // Other instances are looked for a second time, since one may have started while the setting
    // was being read.
    if (*reading.disabled || !noOtherInstanceForPreflight())
        co_return false;
    // Re-read: the protection, the service or the lease may have changed while the setting was read.
    co_return preflightConditionsHold();
}

bool LidWakeCoordinator::needsManualCleanup() const {
    const auto& issue = setup_->issue();
    // A cleanup issue alone is not enough; something must still be recorded as owned by this
    // coordinator.
    return issue && issue->kind == SetupIssueKind::cleanup && ownsSomething();
}

// Records only that the sleep setting was read as not disabled. The owned session stays recorded;
// removalFailed uses the flag and takes its own reading before it relies on it.
runtime::Task<bool> LidWakeCoordinator::verifyManualCleanup() {
    if (managementConflict_)
        co_return false;
    const SleepReading reading = co_await readSleepSetting();
    if (reading.error) {
        logger_.error("Manual cleanup read failed: %{public}s", errorText(reading.error));
        co_return false;
    }
    if (*reading.disabled)
        co_return false;
    manualCleanupVerified_ = true;
    co_return true;
}

}  // namespace zavrino
