#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/AppPreferences.hpp"
#include "app/engine/KeepAwakeController.hpp"
#include "app/engine/SystemPowerMonitor.hpp"
#include "app/lidwake/LidPowerClient.hpp"
#include "app/lidwake/LidWakeCoordinator.hpp"
#include "app/setup/LidHelperServicing.hpp"
#include "app/setup/LidWakeSetup.hpp"
#include "app/shell/AppUpdater.hpp"
#include "app/shell/SandboxPreferencesImport.hpp"
#include "app/shell/StopNotificationService.hpp"
#include "foundation/BundleInfo.hpp"
#include "foundation/Calendar.hpp"
#include "foundation/Logger.hpp"
#include "foundation/NoticeSubscription.hpp"
#include "foundation/Paths.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/AlertPresenter.hpp"
#include "platform/Application.hpp"
#include "platform/ApplicationDelegate.hpp"
#include "platform/GlobalShortcutService.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/PowerSources.hpp"
#include "platform/RunningApplications.hpp"
#include "platform/ServiceAdministration.hpp"
#include "platform/SoftwareUpdateController.hpp"
#include "platform/ThermalState.hpp"
#include "platform/UserNotificationCenter.hpp"
#include "platform/WorkspaceNotices.hpp"
#include "runtime/Date.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Subscription.hpp"
#include "runtime/Task.hpp"

namespace zavrino {

class StatusItemController;

/// The root of the running application: builds every long-lived object in a fixed order, wires them
/// together, and once launching has finished turns the process into a menu-bar accessory, starts the
/// background work and decides whether a session starts at launch. Answers the platform's quit
/// requests (confirmation, cleanup, the fallback when the system quits) and the update framework's
/// relaunch hooks.
///
/// One per process, made with `create`; it lives until the process ends. Every closure it installs on
/// another object holds it weakly. Used only on the main executor's thread.
class AppDelegate final : public platform::ApplicationDelegate,
                          public std::enable_shared_from_this<AppDelegate> {
  public:
    /// The application's identifier: the single-instance rule looks for other processes with it.
    static constexpr std::string_view kBundleIdentifier = "com.quillmarsh.zavrino";
    /// Present in the environment of a process hosted by the platform's test runner.
    static constexpr std::string_view kTestHarnessVariable = "XCTestConfigurationFilePath";
    /// The one global keyboard shortcut.
    static constexpr std::string_view kToggleShortcutName = "toggleZavrino";
    /// How long a quit started by the system waits at most for the cleanup.
    static constexpr double kTerminationFallbackSeconds = 3;
    /// The daemon deployment this application carries: its installation stamp names it.
    static constexpr std::string_view kHelperDeployment = "2026.11.12.2";
    /// What every start writes into the application's defaults for itself, whatever the person has set:
    /// that the preferences import is done, and that the updater has been started. A defaults file with
    /// nothing else in it holds none of the person's settings.
    static constexpr std::array<std::string_view, 2> kBookkeepingKeys{
        kSandboxPreferencesMigrationVersionKey, platform::SoftwareUpdateController::kHasLaunchedBeforeKey};

    /// What quitting and installing an update need of lid-closed protection: the background-service
    /// setup and the coordinator that holds the lease. Without one no lease is ever held, so the
    /// cleanup is confirmed at once.
    class LidCleanup {
      public:
        virtual ~LidCleanup() = default;
        /// Launch: starts the coordinator (nothing else starts it).
        virtual void start() = 0;
        /// The setup starts no new work, and a running repair, reinstall or removal stops at its next
        /// step.
        virtual void beginTermination() = 0;
        /// Waits until the setup's running operation, if any, has ended.
        virtual runtime::Task<void> awaitSetupOperation() = 0;
        /// Ends any lease the coordinator holds; true when the daemon confirmed that none is left.
        virtual runtime::Task<bool> prepareToExit() = 0;
        /// A quit was cancelled or an update aborted: the setup and the coordinator leave their
        /// terminating state, and the coordinator clears its failure and synchronises again.
        virtual void resumeAfterCancelledExit() = 0;
    };

    /// Makes the background-service wrapper for the daemon of the bundle at that location.
    using LidHelperServiceFactory =
        std::function<std::shared_ptr<LidHelperServicing>(const std::filesystem::path& bundle)>;
    /// Makes the status-bar item for the preferences and the session controller.
    using StatusItemFactory = std::function<std::shared_ptr<StatusItemController>(
        std::shared_ptr<AppPreferences>, std::shared_ptr<KeepAwakeController>)>;

    /// Everything the delegate reaches outside itself. The referenced objects must outlive it.
    struct Environment {
        runtime::Executor* executor = nullptr;
        /// The continuous clock (seconds since boot, sleep included) and the wall clock.
        std::function<double()> continuousNow;
        std::function<Date()> wallNow;
        /// The machine's boot time in seconds since 1970, or 0 when unknown.
        std::function<std::int64_t()> bootTime;
        /// Whether the process environment holds a variable of this name.
        std::function<bool(std::string_view)> hasEnvironmentVariable;
        /// Ends the process at once with this status. Does not return in the program.
        std::function<void(int)> exit;
        platform::Paths paths{std::nullopt, {}};
        /// The standard user defaults, the application's domain.
        platform::UserDefaults* defaults = nullptr;
        platform::Calendar calendar = platform::Calendar::current();
        /// The application bundle's information property list, and where the bundle lies (as found).
        platform::BundleInfo bundleInfo;
        std::filesystem::path bundlePath;
        platform::Application* application = nullptr;
        const platform::RunningApplications* runningApplications = nullptr;
        /// None where global shortcuts are unavailable (no X11 display).
        platform::GlobalShortcutService* shortcuts = nullptr;
        platform::WorkspaceNotices* workspace = nullptr;
        platform::ThermalState* thermal = nullptr;
        platform::PowerSources* powerSources = nullptr;
        std::shared_ptr<platform::AlertPresenter> alerts;
        std::shared_ptr<platform::PowerAssertions> powerAssertions;
        std::shared_ptr<platform::UserNotificationCenter> notificationCenter;
        AppUpdater::ControllerFactory makeUpdateController;
        /// Empty: no background-service setup (a program without the lid helper).
        LidHelperServiceFactory makeLidHelperService;
        /// Empty: no status-bar item (a program without a tray).
        StatusItemFactory makeStatusItem;
        /// None: the delegate's own, over the background-service setup and `lidWake` (none without a
        /// setup, and then no lease is ever held).
        std::shared_ptr<LidCleanup> lidCleanup;
        /// On this Linux system, where the program of the lid helper's service lies: the lease client
        /// checks the service by it.
        platform::ServiceProgramLocator lidHelperProgram;
        /// Where an administrator runs the lid helper's service (this Linux system): how, which names the
        /// command that restores the sleep setting by hand.
        std::optional<platform::ServiceAdministration> lidHelperAdministration;
        /// Makes the coordinator's lease client. Empty: the daemon of the machine under `paths`.
        std::function<std::shared_ptr<LidPowerClient>()> makeLidPowerClient;
        std::shared_ptr<platform::LogSink> logSink;
    };

    /// Builds the application's objects in order. A second instance of the application (another process
    /// with the same bundle identifier) is asked to exit with status 0 before anything is built, so it
    /// never writes over the running instance's records; `create` then answers none.
    static std::shared_ptr<AppDelegate> create(Environment environment);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // ApplicationDelegate
    void applicationDidFinishLaunching() override;
    platform::TerminateReply applicationShouldTerminate() override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;

    /// The background-service setup; none without a service factory.
    const std::shared_ptr<LidWakeSetup>& lidWakeSetup() const { return lidWakeSetup_; }
    /// The lid-closed protection coordinator over the setup, the session controller and the
    /// preferences, built on first use; building it starts nothing (launch starts it). None without a
    /// background-service setup.
    const std::shared_ptr<LidWakeCoordinator>& lidWake();
    const std::shared_ptr<AppPreferences>& preferences() const { return preferences_; }
    const std::shared_ptr<KeepAwakeController>& session() const { return session_; }
    const std::shared_ptr<StopNotificationService>& stopNotifications() const { return stopNotifications_; }
    const std::shared_ptr<AppUpdater>& updater() const { return updater_; }
    const std::shared_ptr<StatusItemController>& statusItemController() const {
        return statusItemController_;
    }
    const std::shared_ptr<SystemPowerMonitor>& powerMonitor() const { return powerMonitor_; }
    /// A quit request was answered later and its reply is still outstanding.
    bool awaitingLidCleanup() const { return awaitingLidCleanup_; }
    /// The application is about to relaunch into an update.
    bool updateRestart() const { return updateRestart_; }
    /// The quit confirmation alert is showing.
    bool confirmingQuit() const { return confirmingQuit_; }
    /// The system announced that it powers off, and nothing has shown since that it did not.
    bool systemTerminating() const { return systemTerminating_; }

    // Hooks, installed at launch.
    /// The update framework is about to relaunch the application: the session's recovery record is
    /// stamped so the relaunched application restores it.
    void handleUpdateWillRestart();
    /// The update was aborted or postponed.
    void handleUpdateAborted();
    /// The cleanup before an update is installed; true when the update may go on.
    static runtime::Task<bool> prepareForUpdateInstall(std::weak_ptr<AppDelegate> weak);
    /// The machine is about to shut down, restart or log out.
    void handleWillPowerOff();
    /// The global shortcut: stops a session that can be ended, else starts one with the default duration.
    void toggleFromShortcut();
    /// The setup's before-removal hook: the coordinator ends the lease before the service is removed or
    /// reinstalled; an independent upgrade is allowed exactly for an automatic update's reinstall.
    static runtime::Task<LidWakeSetup::RemovalPreparation> prepareLidHelperRemoval(
        std::weak_ptr<AppDelegate> weak, HelperRegistrationIntent intent);
    /// The setup's after-removal hook: the coordinator manages leases again, reconciles afresh and
    /// synchronises.
    void lidHelperRemoved();

    /// How the settings scene opens its window; set once by the application entry.
    void setSettingsWindowOpener(std::function<void()> openWindow) {
        openSettingsWindow_ = std::move(openWindow);
    }
    /// "Settings…" and the reopen: brings the application to the front, then opens the settings window.
    void openSettings();

  private:
    explicit AppDelegate(Environment environment);

    bool underTestHarness() const;
    bool anotherInstanceRunning() const;
    /// A fresh reading of the machine's power sources and thermal state.
    KeepAwakeController::EnvironmentReader environmentReader() const;
    /// Builds everything in order; false when this process is a second instance and was asked to exit.
    bool initialise();
    void buildLidWakeSetup();
    void installLidHelperHooks();
    void installUpdaterHooks();
    void observePowerOff();
    bool systemIsQuitting() const;
    void beginTermination(bool systemQuitting);
    void watchForStartAfterPowerOff();
    void replyToQuit(bool shouldTerminate);

    static runtime::Task<void> terminationFallback(std::weak_ptr<AppDelegate> weak);
    static runtime::Task<void> terminationCleanup(std::weak_ptr<AppDelegate> weak, bool systemQuitting);
    static runtime::Task<bool> confirmLidCleanup(std::shared_ptr<LidCleanup> lid);
    /// The cleanup's outcome: prepares the controller, or asks the person when the cleanup could not be
    /// confirmed. True when the application quits; the caller replies.
    bool finishTermination(bool systemQuitting, bool lidOK);
    /// The cleanup-failed alert and the person's choice; true for "Quit".
    bool showCleanupFailed(bool lidOK);

    Environment environment_;
    platform::Logger logger_;
    bool underTestHarness_ = false;

    std::shared_ptr<LidHelperServicing> lidHelperService_;
    std::shared_ptr<LidWakeSetup> lidWakeSetup_;
    std::shared_ptr<LidWakeCoordinator> lidWake_;
    /// What quitting and updating use: the environment's, else the delegate's own.
    std::shared_ptr<LidCleanup> lidCleanup_;

    std::shared_ptr<AppPreferences> preferences_;
    std::shared_ptr<KeepAwakeController> session_;
    std::shared_ptr<StopNotificationService> stopNotifications_;
    std::shared_ptr<AppUpdater> updater_;
    bool awaitingLidCleanup_ = false;
    std::shared_ptr<StatusItemController> statusItemController_;
    std::shared_ptr<SystemPowerMonitor> powerMonitor_;
    bool updateRestart_ = false;
    bool confirmingQuit_ = false;
    bool systemTerminating_ = false;
    std::function<void()> openSettingsWindow_;
    std::unique_ptr<platform::NoticeSubscription> workspaceTermination_;
    runtime::Subscription startAfterPowerOff_;
};

}  // namespace zavrino
