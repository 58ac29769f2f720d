#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/setup/HelperRegistrationIntent.hpp"
#include "app/setup/HelperRegistrationStore.hpp"
#include "app/setup/InstallationStamp.hpp"
#include "app/setup/LidHelperConnectionError.hpp"
#include "app/setup/LidHelperServicing.hpp"
#include "app/setup/SetupIssue.hpp"
#include "foundation/Logger.hpp"
#include "foundation/UserDefaultsAccess.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Observable.hpp"
#include "runtime/Task.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino {

/// The application's model of the privileged background service: whether the user asked for lid-closed
/// protection, whether the service is registered, approved and healthy, what went wrong and what the
/// user can do about it. It registers, verifies, repairs, reinstalls and removes the service through
/// `LidHelperServicing`, remembers unfinished operations in its `HelperRegistrationStore` so that the
/// next launch resumes them, and re-registers the service by itself once per installation when the
/// daemon answers for an older installation or fails its checks.
///
/// Management operations run one at a time through `runOperation`; one offered while another runs is
/// dropped. They suspend only at the service's unregistration and health check, at the before-removal
/// hook and at the pauses; after each suspension they read `generation` (turning the feature on or off,
/// a removal and the shell's quit and update paths increment it) and, where it matters, `terminating`,
/// and apply nothing further when either changed.
///
/// Used only on the main executor's thread. Owned through a `shared_ptr` (by the application delegate,
/// for the life of the process); its tasks and operation closures hold it weakly.
class LidWakeSetup : public std::enable_shared_from_this<LidWakeSetup> {
  public:
    enum class State {
        /// The service is not registered (initial state).
        notInstalled,
        /// Registered, but the user has not yet allowed it in System Settings.
        needsApproval,
        /// Enabled and answered the health check for this installation.
        ready,
        /// Everything else: an operation is changing the registration, a check failed, or the service
        /// manager does not know the service.
        unavailable,
    };

    /// The remedy the settings offer for the current state.
    enum class RecoveryAction {
        /// Another attempt.
        retry,
        /// A repair of the service.
        reinstall,
        /// The Login Items page of System Settings.
        openSettings,
        /// No remedy for the current issue.
        none,
    };

    /// The before-removal hook's answer: whether a reinstall or removal may touch the service.
    class RemovalPreparation {
      public:
        enum class Kind {
            /// The lease could not be ended; the message is for the user.
            blocked,
            /// The daemon could not be asked.
            remoteUnknown,
            /// The reinstall or removal may go ahead.
            ready,
        };

        static RemovalPreparation blocked(std::string message) { return {Kind::blocked, std::move(message)}; }
        static RemovalPreparation remoteUnknown(std::string message) {
            return {Kind::remoteUnknown, std::move(message)};
        }
        static RemovalPreparation ready() { return {Kind::ready, {}}; }

        Kind kind() const { return kind_; }
        /// Empty for `ready`.
        const std::string& message() const { return message_; }

        friend bool operator==(const RemovalPreparation&, const RemovalPreparation&) = default;

      private:
        RemovalPreparation(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

        Kind kind_;
        std::string message_;
    };

    /// A management operation for `runOperation`; it holds the setup weakly.
    using Operation = std::function<runtime::Task<void>()>;
    /// Asked before a reinstall or removal touches the service, with the operation's intent.
    using BeforeRemoval = std::function<runtime::Task<RemovalPreparation>(HelperRegistrationIntent)>;
    /// Called at the end of every reinstall and removal.
    using AfterRemoval = std::function<void()>;
    /// Whether the Mac has an internal battery.
    using ReadInternalBattery = std::function<bool()>;
    /// A pause of that many seconds of continuous time; throws when the task is cancelled.
    using Wait = std::function<runtime::Task<void>(double seconds)>;
    /// Returns once an unregistration counts as slow; throws when the task is cancelled.
    using WaitForSlowUnregister = std::function<runtime::Task<void>()>;
    /// The continuous clock: seconds since boot, sleep included.
    using ContinuousNow = std::function<double()>;

    /// The user default that holds the user's request.
    static constexpr std::string_view kRequestedKey = "lidWakeRequested";
    /// After this long an unregistration counts as slow.
    static constexpr double kSlowUnregisterSeconds = 15;

    /// What the setup is built from; the references must outlive it.
    struct Dependencies {
        std::shared_ptr<LidHelperServicing> service;
        /// The standard user defaults: the request and the registration record live there.
        platform::UserDefaultsAccess* defaults = nullptr;
        /// This installation. The setup keeps it as the registration record stores it, so that a
        /// stamp read back from the record equals it.
        InstallationStamp installationStamp;
        runtime::Executor* executor = nullptr;
        ContinuousNow continuousNow;
        ReadInternalBattery readInternalBattery;
        /// Empty: a sleep on the executor's continuous clock.
        Wait wait;
        /// Empty: a sleep of 15 s on the executor's continuous clock.
        WaitForSlowUnregister waitForSlowUnregister;
        platform::Logger logger{"com.quillmarsh.zavrino", "LidService"};
    };

    /// Builds the setup: the registration store over the defaults and the stamp, the state
    /// `notInstalled` with no recovery action, and the request read from `lidWakeRequested`.
    static std::shared_ptr<LidWakeSetup> create(Dependencies dependencies);

    ~LidWakeSetup();
    LidWakeSetup(const LidWakeSetup&) = delete;
    LidWakeSetup& operator=(const LidWakeSetup&) = delete;

    // Observable state; each notifies only when its value changes.
    State state() const { return state_.get(); }
    /// The user has turned lid-closed protection on.
    bool isRequested() const { return isRequested_.get(); }
    /// A management operation runs through `runOperation`.
    bool isBusy() const { return isBusy_.get(); }
    /// A reinstall, removal or registration is changing the service.
    bool isUpdating() const { return isUpdating_.get(); }
    /// An unregistration has been waiting longer than `waitForSlowUnregister`.
    bool isWaitingForSystem() const { return isWaitingForSystem_.get(); }
    /// The current problem, shown through `SetupIssue::message`.
    const std::optional<SetupIssue>& issue() const { return issue_.get(); }
    RecoveryAction recoveryAction() const { return recoveryAction_.get(); }

    /// The issue's technical details for troubleshooting: its detail; the domain and the code in
    /// parentheses when both are present; the underlying entries joined by " → "; one per line. None
    /// without an issue or when all of that is empty.
    std::optional<std::string> issueDetails() const;
    /// The current issue says the daemon's state could not be established.
    bool issueIsRemoteUnknown() const;

    // Plain state, read and written by the shell, the coordinator and the settings section.
    /// Incremented by every change that makes a running operation's assumptions stale.
    int generation() const { return generation_; }
    void incrementGeneration() { ++generation_; }
    /// The application is quitting or installing an update: no operation starts any further step.
    bool terminating() const { return terminating_; }
    void setTerminating(bool value) { terminating_ = value; }
    /// The user confirmed a repair or removal although the daemon's state could not be established.
    /// False again once the operation that follows has ended, by whatever path.
    bool explicitRepairConfirmed() const { return explicitRepairConfirmed_; }
    void setExplicitRepairConfirmed(bool value) { explicitRepairConfirmed_ = value; }
    /// The running management operation's task; empty when none runs.
    const runtime::TaskHandle& operationTask() const { return operationTask_; }
    /// Health checks of the status refresh that failed as unavailable or timed out since the last
    /// successful one.
    int transientFailures() const { return transientFailures_; }
    /// The last status refresh found the service running but could not reach its daemon, which may still
    /// be starting: a later refresh looks again with a single check, and says nothing new in the log.
    bool awaitsDaemon() const { return daemonAwaitedSince_.has_value(); }
    void setBeforeRemoval(BeforeRemoval hook) { beforeRemoval_ = std::move(hook); }
    void setAfterRemoval(AfterRemoval hook) { afterRemoval_ = std::move(hook); }
    const ReadInternalBattery& readInternalBattery() const { return readInternalBattery_; }
    const InstallationStamp& installationStamp() const { return installationStamp_; }
    LidHelperServicing& service() const { return *service_; }
    HelperRegistrationStore& store() { return store_; }
    const HelperRegistrationStore& store() const { return store_; }

    // Requests and operations.
    /// Turning the feature on forgets an unfinished removal and starts a reconciliation (nothing at all
    /// happens while an operation runs); turning it off only records the request and makes a running
    /// operation stop at its next check: the service stays registered.
    runtime::Task<void> setRequested(bool requested);
    /// Drops the current issue and, when the store is writable, the stored failure.
    void clearIssue();
    /// Runs `operation` as the one management operation and waits for it; returns at once, dropping
    /// it, while another one runs.
    runtime::Task<void> runOperation(Operation operation);

    /// The operations offered to `runOperation`; each holds the setup weakly.
    /// Brings the service to where the user wants it, clearing the issue first.
    Operation reconcileOperation();
    /// Finds out where the service stands, resuming an unfinished operation.
    Operation refreshOperation();
    /// Reinstalls the service on the user's request.
    Operation repairOperation();
    /// Removes the service and forgets the request and the record.
    Operation removeServiceOperation();

    /// Runs the signature check; on failure records the issue (stored, not logged), leaves the state
    /// `unavailable` without a remedy and answers false.
    bool validateInstallation(SetupIssueStage stage);
    /// Shows `issue`, logging it when there is one.
    void recordIssue(std::optional<SetupIssue> issue);
    /// Records a failure: stored and shown, the state from the registration status, the remedy from
    /// the error.
    void recordFailure(const std::exception& error, SetupIssueStage stage);

  private:
    struct Token {};

  public:
    LidWakeSetup(Token, Dependencies dependencies);

  private:
    // Reconciliation and status checks.
    runtime::Task<void> reconcileRegistration(bool explicitly);
    runtime::Task<void> refresh();
    runtime::Task<void> refreshStatus(bool allowsAutomaticRepair);
    /// Shows the state of a service that is not enabled and running, and answers true; false for one that
    /// is, whose daemon is to be asked.
    bool showServiceNotRunning();
    /// The health check of a status refresh, its failure or none. A daemon that cannot be reached while
    /// its service reads enabled may be starting: the wait for it begins (`awaitsDaemon`, logged once),
    /// or goes on from `awaitedSince`, the start of a wait an earlier refresh found. During its first
    /// seconds the daemon is asked again every second while the service still reads so and `generation`
    /// stays `startGeneration`; later a refresh asks once.
    runtime::Task<std::exception_ptr> checkRunningService(int startGeneration,
                                                          std::optional<double> awaitedSince);
    runtime::Task<void> automaticReregistration(bool allowsAutomaticRepair, SetupIssue issue,
                                                std::optional<SetupIssue> fallback);
    runtime::Task<void> verifyRegistration();
    runtime::Task<void> resumePendingOperation(HelperRegistrationStore::Pending pending);

    // Management operations.
    runtime::Task<void> repair();
    runtime::Task<void> reinstallService(HelperRegistrationIntent intent);
    runtime::Task<void> completeRegistration();
    /// The attempt loop of `completeRegistration`.
    runtime::Task<void> registerWithRetries(int startGeneration);
    runtime::Task<void> removeService();
    runtime::Task<void> unregisterService();
    /// Unregisters the service unless it is not registered; a failure is recorded (stage
    /// `unregistering`) and answers false.
    runtime::Task<bool> unregisterIfRegistered();
    void finishManagement();

    // Helpers.
    void setState(State state) { state_.set(state); }
    void setRecoveryAction(RecoveryAction action) { recoveryAction_.set(action); }
    void setIssue(std::optional<SetupIssue> issue) { issue_.set(std::move(issue)); }
    void setUpdating(bool value) { isUpdating_.set(value); }
    /// Whether the application lies directly in /Applications; records the issue with `stage` when not.
    bool isInApplicationsFolder(SetupIssueStage stage);
    /// The issue of a copy that does not lie where it must, found in `stage`.
    SetupIssue locationIssue(SetupIssueStage stage) const;
    /// The first guards of a reinstall or removal: nothing starts while terminating; a read-only store
    /// shows why; the application must lie in /Applications.
    bool mayManage(SetupIssueStage locationStage);
    /// Shows why an operation stops at a read-only store: the record's failure, or else that the
    /// record could not be saved.
    void recordUnwritableStore();
    /// Forgets an unfinished removal, which a request for the feature overrides.
    void dropPendingRemoval();
    void showNeedsApproval();
    /// The pending operation of a new or restarted operation, saved.
    void startPending(HelperRegistrationPhase phase, HelperRegistrationIntent intent);
    bool pendingBelongsHere() const;
    /// Stores `issue` as the record's failure, saves and shows it.
    void storeAndRecordIssue(SetupIssue issue);
    /// The remedy a classified health-check error calls for.
    RecoveryAction recoveryFor(const std::optional<LidHelperConnectionError>& classified) const;
    runtime::Task<void> pause(double seconds);

    static runtime::Task<void> runOperationBody(std::weak_ptr<LidWakeSetup> weak, Operation operation);
    static runtime::Task<void> watchSlowUnregister(std::weak_ptr<LidWakeSetup> weak);
    static runtime::Task<void> runIfAlive(std::weak_ptr<LidWakeSetup> weak,
                                          runtime::Task<void> (LidWakeSetup::*body)());
    static runtime::Task<void> reconcileExplicitly(std::weak_ptr<LidWakeSetup> weak);

    std::shared_ptr<LidHelperServicing> service_;
    platform::UserDefaultsAccess& defaults_;
    InstallationStamp installationStamp_;
    runtime::Executor& executor_;
    ContinuousNow continuousNow_;
    ReadInternalBattery readInternalBattery_;
    Wait wait_;
    WaitForSlowUnregister waitForSlowUnregister_;
    platform::Logger logger_;
    HelperRegistrationStore store_;

    runtime::Observable<State> state_;
    runtime::Observable<bool> isRequested_;
    runtime::Observable<bool> isBusy_;
    runtime::Observable<bool> isUpdating_;
    runtime::Observable<bool> isWaitingForSystem_;
    runtime::Observable<std::optional<SetupIssue>> issue_;
    runtime::Observable<RecoveryAction> recoveryAction_;

    BeforeRemoval beforeRemoval_;
    AfterRemoval afterRemoval_;
    int generation_ = 0;
    runtime::TaskHandle operationTask_;
    bool explicitRepairConfirmed_ = false;
    bool terminating_ = false;
    int transientFailures_ = 0;
    /// When the wait for the daemon of a running service began, on the continuous clock; none while no
    /// wait is on.
    std::optional<double> daemonAwaitedSince_;

    /// What the last line of a finished operation said, and the state it left.
    struct Outcome {
        std::string phase;
        State state;
        std::optional<SetupIssue> issue;

        friend bool operator==(const Outcome&, const Outcome&) = default;
    };
    std::optional<Outcome> lastOutcome_;
};

}  // namespace zavrino
