/*
 * Builds the application's long-lived services in dependency order, wires them together at launch,
 * and runs the quit, power-off and update flows that end the session and the lid cleanup before
 * the process goes. `create` constructs the delegate and runs `initialise`, which can refuse;
 * `applicationDidFinishLaunching` then installs the hooks and starts what was built. An accepted
 * quit request is answered `later`, and a spawned task gives the real reply once the cleanup has
 * ended. `awaitingLidCleanup_` marks that such a reply is still owed, and whichever task finds it
 * set answers. Stored callbacks and tasks hold the delegate weakly and lock it only when they need
 * it, so a pending wait does not keep it alive.
 */
#include "app/shell/AppDelegate.hpp"

#include <exception>
#include <string>
#include <utility>

#include "app/engine/PowerAssertionService.hpp"
#include "app/engine/PowerStatus.hpp"
#include "app/engine/ProtectionEnvironment.hpp"
#include "app/engine/SessionRecoveryStore.hpp"
#include "app/engine/StopReason.hpp"
#include "app/engine/SystemPowerAssertionAPI.hpp"
#include "app/engine/UsageHistoryFile.hpp"
#include "app/engine/UsageStatisticsStore.hpp"
#include "app/setup/LidWakeStatusKind.hpp"
#include "app/shell/LidWakeCleanup.hpp"
#include "app/shell/SandboxPreferencesImport.hpp"
#include "app/shell/StatusItemController.hpp"
#include "app/shell/SystemStopNotificationAPI.hpp"
#include "foundation/EarlierFile.hpp"
#include "foundation/Localized.hpp"
#include "platform/FourCharCode.hpp"
#include "runtime/Cancellation.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/ObservationTracking.hpp"
#include "runtime/Sleep.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino {

namespace {

constexpr const char* kSubsystem = "com.quillmarsh.zavrino";

/// The quit reasons of a request that the system itself makes: quit all, shut down, restart, log out.
constexpr std::uint32_t kSystemQuitReasons[] = {
    platform::kQuitReasonQuitAll,
    platform::kQuitReasonShutDown,
    platform::kQuitReasonRestart,
    platform::kQuitReasonReallyLogOut,
};

/// Clears a flag when the scope ends, also when a modal alert throws.
class FlagReset {
  public:
    // Only clears the flag and never sets it: the caller has to set it beforehand. The flag is
    // held by reference, so it must outlive the scope.
    explicit FlagReset(bool& flag) : flag_(flag) {}
    ~FlagReset() { flag_ = false; }
    FlagReset(const FlagReset&) = delete;
    FlagReset& operator=(const FlagReset&) = delete;

  private:
    bool& flag_;
};

}  // namespace

// Construction takes two steps because `initialise` calls `weak_from_this`, which gives an empty
// pointer until a `shared_ptr` owns the object. When `initialise` refuses, the partly built
// delegate is destroyed here and the caller gets null.
std::shared_ptr<AppDelegate> AppDelegate::create(Environment environment) {
    std::shared_ptr<AppDelegate> delegate(new AppDelegate(std::move(environment)));
    if (!delegate->initialise())
        return nullptr;
    return delegate;
}

// The logger takes its sink from the member, since the parameter has already been moved from. This
// needs `environment_` to be initialised, and so declared, before `logger_`.
AppDelegate::AppDelegate(Environment environment)
    : environment_(std::move(environment)), logger_(kSubsystem, "Application", environment_.logSink) {}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::underTestHarness() const {
    return environment_.hasEnvironmentVariable && environment_.hasEnvironmentVariable(kTestHarnessVariable);
}

// Compares the process identifiers found for the bundle identifier with this process's own. With
// own id 500, a list of 500 and 731 gives true at 731, while a list of just 500 gives false. If
// either service is missing the answer is false, so the start goes ahead.
bool AppDelegate::anotherInstanceRunning() const {
    if (!environment_.runningApplications || !environment_.application)
        return false;
    const int self = environment_.application->processIdentifier();
    for (const int pid :
         environment_.runningApplications->processIdentifiers(std::string(kBundleIdentifier))) {
        if (pid != self)
            return true;
    }
    return false;
}

KeepAwakeController::EnvironmentReader AppDelegate::environmentReader() const {
    // The reader captures the two service pointers and not the delegate, so it can be called
    // without locking anything. Both services must outlive each copy of the reader. The values are
    // read anew on each call.
    platform::PowerSources* sources = environment_.powerSources;
    platform::ThermalState* thermal = environment_.thermal;
    return [sources, thermal] { return ProtectionEnvironment::current(*sources, *thermal); };
}

bool AppDelegate::initialise() {
    Environment& env = environment_;
    underTestHarness_ = underTestHarness();

    // A second instance leaves before it builds anything: the preferences import rewrites the whole
    // defaults domain (which holds the running instance's recovery record), the statistics store
    // rewrites the history file as soon as it loads it, and the session controller may clear the
    // recovery record. None of that may touch the records of the instance that is running.
    if (!underTestHarness_ && anotherInstanceRunning()) {
        logger_.notice("Another instance of Zavrino is running; this one exits");
        // The return below still matters when the supplied `exit` function comes back, as nothing
        // after it may run in a second instance.
        env.exit(0);
        return false;
    }

    // The background-service setup comes before every other service. It is built after the
    // single-instance rule because loading its registration record may write the record.
    buildLidWakeSetup();

    // The import has to come before the preferences, recovery and statistics stores, which are
    // built on the same defaults and should find the imported values there.
    if (!underTestHarness_)
        importSandboxPreferences(env.paths, *env.defaults);

    updater_ = AppUpdater::create(*env.executor, env.bundleInfo, env.makeUpdateController, *env.alerts);
    preferences_ = std::make_shared<AppPreferences>(*env.defaults, *env.executor);
    auto recovery = std::make_shared<SessionRecoveryStore>(*env.defaults, env.wallNow, env.bootTime);
    const auto history = UsageHistoryFile::defaultLocation(env.paths);
    // Builds before the XDG places kept the history elsewhere on this system: taken over before the
    // store first reads, so that a person's statistics survive the update.
    if (const auto earlier = UsageHistoryFile::earlierLocation(env.paths))
        platform::EarlierFile(*earlier, UsageHistoryFile::kMaxBytes).takeOver(history, logger_);
    auto statistics = UsageStatisticsStore::create(*env.defaults, history, *env.executor, env.continuousNow,
                                                   env.wallNow, env.calendar);

    auto assertions = std::make_unique<PowerAssertionService>(
        std::make_shared<SystemPowerAssertionAPI>(env.powerAssertions),
        platform::Logger(kSubsystem, "PowerAssertions", env.logSink));
    session_ = KeepAwakeController::create(std::move(statistics), std::move(recovery), *preferences_,
                                           std::move(assertions), *env.executor, env.continuousNow,
                                           env.wallNow, environmentReader(), env.calendar,
                                           platform::Logger(kSubsystem, "Session", env.logSink));

    stopNotifications_ = StopNotificationService::create(
        *env.executor, preferences_, StopNotificationService::readStopNotice(std::weak_ptr(session_)),
        std::make_shared<SystemStopNotificationAPI>(env.notificationCenter),
        platform::Logger(kSubsystem, "Notifications", env.logSink));

    // A cleanup supplied by the environment wins; otherwise one is built if there is a setup. With
    // neither, `lidCleanup_` stays null, which the quit and update flows count as a confirmed
    // cleanup. The new cleanup receives a function in place of the coordinator because `lidWake()`
    // creates the coordinator on first use.
    lidCleanup_ = env.lidCleanup;
    if (!lidCleanup_ && lidWakeSetup_) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        lidCleanup_ = std::make_shared<LidWakeCleanup>(lidWakeSetup_, [weak] {
            auto self = weak.lock();
            return self ? self->lidWake() : nullptr;
        });
    }

    // The session's callback holds the notification service weakly, and the service was given a
    // weak pointer to the session above, so the two do not keep each other alive.
    std::weak_ptr<StopNotificationService> notifications = stopNotifications_;
    session_->setOnAutomaticStop([notifications](const SessionStopNotice& notice) {
        if (auto service = notifications.lock())
            service->notify(notice);
    });
    return true;
}

// Without a factory for the helper service, `lidWakeSetup_` stays null. `lidWake()` then returns
// null, no removal hooks are installed, and the rest of the application runs without this feature.
void AppDelegate::buildLidWakeSetup() {
    Environment& env = environment_;
    if (!env.makeLidHelperService)
        return;
    lidHelperService_ = env.makeLidHelperService(env.bundlePath);
    LidWakeSetup::Dependencies setup;
    setup.service = lidHelperService_;
    setup.defaults = env.defaults;
    setup.installationStamp =
        InstallationStamp::of(env.bundlePath, env.bundleInfo, std::string(kHelperDeployment));
    setup.executor = env.executor;
    setup.continuousNow = env.continuousNow;
    // Captured as a plain pointer so that the setup can ask about the battery without reaching the
    // delegate. The power sources must live as long as the setup does.
    platform::PowerSources* sources = env.powerSources;
    setup.readInternalBattery = [sources] { return PowerStatus::current(*sources).hasInternalBattery; };
    setup.logger = platform::Logger(kSubsystem, "LidService", env.logSink);
    lidWakeSetup_ = LidWakeSetup::create(std::move(setup));
}

// Creates the coordinator on the first call that finds both the setup and the session, and returns
// the same one from then on. An earlier call returns null without recording a failure, so a later
// call can still succeed. The result refers to the member itself, so callers that wait must take
// their own copy.
const std::shared_ptr<LidWakeCoordinator>& AppDelegate::lidWake() {
    if (lidWake_ || !lidWakeSetup_ || !session_)
        return lidWake_;
    Environment& env = environment_;
    auto dependencies =
        LidWakeCoordinator::standard(*env.executor, lidWakeSetup_, session_, preferences_, env.defaults,
                                     env.paths, env.lidHelperProgram, env.continuousNow, env.logSink);
    // A supplied client replaces the standard one. This has to happen before `create`, which takes
    // the dependencies over by move.
    if (env.makeLidPowerClient)
        dependencies.client = env.makeLidPowerClient();
    lidWake_ = LidWakeCoordinator::create(std::move(dependencies));
    return lidWake_;
}

void AppDelegate::installLidHelperHooks() {
    if (!lidWakeSetup_)
        return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    lidWakeSetup_->setBeforeRemoval(
        [weak](HelperRegistrationIntent intent) { return prepareLidHelperRemoval(weak, intent); });
    lidWakeSetup_->setAfterRemoval([weak] {
        if (auto self = weak.lock())
            self->lidHelperRemoved();
    });
}

// Called by the setup before it removes the service. The delegate is locked just long enough to
// fetch the coordinator, which is then held strongly across the wait. If the delegate is gone or
// there is no coordinator, nothing can restore the sleep setting, so the answer is `blocked` with
// the restore-failed text.
runtime::Task<LidWakeSetup::RemovalPreparation> AppDelegate::prepareLidHelperRemoval(
    std::weak_ptr<AppDelegate> weak, HelperRegistrationIntent intent) {
    std::shared_ptr<LidWakeCoordinator> coordinator;
    if (auto self = weak.lock())
        coordinator = self->lidWake();
    if (!coordinator) {
        co_return LidWakeSetup::RemovalPreparation::blocked(LidWakeCoordinator::restoreFailedText());
    }
    LidWakeSetup::RemovalPreparation prepared =
        co_await coordinator->prepareForRemoval(intent == HelperRegistrationIntent::automaticUpdate);
    co_return prepared;
}

// Resets what the coordinator remembers about the removed service. The flags change before
// `requestSync`, so that the sync works from the new values. `lidWakeSetup_` needs no null check
// of its own, since a coordinator is created only when the setup exists.
void AppDelegate::lidHelperRemoved() {
    const auto& coordinator = lidWake();
    if (!coordinator)
        return;
    coordinator->setManagingService(false);
    if (lidWakeSetup_->state() == LidWakeSetup::State::ready)
        coordinator->setManualCleanupVerified(false);
    coordinator->setReconciled(false);
    coordinator->requestSync();
}

void AppDelegate::applicationDidFinishLaunching() {
    Environment& env = environment_;
    // The activation policy applies under the test harness too; the hooks, monitors, status item
    // and automatic session start below do not.
    env.application->setAccessoryActivationPolicy();
    if (underTestHarness_)
        return;

    // Both sets of hooks go in before `updater_->start()`, so that a started updater cannot come
    // to a restart or an installation while its callbacks are still unset.
    installUpdaterHooks();
    installLidHelperHooks();
    if (lidCleanup_)
        lidCleanup_->start();
    updater_->start();

    powerMonitor_ = SystemPowerMonitor::create(session_, *env.workspace, *env.thermal, *env.powerSources,
                                               environmentReader(), true, *env.executor,
                                               platform::Logger(kSubsystem, "PowerMonitor", env.logSink));

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    if (env.makeStatusItem)
        statusItemController_ = env.makeStatusItem(preferences_, session_);
    if (statusItemController_) {
        statusItemController_->openSettings = [weak] {
            if (auto self = weak.lock())
                self->openSettings();
        };
    }

    if (env.shortcuts) {
        env.shortcuts->onKeyUp(std::string(kToggleShortcutName), [weak] {
            if (auto self = weak.lock())
                self->toggleFromShortcut();
        });
    }

    observePowerOff();

    // Restoring an interrupted session comes first. The activate-at-launch preference is consulted
    // just when the restore returns false, so a restored session is not replaced by one of default
    // length.
    if (!session_->restoreInterruptedSession() && preferences_->activateAtLaunch())
        session_->start(preferences_->defaultDuration());
}

void AppDelegate::installUpdaterHooks() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    updater_->onWillRestart = [weak] {
        if (auto self = weak.lock())
            self->handleUpdateWillRestart();
    };
    updater_->onUpdateAborted = [weak] {
        if (auto self = weak.lock())
            self->handleUpdateAborted();
    };
    updater_->beforeInstall = [weak] { return prepareForUpdateInstall(weak); };
}

void AppDelegate::observePowerOff() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The observer captures the gate and a weak pointer, and the delegate is locked inside the
    // posted work. It is therefore neither used nor, by dropping a last reference, destroyed on
    // the notice thread.
    std::shared_ptr<runtime::Executor::Gate> gate = environment_.executor->gate();
    // Notices arrive on a thread of their own; the handling belongs on the main executor.
    workspaceTermination_ = environment_.workspace->observe([weak, gate](platform::WorkspaceNotice notice) {
        if (notice != platform::WorkspaceNotice::willPowerOff)
            return;
        gate->post([weak] {
            if (auto self = weak.lock())
                self->handleWillPowerOff();
        });
    });
}

bool AppDelegate::applicationShouldHandleReopen(bool /*hasVisibleWindows*/) {
    openSettings();
    return false;
}

void AppDelegate::openSettings() {
    environment_.application->activateIgnoringOtherApps();
    if (openSettingsWindow_)
        openSettingsWindow_();
}

// MARK: Quitting

bool AppDelegate::systemIsQuitting() const {
    // The power-off notice decides without a look at the quit reason. It keeps doing so until
    // `watchForStartAfterPowerOff` sees a session running again and clears the flag.
    if (systemTerminating_)
        return true;
    // A request without a reason counts as the person's own quit and so may lead to the
    // confirmation.
    const auto reason = environment_.application->currentQuitReason();
    if (!reason)
        return false;
    for (const std::uint32_t code : kSystemQuitReasons) {
        if (*reason == code)
            return true;
    }
    return false;
}

platform::TerminateReply AppDelegate::applicationShouldTerminate() {
    using platform::TerminateReply;
    // A modal alert can let another quit request in while it is up. That request is refused, so
    // the question is not stacked on itself.
    if (confirmingQuit_)
        return TerminateReply::cancel;

    const bool systemQuitting = systemIsQuitting();
    if (!systemQuitting && !updateRestart_ && session_->session()) {
        // A session's time may have run out since it was last looked at. The remaining time is
        // brought up to date and the session read again, so that nobody is asked about a session
        // that has just ended.
        session_->updateRemainingTime();
        if (session_->session()) {
            confirmingQuit_ = true;
            std::size_t choice = 0;
            {
                FlagReset reset(confirmingQuit_);
                platform::Alert alert;
                alert.message = localized("Quit and stop keeping awake?");
                alert.informativeText = localized("Keep-awake is enabled. Quitting will turn it off.");
                alert.buttons = {localized("Cancel"), localized("Quit and Stop")};
                alert.defaultButton = 0;
                alert.escapeButton = 0;
                environment_.application->activateIgnoringOtherApps();
                choice = environment_.alerts->runModal(alert);
            }
            // The choice is an index into `buttons`: 0 is Cancel, 1 is Quit and Stop. Comparing
            // with 1 makes each other result keep the application running.
            if (choice != 1)
                return TerminateReply::cancel;
        }
    }

    // After the confirmation: a second request while a session runs is asked again, then refused.
    if (awaitingLidCleanup_)
        return TerminateReply::cancel;
    beginTermination(systemQuitting);
    return TerminateReply::later;
}

void AppDelegate::beginTermination(bool systemQuitting) {
    // Set before either task is spawned, because both check it after their wait and take a cleared
    // flag to mean that the request has been answered.
    awaitingLidCleanup_ = true;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The time limit applies to a system quit alone. The person's own quit waits for as long as
    // the cleanup takes.
    if (systemQuitting)
        runtime::spawn(*environment_.executor, terminationFallback(weak));
    runtime::spawn(*environment_.executor, terminationCleanup(weak, systemQuitting));
}

void AppDelegate::replyToQuit(bool shouldTerminate) {
    environment_.application->replyToApplicationShouldTerminate(shouldTerminate);
}

runtime::Task<void> AppDelegate::terminationFallback(std::weak_ptr<AppDelegate> weak) {
    try {
        co_await runtime::sleepFor(kTerminationFallbackSeconds);
    } catch (...) {
        // Cut short or not, the system is quitting: answer now.
    }
    auto self = weak.lock();
    if (!self || !self->awaitingLidCleanup_)
        co_return;
    // Cleared before the reply, so that the cleanup task, when it comes back later, finds the flag
    // unset and does not reply a second time. In the other order, a cleanup that finished first
    // leaves the flag cleared and this task returns above.
    self->awaitingLidCleanup_ = false;
    self->session_->prepareForTermination(false);
    self->replyToQuit(true);
}

// Reduces the cleanup to a yes or no: no cleanup object counts as yes, and an error counts as no.
// Callers have to handle one exception, the cancellation of their own task.
runtime::Task<bool> AppDelegate::confirmLidCleanup(std::shared_ptr<LidCleanup> lid) {
    if (!lid)
        co_return true;
    try {
        const bool confirmed = co_await lid->prepareToExit();
        co_return confirmed;
    } catch (const runtime::CancellationError&) {
        // Only a cancellation of this quit or update flow ends it. One that comes out of the cleanup
        // while the flow goes on is a cleanup that did not confirm: the flow must still reply or alert.
        if (runtime::isCancelled())
            throw;
        co_return false;
    } catch (const std::exception&) {
        co_return false;
    }
}

runtime::Task<void> AppDelegate::terminationCleanup(std::weak_ptr<AppDelegate> weak, bool systemQuitting) {
    std::shared_ptr<LidCleanup> lid;
    {
        // The strong reference ends with this block, before the wait below. Holding it longer
        // would keep the delegate alive for the whole cleanup; the cleanup object is held on its
        // own instead.
        auto self = weak.lock();
        if (!self)
            co_return;
        lid = self->lidCleanup_;
    }
    // The cleanup is told that the application is ending before it is asked to confirm, the same
    // order as in `prepareForUpdateInstall`.
    if (lid)
        lid->beginTermination();
    bool lidOK = false;
    try {
        lidOK = co_await confirmLidCleanup(lid);
    } catch (const runtime::CancellationError&) {
        co_return;
    }

    auto self = weak.lock();
    if (!self || !self->awaitingLidCleanup_)
        co_return;  // the fallback has answered
    // Exactly one reply to this request, also when something fails on the way (the application then
    // keeps running). The flag cannot tell: it is cleared before the cleanup-failed alert, and a request
    // accepted while that alert is up sets it again for itself.
    bool shouldTerminate = false;
    try {
        shouldTerminate = self->finishTermination(systemQuitting, lidOK);
    } catch (const std::exception& error) {
        self->logger_.error("Quit cleanup failed: %s", error.what());
    }
    self->replyToQuit(shouldTerminate);
}

// Decides the reply. A system quit gives true whatever the cleanup achieved. Another quit needs
// both the lid cleanup and the release of the assertions: with `lidOK` true and `assertionsOK`
// false it falls through to the alert. When the lid cleanup failed on such a quit, the session is
// not touched, so it can go on if the person cancels.
bool AppDelegate::finishTermination(bool systemQuitting, bool lidOK) {
    if (lidOK || systemQuitting) {
        bool assertionsOK = false;
        {
            FlagReset reset(awaitingLidCleanup_);
            // The argument is true just for an update restart that the system did not ask for. The
            // guard above clears the waiting flag even if this call throws.
            assertionsOK = session_->prepareForTermination(!systemQuitting && updateRestart_);
        }
        if (systemQuitting || (lidOK && assertionsOK))
            return true;
    }
    // Needed for the path that skipped the block above. It comes before the alert, so that a quit
    // request made while the alert is up is not refused as already under way.
    awaitingLidCleanup_ = false;
    return showCleanupFailed(lidOK);
}

bool AppDelegate::showCleanupFailed(bool lidOK) {
    std::string text;
    if (lidOK) {
        text = localized(
            "The keep-awake session has stopped, but some power assertions could not be released. Cancel "
            "keeps Zavrino open without restoring the session. Quitting releases the remaining assertions.");
    } else {
        text = localized(
            "The system sleep setting could not be restored. Retry cleanup before quitting or updating.");
        // Added just for an active session. The lid cleanup failed before the session was prepared
        // for termination, so the session may still be running here.
        if (session_->phase() == AwakePhase::active)
            text += "\n\n" + localized("Your keep-awake session is still running. Cancel keeps it running.");
        text += "\n\n" + lidWakeManualRestoreText(environment_.lidHelperAdministration);
    }
    platform::Alert alert;
    alert.message = localized("Zavrino couldn't confirm cleanup");
    alert.informativeText = std::move(text);
    alert.buttons = {localized("Cancel Quit"), localized("Quit")};
    alert.defaultButton = 0;
    environment_.application->activateIgnoringOtherApps();
    const std::size_t choice = environment_.alerts->runModal(alert);

    // Index 1 is Quit. After a failed lid cleanup this is the first time the session is ended, and
    // the result is ignored because the person has chosen to quit regardless.
    if (choice == 1) {
        session_->prepareForTermination(updateRestart_);
        return true;
    }
    // Cancelling undoes the quitting state on both sides: the session accepts starts again, and
    // the lid cleanup leaves the termination begun in `terminationCleanup`.
    session_->setIsQuitting(false);
    if (lidCleanup_)
        lidCleanup_->resumeAfterCancelledExit();
    return false;
}

void AppDelegate::handleWillPowerOff() {
    systemTerminating_ = true;
    session_->prepareForTermination(false);
    // A shut-down or log-out can still be cancelled (another application refuses to quit) and then no
    // quit request ever comes. So the notice only stops the session: the person's own next start is
    // honoured, and once a session runs again quit requests are no longer taken for the system's.
    // While a quit of our own is under way its cleanup keeps refusing starts.
    if (!awaitingLidCleanup_)
        session_->setIsQuitting(false);
    watchForStartAfterPowerOff();
}

// Reading the session in the first closure makes a change to it call the second, which watches
// again by calling this function until a session runs or `systemTerminating_` is cleared. The
// result is kept in a single member, so a repeated notice replaces the earlier watch.
void AppDelegate::watchForStartAfterPowerOff() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    startAfterPowerOff_ = runtime::withObservationTracking(
        [this] { (void)session_->session(); },
        [weak] {
            auto self = weak.lock();
            if (!self || !self->systemTerminating_)
                return;
            // A session seen while a quit's cleanup is under way does not count as a new start,
            // because it may be the one being ended. The watch goes on in that case.
            if (self->session_->session() && !self->awaitingLidCleanup_) {
                self->systemTerminating_ = false;
                self->logger_.notice(
                    "A session started after the power-off notice; the power-off did not happen");
                return;
            }
            self->watchForStartAfterPowerOff();
        });
}

// MARK: Update hooks

void AppDelegate::handleUpdateWillRestart() {
    // From here on a quit skips the question about the running session, and `finishTermination`
    // passes the flag on to the session. The recovery record is marked as well, if there is one.
    updateRestart_ = true;
    if (auto* recovery = session_->recovery())
        recovery->markUpdateRestart();
}

// Takes back both steps of `handleUpdateWillRestart` and the termination that
// `prepareForUpdateInstall` began on the lid cleanup. Were the flag left set, the next ordinary
// quit would end a running session without asking.
void AppDelegate::handleUpdateAborted() {
    updateRestart_ = false;
    if (auto* recovery = session_->recovery())
        recovery->unmarkUpdateRestart();
    if (lidCleanup_)
        lidCleanup_->resumeAfterCancelledExit();
}

// Run by the updater before it installs; the result says whether the cleanup was confirmed. The
// cleanup object and the logger are copied out under a short lock, so the waits below do not hold
// the delegate. If the delegate is already gone, the answer is false.
runtime::Task<bool> AppDelegate::prepareForUpdateInstall(std::weak_ptr<AppDelegate> weak) {
    std::shared_ptr<LidCleanup> lid;
    std::optional<platform::Logger> logger;
    {
        auto self = weak.lock();
        if (!self)
            co_return false;
        lid = self->lidCleanup_;
        logger = self->logger_;
    }
    logger->notice("An update waits: cleaning up before it is installed");
    if (!lid) {
        logger->notice("Cleanup before the update confirmed");
        co_return true;
    }
    lid->beginTermination();
    try {
        // A setup operation already under way is waited out first, whatever its outcome, so that
        // the cleanup below does not run alongside it.
        co_await lid->awaitSetupOperation();
    } catch (const runtime::CancellationError&) {
        if (runtime::isCancelled())
            throw;
        // The operation was cancelled, not this flow: it has ended all the same.
    } catch (const std::exception&) {
        // The operation ended with an error; it has ended all the same.
    }
    const bool confirmed = co_await confirmLidCleanup(lid);
    if (confirmed)
        logger->notice("Cleanup before the update confirmed");
    else
        logger->error("Cleanup before the update could not be confirmed");
    co_return confirmed;
}

// MARK: Shortcut

void AppDelegate::toggleFromShortcut() {
    // One shortcut both stops and starts: `canDeactivate` picks the direction, and the stop is
    // recorded as the person's own. The default duration matters for a start alone.
    const AwakeDuration duration = preferences_->defaultDuration();
    if (session_->canDeactivate())
        session_->stop(StopReason::user);
    else
        session_->start(duration);
}

}  // namespace zavrino
