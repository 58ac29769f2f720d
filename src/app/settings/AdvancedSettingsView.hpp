#pragma once

#include <memory>

#include <QWidget>

#include "app/settings/RenderTracking.hpp"
#include "app/settings/SettingsEnvironment.hpp"

class QComboBox;

namespace zavrino {

namespace platform {
class FormSection;
class GroupedForm;
class Switch;
}  // namespace platform

/// The Advanced tab: the default duration, the menu-bar icon shown while a session runs, dimming of
/// the icon while none does, display sleep during a session and stopping on the switch to battery
/// power (only on a machine with a built-in battery). Every control writes its preference at once and
/// follows the preferences whatever changes them (the menu, for one). Main thread only.
class AdvancedSettingsView final : public QWidget {
    Q_OBJECT

  public:
    explicit AdvancedSettingsView(const SettingsEnvironment& environment, QWidget* parent = nullptr);

    /// Draws the tab again from the preferences and a fresh reading of the power sources.
    void render();

  private:
    std::shared_ptr<AppPreferences> preferences_;
    platform::PowerSources* powerSources_;
    platform::GroupedForm* form_ = nullptr;
    QComboBox* defaultDuration_ = nullptr;
    QComboBox* iconStyle_ = nullptr;
    platform::Switch* dimIcon_ = nullptr;
    platform::FormSection* display_ = nullptr;
    platform::Switch* allowDisplaySleep_ = nullptr;
    platform::Switch* deactivateOnBattery_ = nullptr;
    RenderTracking rendering_;
};

}  // namespace zavrino
