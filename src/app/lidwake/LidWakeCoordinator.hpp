#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/AppPreferences.hpp"
#include "app/engine/KeepAwakeController.hpp"
#include "app/lidwake/LidLeaseInputs.hpp"
#include "app/lidwake/LidPowerClient.hpp"
#include "app/lidwake/LidRemoteStatus.hpp"
#include "app/setup/LidWakeSetup.hpp"
#include "app/setup/LidWakeStatusKind.hpp"
#include "common/LidLease.hpp"
#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "foundation/UserDefaultsAccess.hpp"
#include "platform/ProcessActivities.hpp"
#include "platform/ServiceStatus.hpp"
#include "platform/xpc/RootServiceCheck.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Observable.hpp"
#include "runtime/Subscription.hpp"
#include "runtime/Task.hpp"
#include "runtime/TaskHandle.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

/// The application's owner of lid-closed protection. While the user has asked for the protection, the
/// background service is ready and a keep-awake session is active, it keeps a lease in the daemon whose
/// terms follow the session and the user's battery and thermal preferences, renews it, follows the
/// daemon's reports into the session and recovers, within limits, when another program changes the
/// sleep setting; otherwise it makes sure no lease of this application is left behind. Before quitting,
/// updating or removing the service it ends the lease.
///
/// It is driven by observation of its inputs, a 5 s heartbeat and its callers. Every request for a
/// synchronisation folds into one worker that runs one pass at a time; a pass never throws, every
/// failure becomes state, a problem text, a pending cleanup or a failed session, retried by a later pass.
///
/// Used only on the main executor's thread. Owned through a `shared_ptr`: the heartbeat, the
/// observation and the start task hold it weakly, the worker strongly while it runs.
class LidWakeCoordinator : public std::enable_shared_from_this<LidWakeCoordinator> {
  public:
    enum class State {
        /// No lease is wanted, or the last one has been ended cleanly.
        idle,
        /// A lease is being applied for a session the daemon does not hold yet, or protection is being
        /// re-enabled after another program changed the sleep setting.
        enabling,
        /// The daemon holds and renews the lease of the current session.
        active,
        /// A lease is being ended.
        cleaning,
        /// Protection could not be kept; `problem` says why.
        failed,
    };
    static std::string_view toString(State state);

    /// Whether system sleep is disabled now; throws when the setting cannot be read.
    using ReadSleepDisabled = std::function<runtime::Task<bool>()>;
    /// Whether another process of this application runs; throws when the process list cannot be read.
    using HasOtherAppInstances = std::function<bool()>;
    /// Whether the machine shows by itself that nothing the daemon changed is left to restore; throws when
    /// that cannot be read.
    using ReadNothingToRestore = std::function<runtime::Task<bool>()>;

    /// The user-defaults key of the session whose lease the daemon may still hold.
    static constexpr std::string_view kPossibleSessionKey = "lidPossibleSession";
    /// Seconds between heartbeats.
    static constexpr double kHeartbeatSeconds = 5;
    /// A held lease is renewed once its last renewal is this old.
    static constexpr double kRenewalSeconds = 30;
    /// Automatic recovery: at most `kRecoveryAttempts` within `kRecoveryWindowSeconds`, at least
    /// `kRecoverySpacingSeconds` apart.
    static constexpr double kRecoveryWindowSeconds = 300;
    static constexpr std::size_t kRecoveryAttempts = 3;
    static constexpr double kRecoverySpacingSeconds = 30;
    /// Why the process activity is held.
    static constexpr std::string_view kActivityReason = "Renew Zavrino lid-closed protection lease";

    struct Dependencies {
        runtime::Executor* executor = nullptr;
        std::shared_ptr<LidWakeSetup> setup;
        std::shared_ptr<KeepAwakeController> session;
        std::shared_ptr<AppPreferences> preferences;
        /// Where the possible session is kept; none keeps it in memory only.
        platform::UserDefaultsAccess* defaults = nullptr;
        std::shared_ptr<LidPowerClient> client;
        /// The continuous time the daemon measures leases on, in seconds: the lease deadlines and the
        /// automatic-recovery budget.
        std::function<double()> uptime;
        /// The clock the session controller keeps its deadlines on, which also times renewals. In the
        /// program it is the same continuous clock as `uptime`.
        std::function<double()> continuousNow;
        ReadSleepDisabled readSleepDisabled;
        /// None where only the daemon can say whether it restored the sleep setting.
        ReadNothingToRestore readNothingToRestore;
        /// How long a change the daemon was asked for may take to reach the machine. For that long after an
        /// apply that the daemon did not confirm, and after a start that found a session the daemon may
        /// hold, what `readNothingToRestore` shows does not count: the change may still come.
        double lateChangeSeconds = 0;
        HasOtherAppInstances hasOtherAppInstances;
        std::shared_ptr<platform::ProcessActivities> activities;
        platform::Logger logger{"com.quillmarsh.zavrino", "LidWake"};
    };

    /// What the program builds: the lease client on the machine's paths (on this Linux system checking
    /// the lid helper's service by the program `lidHelperProgram` names), the machine's sleep-setting
    /// reader (on this Linux system also the sleep targets' masks, which show a restore that the daemon
    /// can no longer confirm), the process-table instance check, `continuousNow` (the continuous clock the
    /// session controller runs on) as both clocks, and process activities that only log.
    static Dependencies standard(runtime::Executor& executor, std::shared_ptr<LidWakeSetup> setup,
                                 std::shared_ptr<KeepAwakeController> session,
                                 std::shared_ptr<AppPreferences> preferences,
                                 platform::UserDefaultsAccess* defaults, const platform::Paths& paths,
                                 platform::ServiceProgramLocator lidHelperProgram,
                                 std::function<double()> continuousNow,
                                 std::shared_ptr<platform::LogSink> sink);

    /// Builds the coordinator in `idle`, reading the possible session from the defaults; starts nothing.
    static std::shared_ptr<LidWakeCoordinator> create(Dependencies dependencies);
    ~LidWakeCoordinator();
    LidWakeCoordinator(const LidWakeCoordinator&) = delete;
    LidWakeCoordinator& operator=(const LidWakeCoordinator&) = delete;

    // Observable state.
    State state() const { return state_.get(); }
    /// Another program changed the system sleep setting under this application's lease.
    bool externalSettingChanged() const { return externalSettingChanged_.get(); }
    /// The user-facing text of the current failure; always mirrored into the session controller.
    const std::optional<std::string>& problem() const { return problem_.get(); }
    /// The daemon may still owe a restore of the system sleep setting for this application.
    bool cleanupPending() const { return cleanupPending_.get(); }

    // Fields the application delegate writes.
    /// Quitting or installing an update: no lease is wanted.
    bool stopping() const { return stopping_; }
    void setStopping(bool value) { stopping_ = value; }
    /// The background service is being removed or reinstalled: no lease is wanted, no pass runs.
    bool managingService() const { return managingService_; }
    void setManagingService(bool value) { managingService_ = value; }
    /// The user's manual restore of the sleep setting was confirmed by a read.
    bool manualCleanupVerified() const { return manualCleanupVerified_; }
    void setManualCleanupVerified(bool value) { manualCleanupVerified_ = value; }
    /// The first reconciliation with the daemon has been done since launch or the last service change.
    bool reconciled() const { return reconciled_; }
    void setReconciled(bool value) { reconciled_ = value; }

    // Plain state, read by the settings section and by tests.
    const std::optional<Uuid>& possibleID() const { return possibleID_; }
    const std::optional<Uuid>& activeID() const { return activeID_; }
    const std::optional<Uuid>& failedID() const { return failedID_; }
    const std::optional<LidLease>& lastLease() const { return lastLease_; }
    double lastRenewal() const { return lastRenewal_; }
    bool needsSync() const { return needsSync_; }
    bool managementConflict() const { return managementConflict_; }
    bool sleepReadingUnavailable() const { return sleepReadingUnavailable_; }
    const std::vector<double>& autoRecoveryAttempts() const { return autoRecoveryAttempts_; }
    double nextAutoRecoveryAt() const { return nextAutoRecoveryAt_; }
    const std::optional<Uuid>& autoRecoverySessionID() const { return autoRecoverySessionID_; }
    bool autoRecoveryPaused() const { return autoRecoveryPaused_; }
    /// A synchronisation worker runs.
    bool workerRunning() const { return static_cast<bool>(worker_); }
    /// The process activity is held.
    bool holdsActivity() const { return activity_.has_value(); }
    LidWakeSetup& setup() const { return *setup_; }

    // Drive loop.
    /// Observes the inputs and starts the heartbeat and a first refresh of the setup. Once.
    void start();
    /// Asks for a synchronisation pass; returns at once. Requests made while a pass runs fold into one
    /// further pass.
    void requestSync();
    /// The lease wanted now, or none.
    std::optional<LidLease> desiredLease() const;
    /// The user's or the delegate's request to try again after a failure: clears the failure and the
    /// recovery budget and synchronises.
    void retry();
    void resetAutoRecovery();
    /// Records and persists the session whose lease the daemon may hold.
    void setPossibleID(std::optional<Uuid> id);
    /// Ends the held process activity, if any.
    void endActivity();

    // Stop requests and outside changes.
    /// Ends the lease of the session the coordinator knows or suspects, logging why; throws what the
    /// client throws. Changes no state.
    runtime::Task<void> requestStop(std::string context);
    /// The daemon ended the lease of `id` because another program changed the sleep setting.
    void handleExternalSettingChange(Uuid id);
    /// Whether an automatic re-enable may happen now; records the attempt.
    bool scheduleAutoRecovery();
    /// The problem shown when the daemon did not confirm that the sleep setting is back to normal.
    static std::string restoreFailedText();

    /// One synchronisation pass with the daemon. Never throws.
    runtime::Task<void> sync();

    // Exit, update and service removal.
    /// Ends the lease before quitting or installing an update; true when nothing of this application is
    /// left in the daemon. `stopping` stays true.
    runtime::Task<bool> prepareToExit();
    /// Ends the lease before the background service is removed or reinstalled and says whether the
    /// setup may go ahead. `managingService` stays true. Never throws.
    runtime::Task<LidWakeSetup::RemovalPreparation> prepareForRemoval(bool allowsIndependentUpgrade);
    /// Whether an upgrade of the service may go ahead although the daemon could not be asked.
    runtime::Task<bool> independentUpgradePreflight();
    /// The settings section offers to verify a manual cleanup.
    bool needsManualCleanup() const;
    /// Reads the sleep setting to confirm the user restored it by hand.
    runtime::Task<bool> verifyManualCleanup();

  private:
    struct Token {};

  public:
    LidWakeCoordinator(Token, Dependencies dependencies);

  private:
    void setState(State value) { state_.set(value); }
    void setExternalSettingChanged(bool value) { externalSettingChanged_.set(value); }
    void setProblem(std::optional<std::string> text);
    void setCleanupPending(bool value) { cleanupPending_.set(value); }
    /// A status text worded for the machine at hand (its battery read now).
    std::string statusText(LidWakeStatusKind kind) const;
    bool ownsSomething() const { return activeID_ || possibleID_ || cleanupPending(); }
    void forgetLease();
    void observeChanges();
    bool serviceReady() const;
    /// The inputs of the wanted lease, read now.
    LidLeaseInputs leaseInputs() const;
    /// A running session wants the protection, and the background service cannot give it now: the setup is
    /// `unavailable`, neither ready, nor waiting for a person's approval (an administrator's, on this Linux
    /// system), nor unregistered.
    bool serviceFailsTheSession() const;
    /// With no lease wanted and nothing held: `idle`, or `failed` with a problem while the service fails
    /// the running session.
    void showWithoutLease();

    // Steps of the pass.
    runtime::Task<bool> reconcile();
    /// The daemon could not be asked, or could not end what it held of this application.
    runtime::Task<void> reconcileFailed();
    runtime::Task<bool> checkLease();
    runtime::Task<bool> checkSleepReading();
    void reactToStopReason(const Uuid& local, const LidRemoteStatus& status);
    runtime::Task<void> endLease();
    runtime::Task<void> applyLease(LidLease chosen);

    /// After the daemon could not confirm that the sleep setting is restored: true when the machine shows by
    /// itself that nothing is left to restore, and no change the daemon was asked for can still come. What
    /// this application held then counts as ended (logged once), and the setup looks at the service again,
    /// which may have been stopped with the daemon.
    runtime::Task<bool> restoredWithoutDaemon();
    /// The daemon's status, or none when it could not be read.
    runtime::Task<std::optional<LidRemoteStatus>> readStatus();
    runtime::Task<void> waitForWorker();
    runtime::Task<LidWakeSetup::RemovalPreparation> removalFailed(std::exception_ptr error,
                                                                  bool allowsIndependentUpgrade);
    bool preflightConditionsHold() const;
    /// The instance check of the preflight: true when no other instance runs; a failure is logged.
    bool noOtherInstanceForPreflight() const;
    void logPreflightFailure(const std::exception_ptr& error) const;
    /// The sleep setting, or the error that reading it threw.
    struct SleepReading {
        std::optional<bool> disabled;
        std::exception_ptr error;
    };
    runtime::Task<SleepReading> readSleepSetting();

    static runtime::Task<void> runWorker(std::weak_ptr<LidWakeCoordinator> weak);
    static runtime::Task<void> runHeartbeat(std::weak_ptr<LidWakeCoordinator> weak);
    /// The setup looks at the service again; a pass follows.
    static runtime::Task<void> runRefresh(std::weak_ptr<LidWakeCoordinator> weak);
    static runtime::Task<void> refreshSetup(std::shared_ptr<LidWakeSetup> setup);

    runtime::Executor& executor_;
    runtime::Observable<State> state_;
    runtime::Observable<bool> externalSettingChanged_;
    runtime::Observable<std::optional<std::string>> problem_;
    runtime::Observable<bool> cleanupPending_;
    std::shared_ptr<LidWakeSetup> setup_;
    std::shared_ptr<KeepAwakeController> session_;
    std::shared_ptr<AppPreferences> preferences_;
    platform::UserDefaultsAccess* defaults_;
    std::optional<Uuid> possibleID_;
    std::shared_ptr<LidPowerClient> client_;
    runtime::TaskHandle worker_;
    runtime::TaskHandle heartbeat_;
    bool reconciled_ = false;
    bool needsSync_ = false;
    bool stopping_ = false;
    bool managingService_ = false;
    bool managementConflict_ = false;
    bool manualCleanupVerified_ = false;
    ReadSleepDisabled readSleepDisabled_;
    ReadNothingToRestore readNothingToRestore_;
    double lateChangeSeconds_;
    /// Continuous time before which a change the daemon was asked for may still reach the machine.
    double changesSettled_;
    HasOtherAppInstances hasOtherAppInstances_;
    std::optional<Uuid> activeID_;
    std::optional<Uuid> failedID_;
    double lastRenewal_ = 0;
    std::optional<LidLease> lastLease_;
    std::vector<double> autoRecoveryAttempts_;
    double nextAutoRecoveryAt_ = 0;
    std::optional<Uuid> autoRecoverySessionID_;
    bool autoRecoveryPaused_ = false;
    bool sleepReadingUnavailable_ = false;
    std::function<double()> uptime_;
    std::function<double()> continuousNow_;
    platform::Logger logger_;
    std::shared_ptr<platform::ProcessActivities> activities_;
    std::optional<platform::ProcessActivities::Token> activity_;
    runtime::Subscription observation_;
    /// The last stop request that the daemon did not answer: asking again for the same is not logged again.
    std::optional<std::string> unansweredStop_;
};

}  // namespace zavrino
