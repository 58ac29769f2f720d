#pragma once

#include <functional>
#include <memory>

#include "app/engine/AppPreferences.hpp"
#include "app/engine/KeepAwakeController.hpp"
#include "app/engine/UsageStatisticsStore.hpp"
#include "app/lidwake/LidWakeCoordinator.hpp"
#include "app/setup/LidWakeSetup.hpp"
#include "app/shell/AppUpdater.hpp"
#include "app/shell/StopNotificationService.hpp"
#include "foundation/BundleInfo.hpp"
#include "foundation/Calendar.hpp"
#include "platform/AlertPresenter.hpp"
#include "platform/GlobalShortcutService.hpp"
#include "platform/LoginItemService.hpp"
#include "platform/PowerSources.hpp"
#include "platform/ServiceManagement.hpp"
#include "runtime/Executor.hpp"

namespace zavrino {

/// What the settings window and its tabs are given: the application's shared models, which every
/// control edits in place, and the platform services the tabs reach. The referenced services must
/// outlive every window built from it.
struct SettingsEnvironment {
    runtime::Executor* executor = nullptr;
    std::shared_ptr<AppPreferences> preferences;
    std::shared_ptr<KeepAwakeController> session;
    /// The session controller's statistics store, which the Statistics tab shows.
    std::shared_ptr<UsageStatisticsStore> statistics;
    /// None: the tabs work without stop notifications.
    std::shared_ptr<StopNotificationService> notifications;
    std::shared_ptr<AppUpdater> updater;
    /// The background-service setup; none: the Advanced tab has no background-service section.
    std::shared_ptr<LidWakeSetup> lidWakeSetup;
    /// The lid-closed protection coordinator, asked for when a window is built (asking may build it).
    std::function<std::shared_ptr<LidWakeCoordinator>()> lidWakeCoordinator;
    /// The application bundle's information property list (version and build).
    platform::BundleInfo bundleInfo;
    platform::LoginItemService* loginItems = nullptr;
    /// The main application's service status and the Login Items page of System Settings.
    platform::ServiceManagement* serviceManagement = nullptr;
    /// None where global shortcuts are unavailable.
    platform::GlobalShortcutService* shortcuts = nullptr;
    /// Read by the Advanced and Protection tabs; required.
    platform::PowerSources* powerSources = nullptr;
    std::shared_ptr<platform::AlertPresenter> alerts;
    /// Places dates (statistics days and records, the last update check).
    platform::Calendar calendar = platform::Calendar::current();
};

}  // namespace zavrino
