#pragma once

#include <memory>

#include <QWidget>

#include "app/settings/SettingsEnvironment.hpp"
#include "runtime/RenderTracking.hpp"

namespace zavrino {

namespace platform {
class Switch;
}

class LoginItemToggle;
class UpdatesSettingsSection;

/// The General tab: launch at login, activation when the application opens, what a left click on
/// the menu-bar icon does, and the updates section. The two preference switches write through at
/// once and follow the preferences whatever changes them. Main thread only.
class GeneralSettingsView final : public QWidget {
    Q_OBJECT

  public:
    explicit GeneralSettingsView(const SettingsEnvironment& environment, QWidget* parent = nullptr);

    LoginItemToggle& loginItemToggle() const { return *loginItem_; }
    /// The settings window became the active window again.
    void sceneDidBecomeActive();

  private:
    void render();

    std::shared_ptr<AppPreferences> preferences_;
    LoginItemToggle* loginItem_ = nullptr;
    platform::Switch* activateAtLaunch_ = nullptr;
    platform::Switch* activateOnLeftClick_ = nullptr;
    UpdatesSettingsSection* updates_ = nullptr;
    runtime::RenderTracking rendering_;
};

}  // namespace zavrino
