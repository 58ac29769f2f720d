// Zavrino: the menu-bar application. Runs on the simulated machine that ZAVRINO_PLATFORM_ROOT names
// (tools/run-simulated.sh sets one up), or without one on this Linux system's power facilities, with its
// status item in the desktop's system tray, until a quit request is granted.
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>

#include "app/settings/SettingsEnvironment.hpp"
#include "app/settings/SettingsScene.hpp"
#include "app/setup/SystemLidHelperService.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/StatusItemController.hpp"
#include "app/shell/StatusMenuServices.hpp"
#include "app/shell/ZavrinoApp.hpp"
#include "common/PowerMachine.hpp"
#include "foundation/BundleInfo.hpp"
#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "foundation/PreferredLocalizations.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/CachedPowerSources.hpp"
#include "platform/KernelInfo.hpp"
#include "platform/ProcessTableRunningApplications.hpp"
#include "platform/ServiceManagementLoginItem.hpp"
#include "platform/linux/LinuxServiceManagement.hpp"
#include "platform/linux/LinuxUserNotificationCenter.hpp"
#include "platform/linux/SystemdUnit.hpp"
#include "platform/qt/DisplayCheck.hpp"
#include "platform/qt/FreedesktopApplication.hpp"
#include "platform/qt/QtAboutPanel.hpp"
#include "platform/qt/QtAlertPresenter.hpp"
#include "platform/qt/QtApplication.hpp"
#include "platform/qt/QtDesktopNotifications.hpp"
#include "platform/qt/QtExecutor.hpp"
#include "platform/qt/QtStatusItem.hpp"
#include "platform/qt/QtUrlOpener.hpp"
#include "platform/qt/QtUserLanguages.hpp"
#include "platform/qt/X11GlobalShortcutService.hpp"
#include "platform/simulated/SimulatedSoftwareUpdateController.hpp"
#include "platform/simulated/SimulatedUserNotificationCenter.hpp"
#include "runtime/SystemWallClock.hpp"

namespace {

using namespace zavrino;

constexpr const char* kSubsystem = "com.quillmarsh.zavrino";

/// Starts this program again in place of the current process, for the relaunch into an update.
void relaunch(const platform::Logger& log) {
    const std::string self = "/proc/self/exe";
    char* const arguments[] = {const_cast<char*>("Zavrino"), nullptr};
    ::execv(self.c_str(), arguments);
    log.error("Relaunch failed");
}

}  // namespace

int main(int argc, char** argv) {
    const platform::Logger log(kSubsystem, "Application");
    // Qt would abort on a display it cannot open; the person is told which one instead.
    if (const auto missing = platform::DisplayCheck::problem(argc, argv)) {
        log.error("%s", missing->c_str());
        return EXIT_FAILURE;
    }
    // On this Linux system the daemon is a root service that serves a lease to the user whose
    // application asks for it. Non-dumpable, this process cannot be traced by the user's other processes
    // and made to ask in its name. (The simulated machine's daemon runs as the same user anyway.)
    if (!platform::Paths::fromEnvironment().root() && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        log.error("Cannot keep other processes from tracing this one: %s", std::strerror(errno));
    QApplication qtApplication(argc, argv);
    QApplication::setApplicationName("Zavrino");
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/Zavrino.svg")));
    platform::QtApplication application(qtApplication, platform::Logger(kSubsystem, "Application"));
    runtime::QtExecutor executor;
    executor.setUnhandledErrorHandler(
        [log](const std::string& description) { log.error("A task failed: %s", description.c_str()); });
    runtime::SystemWallClock wallClock;
    auto wallNow = [&wallClock] { return wallClock.now(); };
    auto continuousNow = [&executor] { return executor.continuousNow(); };

    const platform::Paths paths = platform::Paths::fromEnvironment();
    platform::UserDefaults defaults(std::string(platform::kApplicationDefaultsDomain), paths,
                                    platform::Logger(kSubsystem, "UserDefaults"),
                                    AppDelegate::kBookkeepingKeys);
    const std::filesystem::path bundle = platform::BundleInfo::mainBundlePath();
    const platform::BundleInfo info = platform::BundleInfo::read(bundle);

    platform::ProcessTableRunningApplications runningApplications;
    auto shortcuts = platform::X11GlobalShortcutService::forApplication(
        defaults, paths, platform::Logger(kSubsystem, "Shortcuts"));
    // The machine is chosen once, here: the simulated one under a platform root, else this system.
    const PowerMachine machine(paths);
    log.notice("Zavrino runs on %s", machine.description());
    const auto workspace = machine.workspaceNotices(executor.gate());
    const auto thermal = machine.thermalState();
    // Read several times a minute while lid-closed protection runs: kept from one change to the next.
    const auto powerSources = std::make_unique<platform::CachedPowerSources>(machine.powerSources());
    auto alerts = std::make_shared<platform::QtAlertPresenter>();
    platform::QtDesktopNotifications desktop("Zavrino");
    // The simulated machine's notification centre shows what it delivers on the desktop too; on this
    // system the desktop's notification service is the centre.
    std::shared_ptr<platform::UserNotificationCenter> notificationCenter;
    if (paths.root())
        notificationCenter = std::make_shared<platform::SimulatedUserNotificationCenter>(
            paths, std::string(AppDelegate::kBundleIdentifier), wallNow,
            [&desktop](const platform::NotificationRequest& request) { desktop.show(request); });
    else
        notificationCenter = std::make_shared<platform::LinuxUserNotificationCenter>(
            "Zavrino", bundle / "Contents" / "Resources" / "icons" / "Zavrino.svg",
            std::string(AppDelegate::kBundleIdentifier));
    bool relaunchRequested = false;
    // The simulated machine's service manager, or this system's systemd and the person's autostart folder.
    const auto serviceManagement = SystemLidHelperService::serviceManagementFor(bundle, paths);
    platform::ServiceManagementLoginItem loginItems(*serviceManagement,
                                                    platform::Logger(kSubsystem, "Settings"));

    AppDelegate::Environment environment;
    environment.executor = &executor;
    environment.continuousNow = continuousNow;
    environment.wallNow = wallNow;
    environment.bootTime = [] { return platform::bootTime(); };
    environment.hasEnvironmentVariable = [](std::string_view name) {
        return std::getenv(std::string(name).c_str()) != nullptr;
    };
    environment.exit = [](int status) { std::exit(status); };
    environment.paths = paths;
    environment.defaults = &defaults;
    environment.bundleInfo = info;
    environment.bundlePath = bundle;
    // On this Linux system the lid helper is a systemd service that runs the program of the bundle its
    // unit names; the application checks the service by that program, as systemd reports it.
    auto lidHelperUnit = std::make_shared<const platform::SystemdUnit>(
        platform::LinuxServiceManagement::unitName(SystemLidHelperService::kDaemonPropertyListName));
    environment.lidHelperProgram = [lidHelperUnit]() -> std::optional<std::filesystem::path> {
        try {
            return lidHelperUnit->program();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    environment.lidHelperAdministration =
        serviceManagement->administration(SystemLidHelperService::kDaemonPropertyListName);
    environment.makeLidHelperService =
        [paths, program = environment.lidHelperProgram](const std::filesystem::path& location) {
            return SystemLidHelperService::forMachine(location, paths, program);
        };
    environment.application = &application;
    environment.runningApplications = &runningApplications;
    environment.shortcuts = shortcuts.get();
    environment.workspace = workspace.get();
    environment.thermal = thermal.get();
    environment.powerSources = powerSources.get();
    environment.alerts = alerts;
    environment.powerAssertions =
        machine.powerAssertions(continuousNow, platform::Logger(kSubsystem, "PowerAssertions"));
    environment.notificationCenter = notificationCenter;
    environment.makeUpdateController = [&](platform::SoftwareUpdateDelegate& updateDelegate) {
        auto controller = std::make_unique<platform::SimulatedSoftwareUpdateController>(
            defaults, info, updateDelegate, wallNow,
            [&relaunchRequested, &application] {
                // The framework has installed the update: quit, then start the new program.
                relaunchRequested = true;
                application.terminate();
            },
            platform::Logger(kSubsystem, "SoftwareUpdate"));
        // On the simulated machine, updates come from zavrino-machine offer-update.
        if (paths.root())
            controller->watchOffers(
                paths, [&executor](std::function<void()> job) { executor.post(std::move(job)); });
        return controller;
    };
    environment.makeStatusItem = [&](std::shared_ptr<AppPreferences> preferences,
                                     std::shared_ptr<KeepAwakeController> session) {
        StatusMenuServices menu;
        menu.alerts = alerts;
        menu.urlOpener = std::make_shared<platform::QtUrlOpener>();
        menu.aboutPanel = std::make_shared<platform::QtAboutPanel>(info);
        menu.activateIgnoringOtherApps = [&application] { application.activateIgnoringOtherApps(); };
        menu.terminate = [&application] { application.terminate(); };
        menu.preferredLocalizations = [info] {
            return platform::preferredLocalizations(info, platform::qtUserLanguages());
        };
        return StatusItemController::create(
            std::move(preferences), std::move(session),
            StatusItemServices{executor, wallNow, std::make_shared<platform::QtStatusItem>(),
                               std::move(menu)});
    };

    // The settings scene over the delegate's models.
    auto makeSettingsScene = [&](AppDelegate& delegate) -> std::function<void()> {
        SettingsEnvironment settings;
        settings.executor = &executor;
        settings.preferences = delegate.preferences();
        settings.session = delegate.session();
        // The store lives as long as the controller that holds it.
        settings.statistics =
            std::shared_ptr<UsageStatisticsStore>(delegate.session(), &delegate.session()->statistics());
        settings.notifications = delegate.stopNotifications();
        settings.updater = delegate.updater();
        settings.lidWakeSetup = delegate.lidWakeSetup();
        // Asked for when a window is built; the delegate builds the coordinator on first use.
        std::weak_ptr<AppDelegate> owner = delegate.weak_from_this();
        settings.lidWakeCoordinator = [owner]() -> std::shared_ptr<LidWakeCoordinator> {
            if (auto self = owner.lock())
                return self->lidWake();
            return nullptr;
        };
        settings.bundleInfo = info;
        settings.loginItems = &loginItems;
        settings.serviceManagement = serviceManagement.get();
        settings.shortcuts = shortcuts.get();
        settings.powerSources = powerSources.get();
        settings.alerts = alerts;
        auto scene = std::make_shared<SettingsScene>(std::move(settings));
        return [scene] { scene->open(); };
    };

    ZavrinoApp app(std::move(environment), makeSettingsScene);
    if (!app.appDelegate())
        return 0;
    // Started again from the desktop, the application comes forward through the session bus; a second
    // process has left by the single-instance rule before it gets here.
    platform::FreedesktopApplication desktopActivation(
        QDBusConnection::sessionBus(),
        QString::fromUtf8(AppDelegate::kBundleIdentifier.data(),
                          static_cast<qsizetype>(AppDelegate::kBundleIdentifier.size())),
        [&application] { application.reopen(); }, platform::Logger(kSubsystem, "Application"));
    log.notice("Zavrino started on %s", paths.root() ? paths.root()->string().c_str() : "this machine");
    application.setDelegate(app.appDelegate().get());
    const int status = application.run();
    application.setDelegate(nullptr);
    log.notice("Zavrino quit");
    if (relaunchRequested && status == 0)
        relaunch(log);
    return status;
}
