#pragma once

#include <memory>

#include <QWidget>

#include "app/settings/PowerSourceWatch.hpp"
#include "app/settings/SettingsEnvironment.hpp"
#include "runtime/RenderTracking.hpp"

class QComboBox;

namespace zavrino {

class LidWakeSettingsSection;

namespace platform {
class FormSection;
class GroupedForm;
class Switch;
}  // namespace platform

/// The Advanced tab: the default duration, the menu-bar icon shown while a session runs, dimming of
/// the icon while none does, display sleep during a session and stopping on the switch to battery
/// power (only on a machine with a built-in battery, read again whenever the power sources change while
/// the tab is shown). Every control writes its preference at once and follows the preferences whatever
/// changes them (the menu, for one). Below them it hosts the
/// background-service section, when the application has a background-service setup. Main thread only.
class AdvancedSettingsView final : public QWidget {
    Q_OBJECT

  public:
    explicit AdvancedSettingsView(const SettingsEnvironment& environment, QWidget* parent = nullptr);

    /// Draws the tab again from the preferences and a fresh reading of the power sources.
    void render();
    /// The window came to the front again.
    void sceneDidBecomeActive();
    /// None without a background-service setup.
    LidWakeSettingsSection* lidWakeSection() const { return lidWakeSection_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    /// Draws again what follows the battery.
    void powerSourcesChanged();

    std::shared_ptr<AppPreferences> preferences_;
    platform::PowerSources* powerSources_;
    platform::GroupedForm* form_ = nullptr;
    QComboBox* defaultDuration_ = nullptr;
    QComboBox* iconStyle_ = nullptr;
    platform::Switch* dimIcon_ = nullptr;
    platform::FormSection* display_ = nullptr;
    platform::Switch* allowDisplaySleep_ = nullptr;
    platform::Switch* deactivateOnBattery_ = nullptr;
    LidWakeSettingsSection* lidWakeSection_ = nullptr;
    runtime::RenderTracking rendering_;
    /// While the tab is shown: the battery switch and the footer follow the power sources.
    PowerSourceWatch powerWatch_;
};

}  // namespace zavrino
