/*
 * Keeps the registration of a helper daemon with the system's service manager in step with what
 * the user asked for, and turns what it finds into a state, an issue and a recovery action. Work
 * enters through `runOperation`, which runs one operation at a time; its body ends up reconciling,
 * refreshing, reinstalling or removing. Multi-step work writes its phase to the registration
 * record before the step it names, so that a later run can resume it. Coroutines remember
 * `generation_` before they wait and give up when it has changed. A failure stored in the record
 * stops further checks until `clearIssue` removes it.
 */
#include "app/setup/LidWakeSetup.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "foundation/PlatformError.hpp"
#include "platform/PresentAsPlatformError.hpp"
#include "runtime/Cancellation.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/FailureOf.hpp"
#include "runtime/Sleep.hpp"

namespace zavrino {

namespace {

using Kind = LidHelperConnectionError::Kind;
using Pending = HelperRegistrationStore::Pending;

/// Register attempts of one registration, and the service manager's error that is worth another.
constexpr int kRegisterAttempts = 3;
// Compared together with the service management error domain in `registerWithRetries`; a refusal
// with another domain or code is recorded at once, without a further attempt.
constexpr std::int64_t kRetriedRegisterCode = 1;
/// The pause between unregistering and registering again during a reinstall.
constexpr double kReinstallPauseSeconds = 0.5;
/// Health checks after a registration: at most this many, this far apart, while less time has passed.
constexpr int kVerifyAttempts = 3;
constexpr double kVerifyPauseSeconds = 1;
// Tested after a failed check and before the next pause, so a check that began inside the window
// may end past it.
constexpr double kVerifyWindowSeconds = 12;
/// Unreachable or slow health checks of the status refresh from which a repair is offered.
constexpr int kTransientFailuresBeforeReinstall = 2;
/// A service the service manager reads as running whose daemon cannot be reached yet (it listens a moment
/// after its start, or on a busy machine many seconds later): the daemon is asked again this far apart,
/// while less time than this has passed since the wait began; after that each refresh asks once. The
/// log line of the wait says "every second".
constexpr double kStartingDaemonPauseSeconds = 1;
// With checks that fail at once, the daemon is asked at 0, 1, 2 and so on up to 8 seconds, which
// makes nine checks; slower checks leave room for fewer.
constexpr double kStartingDaemonWindowSeconds = 8;

// The detail shown when the record holds an operation whose target stamp differs from this
// installation's; such an operation is not resumed.
constexpr std::string_view kForeignPendingDetail =
    "An unfinished operation belongs to a different installation.";
// The fallback of `recordUnwritableStore` for a store that cannot be written and has no failure of
// its own to show.
constexpr std::string_view kUnsavedRecordDetail = "The helper registration record could not be saved.";

// Used for the pauses when the dependencies bring no `wait`; a caller that supplies one decides
// how long a pause really takes.
runtime::Task<void> sleepFor(double seconds) {
    co_await runtime::sleepFor(seconds);
}

// Used when the dependencies bring no `waitForSlowUnregister`. Its end means that the
// unregistration counts as slow, unless the watcher was cancelled before.
runtime::Task<void> sleepUntilUnregisterIsSlow() {
    co_await runtime::sleepFor(LidWakeSetup::kSlowUnregisterSeconds);
}

/// The error an exception pointer holds, as a `std::exception` (a foreign one as a generic error).
template <class Use>
void withError(const std::exception_ptr& error, Use use) {
    // Rethrowing is how the object behind the pointer is reached. The pointer must not be null,
    // since rethrowing a null one is undefined. `use` runs inside the handler, so the reference it
    // gets is good only during the call and it must copy what it wants to keep.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        use(caught);
    } catch (...) {
        use(std::runtime_error("unknown error"));
    }
}

// The result is copied out of the handler before the exception object can go away. As with
// `withError`, a null pointer is not allowed, so callers test for success first.
std::optional<LidHelperConnectionError> classify(const std::exception_ptr& error) {
    std::optional<LidHelperConnectionError> classified;
    withError(error,
              [&](const std::exception& caught) { classified = LidHelperConnectionError::classify(caught); });
    return classified;
}

// The two kinds that time alone may mend. They are counted in `transientFailures_` by the status
// refresh and are worth another check after a registration.
bool isTransient(const std::optional<LidHelperConnectionError>& classified) {
    return classified && (classified->kind() == Kind::unavailable || classified->kind() == Kind::timedOut);
}

// Narrower than `isTransient`: a check that timed out has already waited, so `checkRunningService`
// returns it instead of asking again every second.
bool isUnreachable(const std::optional<LidHelperConnectionError>& classified) {
    return classified && classified->kind() == Kind::unavailable;
}

/// The issue kind a classified health-check error stands for.
SetupIssueKind issueKindFor(const std::optional<LidHelperConnectionError>& classified) {
    if (!classified)
        return SetupIssueKind::unknown;
    switch (classified->kind()) {
        case Kind::unavailable:
            return SetupIssueKind::unavailable;
        case Kind::timedOut:
            return SetupIssueKind::timedOut;
        case Kind::incompatible:
            return SetupIssueKind::incompatible;
        case Kind::signatureRejected:
            return SetupIssueKind::signatureRejected;
        case Kind::identityUnavailable:
            return SetupIssueKind::identityUnavailable;
        // Both become `invalidInstallation`, the kind for which a stored failure offers no
        // recovery action, in line with `recoveryFor`.
        case Kind::invalidIdentity:
        case Kind::invalidInstallation:
            return SetupIssueKind::invalidInstallation;
    }
    // Reached only by a value outside the named enumerators. The switch has no default, which lets
    // a compiler warn when a new kind is added and not handled here.
    return SetupIssueKind::unknown;
}

/// Whether a failed health check may start the automatic re-registration: always for a daemon of
/// another build or signature, never for a wrong identity or installation, otherwise only when the
/// application changed since the service was last confirmed healthy.
bool failureAllowsAutomaticRepair(const std::optional<LidHelperConnectionError>& classified,
                                  bool stampsDiffer) {
    // An error of no known kind is treated like an unreachable daemon: it alone does not justify a
    // registration, but a changed application does.
    if (!classified)
        return stampsDiffer;
    switch (classified->kind()) {
        case Kind::incompatible:
        case Kind::signatureRejected:
        case Kind::identityUnavailable:
            return true;
        case Kind::invalidIdentity:
        case Kind::invalidInstallation:
            return false;
        case Kind::unavailable:
        case Kind::timedOut:
            return stampsDiffer;
    }
    return false;
}

/// Elapsed seconds in their shortest exact text: "0.5 seconds", "12 seconds".
std::string durationText(double seconds) {
    // The shortest form of a double needs at most 24 characters, so the buffer is large enough.
    // `to_chars` writes no terminator; the text's length comes from the returned end pointer.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    return std::string(buffer, result.ptr) + " seconds";
}

/// Clears a flag when the scope ends, on every path out of it.
class ClearOnExit {
  public:
    explicit ClearOnExit(std::function<void()> clear) : clear_(std::move(clear)) {}
    // A destructor is noexcept by default, so a `clear` that throws, or an empty function, would
    // end the program.
    ~ClearOnExit() { clear_(); }
    // A copy would run `clear` a second time, at the end of its own scope.
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;

  private:
    std::function<void()> clear_;
};

}  // namespace

// The object must be owned by a `shared_ptr` from the start, because the operations take
// `weak_from_this()` and the waiting methods `shared_from_this()`.
std::shared_ptr<LidWakeSetup> LidWakeSetup::create(Dependencies dependencies) {
    return std::make_shared<LidWakeSetup>(Token{}, std::move(dependencies));
}

// Members are initialised in the order of their declaration in the class, not of this list:
// `defaults_`, `installationStamp_` and `executor_` have to be declared before `store_` and the
// values built from them. The stamp is brought into its stored form here, so that comparing it
// with a stamp from the record compares like with like.
LidWakeSetup::LidWakeSetup(Token, Dependencies dependencies)
    : service_(std::move(dependencies.service)),
      defaults_(*dependencies.defaults),
      installationStamp_(HelperRegistrationStore::storedForm(dependencies.installationStamp)),
      executor_(*dependencies.executor),
      continuousNow_(std::move(dependencies.continuousNow)),
      readInternalBattery_(std::move(dependencies.readInternalBattery)),
      wait_(dependencies.wait ? std::move(dependencies.wait) : Wait(sleepFor)),
      waitForSlowUnregister_(dependencies.waitForSlowUnregister
                                 ? std::move(dependencies.waitForSlowUnregister)
                                 : WaitForSlowUnregister(sleepUntilUnregisterIsSlow)),
      logger_(std::move(dependencies.logger)),
      store_(defaults_, installationStamp_),
      state_(executor_, State::notInstalled),
      isRequested_(executor_, defaults_.boolForKey(kRequestedKey)),
      isBusy_(executor_, false),
      isUpdating_(executor_, false),
      isWaitingForSystem_(executor_, false),
      issue_(executor_, std::nullopt),
      recoveryAction_(executor_, RecoveryAction::none) {}

LidWakeSetup::~LidWakeSetup() = default;

// ---------------------------------------------------------------------------------------------------
// Shared operations

std::optional<std::string> LidWakeSetup::issueDetails() const {
    // Joins up to three parts by line breaks: the detail, the domain with its code, and the chain
    // of underlying errors. For detail "Refused", domain "D", code 1 and underlying "A" and "B"
    // the text is "Refused", then "D (1)", then "A → B".
    const std::optional<SetupIssue>& current = issue();
    if (!current)
        return std::nullopt;
    std::string text = current->detail.value_or("");
    // A domain without a code, or a code without a domain, is left out.
    if (current->domain && current->code) {
        if (!text.empty())
            text += "\n";
        text += *current->domain + " (" + std::to_string(*current->code) + ")";
    }
    if (!current->underlying.empty()) {
        text += "\n";
        for (std::size_t index = 0; index < current->underlying.size(); ++index)
            text += (index == 0 ? "" : " → ") + current->underlying[index];
    }
    if (text.empty())
        return std::nullopt;
    return text;
}

bool LidWakeSetup::issueIsRemoteUnknown() const {
    // This is the issue `reinstallService` and `removeService` leave when the preparation answers
    // `remoteUnknown` and no confirmation was given.
    const std::optional<SetupIssue>& current = issue();
    return current && current->kind == SetupIssueKind::remoteUnknown;
}

runtime::Task<void> LidWakeSetup::setRequested(bool requested) {
    // Keeps the object alive until the awaited operation has ended, even if the caller drops its
    // own reference meanwhile.
    const auto self = shared_from_this();
    if (requested) {
        // Switching on during a running operation is ignored altogether: neither the value nor the
        // stored setting changes. Switching off has no such test.
        if (operationTask_)
            co_return;
        // Coroutines that noted the earlier number see the change at their next test and stop.
        ++generation_;
        isRequested_.set(true);
        defaults_.set(true, kRequestedKey);
        clearIssue();
        dropPendingRemoval();
        co_await runOperation(reconcileOperation());
    } else {
        // Ends a running operation at its next generation test. No operation is started, so a
        // service that is registered stays registered; taking it away is the work of
        // `removeService`.
        ++generation_;
        isRequested_.set(false);
        defaults_.set(false, kRequestedKey);
        clearIssue();
    }
}

void LidWakeSetup::dropPendingRemoval() {
    // The latest request wins: a removal left unfinished, because it failed or the application quit
    // during it, must not be resumed now that the person asked for the opposite.
    auto& pending = store_.record().pending;
    // Only a removal is dropped. An unfinished registration or repair fits the new request and is
    // resumed by the reconciliation that follows.
    if (!pending || pending->intent != HelperRegistrationIntent::removal)
        return;
    pending.reset();
    store_.save();
}

void LidWakeSetup::clearIssue() {
    // The shown issue goes in any case; the stored failure stays when the store cannot be written.
    setIssue(std::nullopt);
    if (!store_.isWritable())
        return;
    store_.record().failure.reset();
    defaults_.removeObject(HelperRegistrationStore::kLegacyFailureKey);
    store_.save();
}

runtime::Task<void> LidWakeSetup::runOperation(Operation operation) {
    const auto self = shared_from_this();
    // At most one operation runs. A second one is dropped, not queued, and its caller returns at
    // once without waiting for the first.
    if (operationTask_)
        co_return;
    isBusy_.set(true);
    operationTask_ = runtime::spawn(executor_, runOperationBody(weak_from_this(), std::move(operation)));
    // `runOperationBody` empties the member when it ends, so the wait goes through a copy of the
    // handle.
    const runtime::TaskHandle task = operationTask_;
    co_await task;
}

// Holds the object weakly and locks it for each use; the operation takes its own strong reference
// while it runs. The bookkeeping after the operation also happens when that throws a
// `std::exception`, otherwise the setup would stay busy and turn away later operations.
runtime::Task<void> LidWakeSetup::runOperationBody(std::weak_ptr<LidWakeSetup> weak, Operation operation) {
    double started = 0;
    if (auto self = weak.lock())
        started = self->continuousNow_();
    {
        // A confirmation given for this operation is spent with it, however it ends: a later repair,
        // removal or automatic reinstall must not go ahead on it.
        ClearOnExit spendConfirmation([weak] {
            if (auto self = weak.lock())
                self->explicitRepairConfirmed_ = false;
        });
        try {
            co_await operation();
        } catch (const std::exception& error) {
            if (auto self = weak.lock())
                self->logger_.error("Helper management operation failed: %{public}s", error.what());
        }
    }
    // Locked anew, because the last owner may have gone while the operation was awaited; then
    // there is nothing left to update.
    auto self = weak.lock();
    if (!self)
        co_return;
    const auto& pending = self->store_.record().pending;
    const std::string phase = pending ? std::string(pending->phase.toString()) : std::string("complete");
    // While the service waits, the heartbeat and the settings look again every few seconds: a look that
    // left everything as the last line said stays out of the default log.
    Outcome outcome{phase, self->state(), self->issue()};
    // For a service that waits for approval, the first look logs at notice level; the next, with
    // the same phase, state and issue, logs at debug level.
    const platform::LogLevel level =
        outcome != self->lastOutcome_ ? platform::LogLevel::notice : platform::LogLevel::debug;
    self->lastOutcome_ = std::move(outcome);
    self->logger_.log(
        level, "Helper management finished build=%{public}s phase=%{public}s duration=%{public}s",
        self->installationStamp_.appBuild, phase, durationText(self->continuousNow_() - started));
    self->isBusy_.set(false);
    // From here on `runOperation` and `setRequested` accept new work, so this stays the last step,
    // after the outcome has been read and logged.
    self->operationTask_ = runtime::TaskHandle();
}

LidWakeSetup::Operation LidWakeSetup::reconcileOperation() {
    std::weak_ptr<LidWakeSetup> weak = weak_from_this();
    // The lambda is not a coroutine itself. It hands `weak` over as a parameter, which the
    // coroutine's frame keeps, so the task does not depend on the lambda's captures.
    return [weak] { return reconcileExplicitly(weak); };
}

LidWakeSetup::Operation LidWakeSetup::refreshOperation() {
    std::weak_ptr<LidWakeSetup> weak = weak_from_this();
    return [weak] { return runIfAlive(weak, &LidWakeSetup::refresh); };
}

LidWakeSetup::Operation LidWakeSetup::repairOperation() {
    std::weak_ptr<LidWakeSetup> weak = weak_from_this();
    return [weak] { return runIfAlive(weak, &LidWakeSetup::repair); };
}

LidWakeSetup::Operation LidWakeSetup::removeServiceOperation() {
    std::weak_ptr<LidWakeSetup> weak = weak_from_this();
    return [weak] { return runIfAlive(weak, &LidWakeSetup::removeService); };
}

runtime::Task<void> LidWakeSetup::runIfAlive(std::weak_ptr<LidWakeSetup> weak,
                                             runtime::Task<void> (LidWakeSetup::*body)()) {
    // `self` lives through the whole `co_await`, so the object cannot be destroyed under the
    // running body. If it is already gone, the operation ends without doing anything.
    if (auto self = weak.lock())
        co_await ((*self).*body)();
}

// Does the work of `runIfAlive` for a method with an argument, which the member pointer there
// cannot carry.
runtime::Task<void> LidWakeSetup::reconcileExplicitly(std::weak_ptr<LidWakeSetup> weak) {
    if (auto self = weak.lock())
        co_await self->reconcileRegistration(true);
}

// Answers whether the caller may go on; on false everything there is to show has been set. The
// failure is also stored, so later status refreshes show it without asking the daemon, until
// `clearIssue` removes it.
bool LidWakeSetup::validateInstallation(SetupIssueStage stage) {
    try {
        service_->validateCodeSignatures();
        return true;
    } catch (const std::exception& error) {
        SetupIssue failure = SetupIssue::fromError(error, stage, SetupIssueKind::invalidInstallation);
        store_.record().failure = failure;
        store_.save();
        setIssue(std::move(failure));
        setState(State::unavailable);
        // Neither a retry nor a reinstall from the same files would change the result of this
        // check.
        setRecoveryAction(RecoveryAction::none);
        return false;
    }
}

void LidWakeSetup::recordIssue(std::optional<SetupIssue> issue) {
    // Every look at the menu or the settings refreshes the setup; the log keeps one line per new issue.
    if (issue && issue != issue_.get()) {
        logger_.error("Helper issue kind=%{public}s stage=%{public}s domain=%{public}s code=%ld",
                      issue->kind.toString(), issue->stage.toString(), issue->domain.value_or("none"),
                      issue->code.value_or(0));
    }
    setIssue(std::move(issue));
}

// Stores and shows a failure, then takes the state from the service's status and the recovery
// action from the error. Both replace what the caller may have set before, so a caller that wants
// another action has to set it afterwards.
void LidWakeSetup::recordFailure(const std::exception& error, SetupIssueStage stage) {
    SetupIssue failure = SetupIssue::fromError(error, stage);
    store_.record().failure = failure;
    // Once saved, the failure makes `refresh` stop resuming a pending operation.
    store_.save();
    recordIssue(std::move(failure));
    switch (service_->status()) {
        case platform::ServiceStatus::notRegistered:
        case platform::ServiceStatus::notFound:
            setState(State::notInstalled);
            break;
        case platform::ServiceStatus::requiresApproval:
            setState(State::needsApproval);
            break;
        // A service that is enabled and still failed is shown as unavailable, not as missing.
        case platform::ServiceStatus::enabled:
        default:
            setState(State::unavailable);
            break;
    }
    setRecoveryAction(recoveryFor(LidHelperConnectionError::classify(error)));
}

LidWakeSetup::RecoveryAction LidWakeSetup::recoveryFor(
    const std::optional<LidHelperConnectionError>& classified) const {
    if (!classified)
        return RecoveryAction::retry;
    switch (classified->kind()) {
        case Kind::incompatible:
        case Kind::signatureRejected:
        case Kind::identityUnavailable:
            return RecoveryAction::reinstall;
        case Kind::unavailable:
        case Kind::timedOut:
            // `refreshStatus` counts a transient failure before it asks for the action: the first
            // gives 1 and a retry, the second gives 2 and a reinstall. A healthy check there sets
            // the count back to 0.
            return transientFailures_ >= kTransientFailuresBeforeReinstall ? RecoveryAction::reinstall
                                                                           : RecoveryAction::retry;
        case Kind::invalidIdentity:
        case Kind::invalidInstallation:
            return RecoveryAction::none;
    }
    return RecoveryAction::retry;
}

// Besides answering, it records the location issue on a no, so callers just return.
bool LidWakeSetup::isInApplicationsFolder(SetupIssueStage stage) {
    if (service_->isInstalledInApplications())
        return true;
    recordIssue(locationIssue(stage));
    return false;
}

SetupIssue LidWakeSetup::locationIssue(SetupIssueStage stage) const {
    // The installed copy that is not root's alone says what is at fault, for the details and the words.
    return SetupIssue::make(SetupIssueKind::installationLocation, stage, service_->installedCopyFault());
}

// The gate in front of reinstalling and removing. Termination refuses silently; an unwritable
// store and a wrong location leave an issue. `locationStage` is used for the location issue alone.
bool LidWakeSetup::mayManage(SetupIssueStage locationStage) {
    if (terminating_)
        return false;
    if (!store_.isWritable()) {
        recordUnwritableStore();
        return false;
    }
    return isInApplicationsFolder(locationStage);
}

void LidWakeSetup::recordUnwritableStore() {
    // The store's own failure says more than the general text and is preferred. Nothing is saved
    // here, as the store does not accept writes.
    const auto& failure = store_.record().failure;
    recordIssue(
        failure ? *failure
                : SetupIssue::make(SetupIssueKind::unknown, SetupIssueStage::cleanup, kUnsavedRecordDetail));
}

// Leaves the record untouched. With the feature requested, a pending registration is therefore
// picked up by a refresh after the approval, which then finds the service enabled and verifies it.
void LidWakeSetup::showNeedsApproval() {
    setState(State::needsApproval);
    setRecoveryAction(RecoveryAction::openSettings);
}

// Replaces an earlier pending operation and saves the new one before the caller touches the
// service, so that an interruption leaves a trace to resume from. The stamp lets another
// installation recognise that the operation is not its own.
void LidWakeSetup::startPending(HelperRegistrationPhase phase, HelperRegistrationIntent intent) {
    store_.record().pending = Pending{installationStamp_, phase, intent, Uuid::random()};
    store_.save();
}

bool LidWakeSetup::pendingBelongsHere() const {
    const auto& pending = store_.record().pending;
    return pending && pending->target == installationStamp_;
}

// Unlike `recordFailure`, this leaves the state and the recovery action to the caller.
void LidWakeSetup::storeAndRecordIssue(SetupIssue issue) {
    store_.record().failure = issue;
    store_.save();
    recordIssue(std::move(issue));
}

runtime::Task<void> LidWakeSetup::pause(double seconds) {
    // The copy keeps the callable alive in this coroutine's frame for as long as its task is
    // awaited.
    const Wait wait = wait_;
    co_await wait(seconds);
}

// ---------------------------------------------------------------------------------------------------
// Reconciliation and status checks

runtime::Task<void> LidWakeSetup::reconcileRegistration(bool explicitly) {
    if (terminating_)
        co_return;
    if (!store_.isWritable()) {
        recordUnwritableStore();
        co_return;
    }
    // Without this an explicit request would end at the stored failure in `refreshStatus` and ask
    // nothing.
    if (explicitly)
        clearIssue();
    // A copy, because the resumed operation rewrites the record while it runs.
    if (const auto pending = store_.record().pending) {
        // An enable or a repair that the user started goes on even with the feature off; an
        // automatic update or a removal goes on only while it is requested.
        if (isRequested() || pending->intent == HelperRegistrationIntent::explicitEnable ||
            pending->intent == HelperRegistrationIntent::explicitRepair) {
            co_await resumePendingOperation(*pending);
            co_return;
        }
        // Not resumed, and left in the record.
    }
    if (!isRequested()) {
        // With the feature off the service is only looked at, and no automatic repair may start.
        co_await refreshStatus(false);
        co_return;
    }
    switch (service_->status()) {
        // Already registered, so nothing is registered again; the look may repair a daemon that
        // does not fit this application.
        case platform::ServiceStatus::enabled:
        case platform::ServiceStatus::requiresApproval:
            co_await refreshStatus(true);
            co_return;
        case platform::ServiceStatus::notRegistered:
            break;
        case platform::ServiceStatus::notFound:
        default:
            // The look comes first because it sets a recovery action of its own, which the lines
            // below replace.
            co_await refreshStatus(false);
            // A copy told where to be installed has nothing a repair could mend.
            if (!(issue() && issue()->kind == SetupIssueKind::installationLocation))
                setRecoveryAction(RecoveryAction::reinstall);
            co_return;
    }

    // Location and signatures are checked before an operation is recorded, so a copy that fails
    // them leaves no new pending operation behind.
    if (!isInApplicationsFolder(SetupIssueStage::inspecting))
        co_return;
    if (!validateInstallation(SetupIssueStage::registering))
        co_return;
    startPending(HelperRegistrationPhase::registering, HelperRegistrationIntent::explicitEnable);
    try {
        service_->registerService();
    } catch (const std::exception& error) {
        // Registered after all, waiting for the user's approval: the registration goes on.
        if (service_->status() != platform::ServiceStatus::requiresApproval) {
            recordFailure(error, SetupIssueStage::registering);
            co_return;
        }
    }
    // It reads the service's status again: a registration that succeeded just now is verified, not
    // repeated.
    co_await completeRegistration();
}

runtime::Task<void> LidWakeSetup::resumePendingOperation(Pending pending) {
    // The same rule as in `reconcileRegistration`, tested here as well because `refresh` also
    // calls this method.
    if (!isRequested() && pending.intent != HelperRegistrationIntent::explicitEnable &&
        pending.intent != HelperRegistrationIntent::explicitRepair)
        co_return;
    // Another installation's progress says nothing about this one. The reinstall offered here
    // replaces the foreign entry with one of its own.
    if (pending.target != installationStamp_) {
        recordIssue(SetupIssue::make(SetupIssueKind::registration, SetupIssueStage::inspecting,
                                     kForeignPendingDetail));
        setRecoveryAction(RecoveryAction::reinstall);
        co_return;
    }
    if (pending.intent == HelperRegistrationIntent::removal) {
        co_await removeService();
        co_return;
    }
    // The saved phase decides where to go on: registering and verifying are completed, preparing
    // starts the reinstall over, and unregistering depends on how far the service manager got.
    switch (pending.phase.value()) {
        case HelperRegistrationPhase::registering:
        case HelperRegistrationPhase::verifying:
            co_await completeRegistration();
            co_return;
        case HelperRegistrationPhase::preparing:
            co_await reinstallService(pending.intent);
            co_return;
        case HelperRegistrationPhase::unregistering:
            // A service that is no longer registered shows that the unregistration went through
            // before the interruption; only the registration is left. Otherwise the reinstall
            // begins again.
            if (service_->status() != platform::ServiceStatus::notRegistered) {
                co_await reinstallService(pending.intent);
            } else {
                store_.setPhase(HelperRegistrationPhase::registering);
                co_await completeRegistration();
            }
            co_return;
    }
}

runtime::Task<void> LidWakeSetup::refresh() {
    if (terminating_)
        co_return;
    const auto pending = store_.record().pending;
    // A stored failure blocks the resumption, so a failing operation is not repeated at each look;
    // the status refresh below then shows the failure.
    if (pending && isRequested() && !store_.record().failure && store_.isWritable()) {
        if (pending->intent == HelperRegistrationIntent::removal)
            co_await removeService();
        else
            co_await resumePendingOperation(*pending);
        co_return;
    }
    co_await refreshStatus(true);
}

// Decides in a fixed order, and the first answer wins: a wrong location, a stored failure, a
// service that is not running, and last the daemon's own health check. `allowsAutomaticRepair`
// only permits a reinstall; further conditions must hold before one starts.
runtime::Task<void> LidWakeSetup::refreshStatus(bool allowsAutomaticRepair) {
    const int startGeneration = generation_;
    // Only a look that again finds the service running and its daemon unreachable keeps the wait on.
    const std::optional<double> awaitedSince = std::exchange(daemonAwaitedSince_, std::nullopt);
    const auto& record = store_.record();
    // Brings back a failure that the record kept from an earlier run of the application.
    if (!issue() && record.failure)
        setIssue(record.failure);
    setRecoveryAction(RecoveryAction::none);

    // A copy that can never be set up where it lies, although the service knows of this person's use
    // (of another copy, perhaps), is told where to be installed: neither a stored failure nor what the
    // daemon answers it would say that.
    if (service_->locationComesFirst() && !service_->isInstalledInApplications() &&
        service_->status() != platform::ServiceStatus::notRegistered) {
        setState(State::unavailable);
        recordIssue(locationIssue(SetupIssueStage::inspecting));
        co_return;
    }

    // A stored failure decides; the daemon is not asked.
    if (record.failure) {
        setIssue(record.failure);
        // Waiting for approval goes before the failure's kind, since the system settings are what
        // moves the service on.
        const bool awaitingApproval = service_->status() == platform::ServiceStatus::requiresApproval;
        setState(awaitingApproval ? State::needsApproval : State::unavailable);
        if (awaitingApproval) {
            setRecoveryAction(RecoveryAction::openSettings);
        } else if (record.failure->kind == SetupIssueKind::invalidInstallation) {
            setRecoveryAction(RecoveryAction::none);
        } else if (record.pending && (record.pending->phase == HelperRegistrationPhase::registering ||
                                      record.pending->phase == HelperRegistrationPhase::verifying)) {
            // The registration was already under way and can be completed from its saved phase, so
            // no reinstall is offered.
            setRecoveryAction(RecoveryAction::retry);
        } else {
            setRecoveryAction(RecoveryAction::reinstall);
        }
        co_return;
    }

    if (showServiceNotRunning())
        co_return;
    const std::exception_ptr failure = co_await checkRunningService(startGeneration, awaitedSince);
    // The request may have changed, or the task been cancelled, during the check. Its result then
    // belongs to an outdated question and must not overwrite the newer state.
    if (generation_ != startGeneration || runtime::isCancelled())
        co_return;
    // Stopped, or starting again, while its daemon was looked for: the service's state says why it does
    // not answer, and a later start is waited for afresh.
    if (failure && isTransient(classify(failure)) && showServiceNotRunning()) {
        daemonAwaitedSince_.reset();
        co_return;
    }
    // False when no installation was ever confirmed, so a first use does not count as an update.
    const bool stampsDiffer = record.lastHealthyStamp && *record.lastHealthyStamp != installationStamp_;

    if (!failure) {
        // The daemon answers well, but it was confirmed for another stamp. There is no error to
        // show, hence the empty fallback.
        if (isRequested() && stampsDiffer) {
            // The application was updated or moved since the service was last confirmed healthy.
            co_await automaticReregistration(
                allowsAutomaticRepair,
                SetupIssue::make(SetupIssueKind::incompatible, SetupIssueStage::preparing), std::nullopt);
            co_return;
        }
        setState(State::ready);
        transientFailures_ = 0;
        // The stamp is written down now so that a later change of the application can be noticed.
        if (!record.lastHealthyStamp && !record.pending) {
            // A service this record never confirmed is already enabled and healthy.
            store_.markHealthy(installationStamp_, HelperRegistrationConfirmation::legacyHealthyBaseline);
            clearIssue();
            co_return;
        }
        if (!record.pending) {
            store_.record().failure.reset();
            defaults_.removeObject(HelperRegistrationStore::kLegacyFailureKey);
            store_.save();
        }
        clearIssue();
        co_return;
    }

    const auto classified = classify(failure);
    const SetupIssueKind kind = issueKindFor(classified);
    // Must come before `recoveryFor`, which reads the count.
    if (isTransient(classified))
        ++transientFailures_;
    setState(State::unavailable);
    setRecoveryAction(recoveryFor(classified));
    // The same error in two versions: `verifying` is what a plain failed check shows, `preparing`
    // introduces the automatic reinstall.
    std::optional<SetupIssue> verifying;
    std::optional<SetupIssue> preparing;
    withError(failure, [&](const std::exception& error) {
        verifying = SetupIssue::fromError(error, SetupIssueStage::verifying, kind);
        preparing = SetupIssue::fromError(error, SetupIssueStage::preparing, kind);
    });
    // The status is read again because the check took time; only a service that is still enabled
    // is reinstalled automatically.
    if (allowsAutomaticRepair && service_->isInstalledInApplications() &&
        service_->status() == platform::ServiceStatus::enabled && store_.isWritable() && isRequested() &&
        failureAllowsAutomaticRepair(classified, stampsDiffer)) {
        co_await automaticReregistration(allowsAutomaticRepair, std::move(*preparing), std::move(verifying));
        co_return;
    }
    // Shown but not stored, so the next refresh asks the daemon again instead of stopping at this
    // failure.
    recordIssue(std::move(verifying));
}

// Sets what is to be shown for a service that is not enabled and answers true; false means that
// the daemon is worth asking, and nothing was changed.
bool LidWakeSetup::showServiceNotRunning() {
    switch (service_->status()) {
        case platform::ServiceStatus::notRegistered:
            setState(State::notInstalled);
            setRecoveryAction(RecoveryAction::retry);
            return true;
        case platform::ServiceStatus::requiresApproval:
            // A daemon that stopped answering because its service was being stopped is explained by the
            // state shown now; the check's failure would only hide what the service waits for.
            if (const auto& current = issue();
                current && current->stage == SetupIssueStage::verifying &&
                (current->kind == SetupIssueKind::unavailable || current->kind == SetupIssueKind::timedOut))
                setIssue(std::nullopt);
            showNeedsApproval();
            return true;
        case platform::ServiceStatus::notFound:
            setState(State::unavailable);
            setRecoveryAction(RecoveryAction::retry);
            // An issue already shown is kept, since it says more than the general one.
            if (!issue())
                recordIssue(SetupIssue::make(SetupIssueKind::unknown, SetupIssueStage::inspecting));
            return true;
        case platform::ServiceStatus::enabled:
            return false;
    }
    // Reached by a status that the switch does not name; it is handled as not running.
    setState(State::unavailable);
    setRecoveryAction(RecoveryAction::retry);
    if (!issue())
        recordIssue(SetupIssue::make(SetupIssueKind::unavailable, SetupIssueStage::inspecting));
    return true;
}

// Answers null for a healthy daemon, otherwise the last failure. `awaitedSince` carries on a wait
// that an earlier refresh began, so several looks share one window.
runtime::Task<std::exception_ptr> LidWakeSetup::checkRunningService(int startGeneration,
                                                                    std::optional<double> awaitedSince) {
    for (;;) {
        std::exception_ptr failure = co_await runtime::failureOf(service_->checkConnection());
        if (!failure || !isUnreachable(classify(failure)))
            co_return failure;
        const double now = continuousNow_();
        if (!awaitedSince) {
            // One line for the whole wait, however many looks it takes; its end is the ready state, or the
            // issue it leaves.
            awaitedSince = now;
            logger_.notice(
                "Helper service runs but its daemon cannot be reached yet; asking again every second for up "
                "to %{public}s, then once at every later look",
                durationText(kStartingDaemonWindowSeconds));
        }
        // Kept for the next refresh. With a wait begun at 100 seconds, checks repeat until 108; a
        // look at 130 that still finds the daemon unreachable asks once and returns.
        daemonAwaitedSince_ = awaitedSince;
        if (generation_ != startGeneration || now - *awaitedSince >= kStartingDaemonWindowSeconds)
            co_return failure;
        const std::exception_ptr pauseFailure =
            co_await runtime::failureOf(pause(kStartingDaemonPauseSeconds));
        // A cancelled pause, a newer request or a service that stopped makes further questions
        // pointless; the failure already seen is returned.
        if (pauseFailure || generation_ != startGeneration ||
            service_->status() != platform::ServiceStatus::enabled)
            co_return failure;
    }
}

runtime::Task<void> LidWakeSetup::automaticReregistration(bool allowsAutomaticRepair, SetupIssue issue,
                                                          std::optional<SetupIssue> fallback) {
    // Either spends the one automatic attempt on a reinstall or settles for showing what is wrong.
    // A stored failure also rules the attempt out.
    if (allowsAutomaticRepair && service_->isInstalledInApplications() && store_.isWritable() &&
        !store_.hasAttemptedAutomatically(installationStamp_) && !store_.record().failure) {
        // At most one automatic attempt per installation, also across relaunches.
        store_.record().automaticAttemptedStamp = installationStamp_;
        // Saved before the reinstall starts, so an attempt that is cut short by a quit still
        // counts.
        store_.save();
        recordIssue(std::move(issue));
        co_await reinstallService(HelperRegistrationIntent::automaticUpdate);
        co_return;
    }
    // `refreshStatus` has already set the state and the action that match this error, so only the
    // issue is missing.
    if (fallback) {
        recordIssue(std::move(fallback));
        co_return;
    }
    // No fallback means a daemon that answered well but was confirmed for another stamp; a
    // reinstall by hand is offered.
    setState(State::unavailable);
    setRecoveryAction(RecoveryAction::reinstall);
    recordIssue(SetupIssue::make(SetupIssueKind::incompatible, SetupIssueStage::verifying));
}

runtime::Task<void> LidWakeSetup::verifyRegistration() {
    // The daemon is not asked while its service waits for approval. The pending entry stays for a
    // later look.
    if (service_->status() == platform::ServiceStatus::requiresApproval) {
        showNeedsApproval();
        co_return;
    }
    const int startGeneration = generation_;
    const double started = continuousNow_();
    for (int attempt = 1;; ++attempt) {
        if (generation_ != startGeneration)
            co_return;
        const std::exception_ptr failure = co_await runtime::failureOf(service_->checkConnection());
        if (!failure) {
            // A success that arrives after a newer request is dropped: neither the state nor the
            // record may speak for it.
            if (generation_ == startGeneration) {
                setState(State::ready);
                setRecoveryAction(RecoveryAction::none);
                store_.markHealthy(installationStamp_, HelperRegistrationConfirmation::registeredAndHealthy);
                clearIssue();
            }
            co_return;
        }
        const auto classified = classify(failure);
        // Checks that fail at once are made at 0, 1 and 2 seconds, and the third failure is
        // recorded. Checks of 6 seconds each fail at 6 and, after the pause, at 13, which is past
        // the window, so there are two.
        if (isTransient(classified) && attempt != kVerifyAttempts &&
            continuousNow_() - started < kVerifyWindowSeconds) {
            const std::exception_ptr pauseFailure = co_await runtime::failureOf(pause(kVerifyPauseSeconds));
            if (pauseFailure || generation_ != startGeneration)
                co_return;
            continue;
        }
        // Recorded without a generation check: the next explicit reconciliation clears it.
        setState(State::unavailable);
        // This path does not raise `transientFailures_`; it uses the count that the status
        // refreshes left.
        setRecoveryAction(recoveryFor(classified));
        withError(failure,
                  [&](const std::exception& error) { recordFailure(error, SetupIssueStage::verifying); });
        co_return;
    }
}

// ---------------------------------------------------------------------------------------------------
// Management operations

runtime::Task<void> LidWakeSetup::repair() {
    // Removes the stored failure first, so that the repair starts from a record without the old
    // reason to stop.
    clearIssue();
    if (pendingBelongsHere()) {
        // A reference into the record, so the changes are made in place. The phase is kept, which
        // lets `reinstallService` finish a registration already begun; the new intent lets it go
        // on even with the feature off.
        Pending& pending = *store_.record().pending;
        pending.intent = HelperRegistrationIntent::explicitRepair;
        pending.operationID = Uuid::random();
        store_.save();
    }
    co_await reinstallService(HelperRegistrationIntent::explicitRepair);
}

// Takes the service away and registers it again, going through the phases preparing,
// unregistering, registering and verifying. After each wait it tests whether the request still
// stands. A stop on the way leaves the phase in the record for a later resumption.
runtime::Task<void> LidWakeSetup::reinstallService(HelperRegistrationIntent intent) {
    if (!mayManage(SetupIssueStage::preparing))
        co_return;
    if (!validateInstallation(SetupIssueStage::preparing))
        co_return;
    // Each return below this line goes through `finishManagement`, which takes the mark off again;
    // a new early return must do the same.
    setUpdating(true);
    const int startGeneration = generation_;

    if (pendingBelongsHere() && (store_.record().pending->phase == HelperRegistrationPhase::registering ||
                                 store_.record().pending->phase == HelperRegistrationPhase::verifying)) {
        // The earlier registration is finished instead of starting over.
        co_await completeRegistration();
        finishManagement();
        co_return;
    }
    startPending(HelperRegistrationPhase::preparing, intent);
    // Nothing has been done to the service yet. Without a record an interruption could not be
    // resumed, so the work stops here.
    if (!store_.isWritable()) {
        recordUnwritableStore();
        finishManagement();
        co_return;
    }

    // The optional callback gets the chance to prepare for the daemon's removal, and its answer
    // decides whether the service may be unregistered.
    if (beforeRemoval_) {
        runtime::Task<RemovalPreparation> asking = beforeRemoval_(intent);
        const RemovalPreparation preparation = co_await std::move(asking);
        if (generation_ != startGeneration || terminating_) {
            finishManagement();
            co_return;
        }
        // Tested before the answer is looked at, so an automatic update shows the missing approval
        // even when the preparation was blocked.
        if (intent == HelperRegistrationIntent::automaticUpdate &&
            service_->status() == platform::ServiceStatus::requiresApproval) {
            showNeedsApproval();
            finishManagement();
            co_return;
        }
        switch (preparation.kind()) {
            // Stored, so that later looks show the reason; the explicit repair clears it and asks
            // the preparation again.
            case RemovalPreparation::Kind::blocked:
                setState(State::unavailable);
                storeAndRecordIssue(SetupIssue::make(SetupIssueKind::cleanup, SetupIssueStage::preparing,
                                                     preparation.message()));
                setRecoveryAction(RecoveryAction::reinstall);
                finishManagement();
                co_return;
            case RemovalPreparation::Kind::remoteUnknown:
                setState(State::unavailable);
                // The user's confirmation lets the reinstall go on although the remote state is
                // unknown. It is spent at once and does not cover a second question.
                if (explicitRepairConfirmed_) {
                    explicitRepairConfirmed_ = false;
                    break;
                }
                {
                    SetupIssue unknown = SetupIssue::make(SetupIssueKind::remoteUnknown,
                                                          SetupIssueStage::preparing, preparation.message());
                    // The issue that led here, such as the one `automaticReregistration` has just
                    // recorded, would be replaced; its domain, code and underlying errors are
                    // carried over for the details.
                    if (const auto& current = issue()) {
                        unknown.domain = current->domain;
                        unknown.code = current->code;
                        // Bounded by both the list's length and the limit, so the range below
                        // stays inside the source list.
                        const std::size_t kept =
                            std::min(current->underlying.size(), SetupIssue::kMaximumUnderlyingEntries);
                        unknown.underlying.assign(current->underlying.begin(),
                                                  current->underlying.begin() + kept);
                    }
                    storeAndRecordIssue(std::move(unknown));
                }
                setRecoveryAction(RecoveryAction::reinstall);
                finishManagement();
                co_return;
            case RemovalPreparation::Kind::ready:
                break;
        }
    }

    if (generation_ != startGeneration || terminating_) {
        finishManagement();
        co_return;
    }
    // With the feature switched off, only a repair the user asked for may still change the
    // service.
    if (!isRequested() && intent != HelperRegistrationIntent::explicitRepair) {
        finishManagement();
        co_return;
    }
    if (intent == HelperRegistrationIntent::automaticUpdate &&
        service_->status() == platform::ServiceStatus::requiresApproval) {
        // An automatic reinstall never unregisters a service that still waits for approval.
        showNeedsApproval();
        finishManagement();
        co_return;
    }

    setState(State::unavailable);
    // Saved before the service manager is asked. After an interruption `resumePendingOperation`
    // compares this phase with the actual status to see whether the unregistration went through.
    store_.setPhase(HelperRegistrationPhase::unregistering);
    if (!store_.isWritable()) {
        recordUnwritableStore();
        finishManagement();
        co_return;
    }
    const bool unregistered = co_await unregisterIfRegistered();
    // The failure has already been recorded by `unregisterIfRegistered`.
    if (!unregistered) {
        finishManagement();
        co_return;
    }
    // Set before the generation is tested: the service is gone whatever was requested meanwhile,
    // and the record must say so for a resumption to start at the right step.
    store_.setPhase(HelperRegistrationPhase::registering);
    if (generation_ != startGeneration) {
        finishManagement();
        co_return;
    }

    const std::exception_ptr pauseFailure = co_await runtime::failureOf(pause(kReinstallPauseSeconds));
    if (pauseFailure) {
        // Shown without being stored, so the pending registration can still be resumed by a
        // refresh.
        withError(pauseFailure, [&](const std::exception& error) {
            recordIssue(SetupIssue::make(SetupIssueKind::registration, SetupIssueStage::registering,
                                         platform::presentAsPlatformError(error).localizedDescription()));
        });
        finishManagement();
        co_return;
    }
    if (generation_ == startGeneration && !terminating_)
        co_await completeRegistration();
    finishManagement();
}

// The common last stretch of a new registration, a resumed one and a reinstall. It manages the
// updating mark itself, because the first two do not pass through `finishManagement`.
runtime::Task<void> LidWakeSetup::completeRegistration() {
    if (!isInApplicationsFolder(SetupIssueStage::registering))
        co_return;
    setUpdating(true);
    setState(State::unavailable);
    const int startGeneration = generation_;
    // A cancelled task registers nothing; the cancellation is stored like another registration
    // failure.
    if (runtime::isCancelled()) {
        recordFailure(runtime::CancellationError(), SetupIssueStage::registering);
    } else {
        co_await registerWithRetries(startGeneration);
    }
    setUpdating(false);
}

// Repeats the tests at the start of each round, because the request, the files and the service may
// change during the pause between attempts. An enabled service leads on to the verification, and a
// missing approval ends the loop without a failure.
runtime::Task<void> LidWakeSetup::registerWithRetries(int startGeneration) {
    for (int attempt = 1;; ++attempt) {
        if (terminating_)
            co_return;
        if (!isRequested()) {
            // With the feature off only a repair the user asked for goes on.
            const auto& pending = store_.record().pending;
            if (!pending || pending->intent != HelperRegistrationIntent::explicitRepair)
                co_return;
        }
        if (generation_ != startGeneration)
            co_return;
        if (!validateInstallation(SetupIssueStage::registering))
            co_return;
        if (!store_.isWritable()) {
            recordUnwritableStore();
            co_return;
        }

        // Read before registering, so a service that is already enabled goes straight to the
        // verification.
        switch (service_->status()) {
            case platform::ServiceStatus::requiresApproval:
                showNeedsApproval();
                co_return;
            case platform::ServiceStatus::enabled:
                store_.setPhase(HelperRegistrationPhase::verifying);
                co_await verifyRegistration();
                co_return;
            case platform::ServiceStatus::notRegistered:
                break;
            case platform::ServiceStatus::notFound:
            default:
                // The service manager does not find the service at all, and this method does not
                // try to register it in that case.
                recordFailure(LidHelperConnectionError(Kind::unavailable), SetupIssueStage::registering);
                co_return;
        }

        // Two views of one refusal: `refused` gives the domain and code for the log and the retry
        // test, `failure` keeps the original error for the record.
        std::optional<platform::PlatformError> refused;
        std::exception_ptr failure;
        try {
            service_->registerService();
        } catch (const std::exception& error) {
            // `current_exception` has to be taken inside the handler, where the exception is still
            // the one being handled.
            failure = std::current_exception();
            refused = platform::presentAsPlatformError(error);
        } catch (...) {
            failure = std::current_exception();
            refused = platform::presentAsPlatformError(failure);
        }
        if (!failure) {
            if (service_->status() == platform::ServiceStatus::requiresApproval) {
                showNeedsApproval();
                co_return;
            }
            store_.setPhase(HelperRegistrationPhase::verifying);
            co_await verifyRegistration();
            co_return;
        }

        logger_.error("Helper upgrade register attempt=%ld domain=%{public}s code=%ld details=%{public}s",
                      attempt, refused->domain(), refused->code(), refused->description());
        // The status outweighs the error: a refused call may still leave the service registered,
        // and then no failure is recorded for it.
        const platform::ServiceStatus now = service_->status();
        if (now == platform::ServiceStatus::requiresApproval) {
            showNeedsApproval();
            co_return;
        }
        if (now == platform::ServiceStatus::enabled) {
            store_.setPhase(HelperRegistrationPhase::verifying);
            co_await verifyRegistration();
            co_return;
        }
        // Another attempt needs all of it: the service management domain, the one code and an
        // attempt left. The third refusal is recorded even when domain and code fit.
        if (refused->domain() != platform::kServiceManagementErrorDomain ||
            refused->code() != kRetriedRegisterCode || attempt >= kRegisterAttempts) {
            withError(failure, [&](const std::exception& error) {
                recordFailure(error, SetupIssueStage::registering);
            });
            co_return;
        }
        // The pause grows with the attempt: 1 second after the first refusal and 2 seconds after
        // the second.
        const std::exception_ptr pauseFailure = co_await runtime::failureOf(pause(attempt * 1.0));
        if (pauseFailure) {
            withError(pauseFailure, [&](const std::exception& error) {
                recordFailure(error, SetupIssueStage::registering);
            });
            co_return;
        }
        // Covers a wait that ended normally although the task was cancelled.
        if (runtime::isCancelled()) {
            recordFailure(runtime::CancellationError(), SetupIssueStage::registering);
            co_return;
        }
    }
}

runtime::Task<void> LidWakeSetup::removeService() {
    if (!mayManage(SetupIssueStage::cleanup))
        co_return;
    // Raises the number itself and takes the new value as its own, so other waiting work stops
    // while this removal goes on until something newer comes.
    const int startGeneration = ++generation_;
    setUpdating(true);

    if (beforeRemoval_) {
        runtime::Task<RemovalPreparation> asking = beforeRemoval_(HelperRegistrationIntent::removal);
        const RemovalPreparation preparation = co_await std::move(asking);
        switch (preparation.kind()) {
            case RemovalPreparation::Kind::blocked:
                setState(State::unavailable);
                // Shown without being stored, and before a removal is entered in the record, so
                // nothing is left to resume.
                recordIssue(SetupIssue::make(SetupIssueKind::cleanup, SetupIssueStage::cleanup,
                                             preparation.message()));
                finishManagement();
                co_return;
            case RemovalPreparation::Kind::remoteUnknown:
                setState(State::unavailable);
                // With a confirmation the removal goes on; `finishManagement` spends it at the
                // end.
                if (!explicitRepairConfirmed_) {
                    recordIssue(SetupIssue::make(SetupIssueKind::remoteUnknown, SetupIssueStage::cleanup,
                                                 preparation.message()));
                    finishManagement();
                    co_return;
                }
                break;
            case RemovalPreparation::Kind::ready:
                break;
        }
    }
    if (generation_ != startGeneration || terminating_) {
        finishManagement();
        co_return;
    }

    startPending(HelperRegistrationPhase::unregistering, HelperRegistrationIntent::removal);
    // A store whose write did not read back stops the removal here.
    if (store_.isWritable()) {
        const bool unregistered = co_await unregisterIfRegistered();
        if (!unregistered) {
            // The request and the record stay.
            finishManagement();
            co_return;
        }
        // Only after the service is gone are the record and the request dropped. The other order
        // would forget a service that is still registered if the unregistration failed.
        store_.clear();
        isRequested_.set(false);
        defaults_.set(false, kRequestedKey);
        clearIssue();
        // `refreshStatus` would end at a stored failure, so the service is looked at only when
        // none is left.
        if (!store_.record().failure)
            co_await refreshStatus(false);
    } else {
        recordUnwritableStore();
    }
    finishManagement();
}

// True means that the service is not registered now, whether it was before or not. On false the
// failure has been stored and shown, and the caller only has to stop.
runtime::Task<bool> LidWakeSetup::unregisterIfRegistered() {
    if (service_->status() == platform::ServiceStatus::notRegistered)
        co_return true;
    const std::exception_ptr failure = co_await runtime::failureOf(unregisterService());
    if (!failure)
        co_return true;
    withError(failure,
              [&](const std::exception& error) { recordFailure(error, SetupIssueStage::unregistering); });
    co_return false;
}

runtime::Task<void> LidWakeSetup::unregisterService() {
    // Runs beside the unregistration and raises `isWaitingForSystem_` if that takes too long.
    const runtime::TaskHandle watcher = runtime::spawn(executor_, watchSlowUnregister(weak_from_this()));
    // The error is held back so that the watcher and the mark are cleaned up on failure too; it is
    // rethrown at the end.
    const std::exception_ptr failure = co_await runtime::failureOf(service_->unregister());
    // Cancelled before the mark is cleared: the watcher tests for cancellation after its wait, so
    // it does not raise the mark again afterwards.
    watcher.cancel();
    isWaitingForSystem_.set(false);
    if (failure)
        std::rethrow_exception(failure);
}

runtime::Task<void> LidWakeSetup::watchSlowUnregister(std::weak_ptr<LidWakeSetup> weak) {
    // The function is copied and the strong reference given up before the wait, so the watcher
    // does not keep the object alive meanwhile.
    WaitForSlowUnregister wait;
    if (auto self = weak.lock())
        wait = self->waitForSlowUnregister_;
    else
        co_return;
    try {
        co_await wait();
    } catch (...) {
        // A wait that fails, for instance because it was cancelled, leaves nothing to announce.
        co_return;
    }
    if (runtime::isCancelled())
        co_return;
    if (auto self = weak.lock())
        self->isWaitingForSystem_.set(true);
}

// The common end of reinstalling and removing. `afterRemoval_` also runs when the work stopped
// early, and even when a resumed registration never called `beforeRemoval_`, so it must not assume
// that a removal took place.
void LidWakeSetup::finishManagement() {
    setUpdating(false);
    explicitRepairConfirmed_ = false;
    if (afterRemoval_)
        afterRemoval_();
}

}  // namespace zavrino
