#pragma once

#include <memory>
#include <optional>
#include <string>

#include "FakeGlobalShortcutService.hpp"
#include "FakePowerSources.hpp"
#include "ScriptedAlertPresenter.hpp"
#include "SettingsTestSupport.hpp"
#include "TempDir.hpp"
#include "app/settings/SettingsEnvironment.hpp"
#include "app/shell/SystemStopNotificationAPI.hpp"
#include "foundation/Paths.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/AppService.hpp"
#include "platform/LoginItemService.hpp"
#include "platform/ServiceManagement.hpp"
#include "platform/simulated/SimulatedSoftwareUpdateController.hpp"
#include "platform/simulated/SimulatedUserNotificationCenter.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"

namespace zavrino::testing {

/// The application's login item and the service manager's view of it, in memory. `mode` says what
/// the service manager does with a change: carries it out, registers it but waits for the person's
/// approval, or refuses this copy of the application (nothing changes).
class FakeLoginItems final : public platform::LoginItemService, public platform::ServiceManagement {
  public:
    enum class Mode { normal, approvalRequired, refused };

    bool isEnabled() const override { return status == platform::ServiceStatus::enabled; }
    void setEnabled(bool enabled) override {
        ++writes;
        if (mode == Mode::refused)
            return;
        if (!enabled)
            status = platform::ServiceStatus::notRegistered;
        else
            status = mode == Mode::approvalRequired ? platform::ServiceStatus::requiresApproval
                                                    : platform::ServiceStatus::enabled;
    }

    std::unique_ptr<platform::AppService> daemonService(const std::string&) override { return nullptr; }
    std::unique_ptr<platform::AppService> mainAppService() override { return std::make_unique<Item>(*this); }
    void openSystemSettingsLoginItems() override { ++openings; }
    std::optional<platform::ServiceAdministration> administration(const std::string&) const override {
        return administered;
    }

    Mode mode = Mode::normal;
    /// Set: an administrator approves and removes the daemons, as on this Linux system.
    std::optional<platform::ServiceAdministration> administered;
    platform::ServiceStatus status = platform::ServiceStatus::notRegistered;
    int writes = 0;
    int openings = 0;

  private:
    class Item final : public platform::AppService {
      public:
        explicit Item(FakeLoginItems& owner) : owner_(owner) {}
        platform::ServiceStatus status() const override { return owner_.status; }
        void registerService() override { owner_.setEnabled(true); }
        void unregister(UnregisterCompletion completion) override {
            owner_.setEnabled(false);
            completion(nullptr);
        }

      private:
        FakeLoginItems& owner_;
    };
};

/// 32 bytes of key material, in standard base64: a build whose updates are configured.
inline constexpr const char* kUpdateKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

/// Everything the settings window is built from, over fakes and the manual executor. Changes of the
/// models reach the views once the executor runs (`settle`).
class SettingsEnvironmentFixture {
  public:
    /// `info`: the bundle's information property list (by default one whose updates are configured).
    explicit SettingsEnvironmentFixture(platform::PropertyDictionary info = configuredInfo()) {
        info_ = platform::BundleInfo(std::move(info));
        updater = AppUpdater::create(
            executor, info_,
            [this](platform::SoftwareUpdateDelegate& delegate) {
                auto controller = std::make_unique<platform::SimulatedSoftwareUpdateController>(
                    defaults, info_, delegate, [this] { return now; }, [] {});
                updateController = controller.get();
                return controller;
            },
            alerts);
        updater->start();
        preferences = std::make_shared<AppPreferences>(defaults, executor);
        statistics = UsageStatisticsStore::create(
            defaults, paths.applicationData() / "Statistics" / "history.json", executor,
            [this] { return clock.continuousNow(); }, [this] { return now; }, utcCalendar());
    }
    ~SettingsEnvironmentFixture() {
        statistics.reset();
        executor.runUntilIdle();
    }

    static platform::PropertyDictionary configuredInfo() {
        return {{"CFBundleShortVersionString", std::string("1.4")},
                {"CFBundleVersion", std::string("231")},
                {"SoftwareUpdateFeedAddress", std::string("https://updates.quillmarsh.example/zavrino.xml")},
                {"SoftwareUpdatePublicKey", std::string(kUpdateKey)}};
    }

    SettingsEnvironment environment() {
        SettingsEnvironment environment;
        environment.executor = &executor;
        environment.preferences = preferences;
        environment.updater = updater;
        environment.bundleInfo = info_;
        environment.loginItems = &loginItems;
        environment.serviceManagement = &loginItems;
        environment.shortcuts = &shortcuts;
        environment.powerSources = &powerSources;
        environment.alerts = alertsPointer;
        environment.statistics = statistics;
        environment.calendar = utcCalendar();
        return environment;
    }

    /// A stop-notification service over the simulated notification centre.
    std::shared_ptr<StopNotificationService> makeNotifications() {
        auto center = std::make_shared<platform::SimulatedUserNotificationCenter>(
            paths, "com.quillmarsh.zavrino", [this] { return clock.now(); });
        return StopNotificationService::create(
            executor, preferences, [] { return std::optional<std::optional<SessionStopNotice>>(); },
            std::make_shared<SystemStopNotificationAPI>(center));
    }

    /// Runs what the model changes posted (the views' redraws).
    void settle() { executor.runUntilIdle(); }

    TempDir dir;
    platform::Paths paths = platform::Paths::simulated(dir.path());
    platform::UserDefaults defaults{std::string(platform::kApplicationDefaultsDomain), paths};
    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};
    Date now = Date::fromUnixSeconds(1773014400);
    std::shared_ptr<platform::ScriptedAlertPresenter> alertsPointer =
        std::make_shared<platform::ScriptedAlertPresenter>();
    platform::ScriptedAlertPresenter& alerts = *alertsPointer;
    FakeLoginItems loginItems;
    FakeGlobalShortcutService shortcuts;
    FakePowerSources powerSources;
    std::shared_ptr<AppPreferences> preferences;
    std::shared_ptr<UsageStatisticsStore> statistics;
    std::shared_ptr<AppUpdater> updater;
    platform::SimulatedSoftwareUpdateController* updateController = nullptr;

  private:
    platform::BundleInfo info_;
};

}  // namespace zavrino::testing
