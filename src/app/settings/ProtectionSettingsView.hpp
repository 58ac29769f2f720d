#pragma once

#include <QWidget>

#include <memory>

#include "app/engine/AppPreferences.hpp"
#include "app/settings/PowerSourceWatch.hpp"
#include "app/shell/StopNotificationService.hpp"
#include "platform/PowerSources.hpp"
#include "runtime/Executor.hpp"
#include "runtime/RenderTracking.hpp"
#include "runtime/Task.hpp"
#include "runtime/TaskHandle.hpp"

class QComboBox;
class QLabel;
class QPushButton;

namespace zavrino {

namespace platform {
class FormSection;
class Switch;
}  // namespace platform

/// The Protection tab: the rules by which a session stops by itself (low battery with its threshold,
/// thermal pressure) and the switch for the notification after such a stop, with what keeps macOS
/// from showing it. Every control writes its preference at once; the notification permission belongs
/// to the stop-notification service, which may be absent (the switch then only edits the preference).
///
/// Rendering runs inside observation tracking, armed again after each change, and never writes: a
/// switch flips itself when clicked, so after each click the tab renders what the preferences hold.
/// The battery section is there only while `PowerStatus::current` finds a built-in battery, read at
/// each rendering. When shown, the tab refreshes the permission status once (cancelled when hidden);
/// the window calls `sceneDidBecomeActive` whenever its scene becomes active, which refreshes it again
/// in a task that runs to its end.
///
/// Object names for tests: "batterySection", "stopOnLowBatterySwitch", "batteryThresholdPicker",
/// "thermalSwitch", "notifySwitch", "notificationsDeniedLabel", "notificationsFailedLabel",
/// "notificationsTryAgainButton". Main thread only.
class ProtectionSettingsView : public QWidget {
    Q_OBJECT

  public:
    /// `notifications` may be null; `powerSources` must outlive the tab.
    ProtectionSettingsView(std::shared_ptr<AppPreferences> preferences,
                           std::shared_ptr<StopNotificationService> notifications,
                           platform::PowerSources& powerSources, runtime::Executor& executor,
                           QWidget* parent = nullptr);
    ~ProtectionSettingsView() override;
    ProtectionSettingsView(const ProtectionSettingsView&) = delete;
    ProtectionSettingsView& operator=(const ProtectionSettingsView&) = delete;

    /// The settings window's scene became active: the permission status is read again.
    void sceneDidBecomeActive();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void build();
    void render();
    void notifySwitched(bool on);
    /// Starts a refresh of the permission status; an empty handle without a service.
    runtime::TaskHandle refreshAuthorization();
    static runtime::Task<void> refresh(std::weak_ptr<StopNotificationService> notifications);

    std::shared_ptr<AppPreferences> preferences_;
    std::shared_ptr<StopNotificationService> notifications_;
    platform::PowerSources& powerSources_;
    runtime::Executor& executor_;

    platform::FormSection* batterySection_ = nullptr;
    platform::Switch* lowBatterySwitch_ = nullptr;
    QComboBox* thresholdPicker_ = nullptr;
    platform::Switch* thermalSwitch_ = nullptr;
    platform::Switch* notifySwitch_ = nullptr;
    QLabel* deniedLabel_ = nullptr;
    QLabel* failedLabel_ = nullptr;
    QPushButton* tryAgainButton_ = nullptr;

    runtime::TaskHandle shownRefresh_;
    runtime::RenderTracking rendering_{[this] { render(); }};
    /// While the tab is shown: the battery section follows the power sources.
    PowerSourceWatch powerWatch_{&powerSources_, executor_, [this] { rendering_.renderNow(); }};
};

}  // namespace zavrino
