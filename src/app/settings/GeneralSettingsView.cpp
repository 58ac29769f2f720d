#include "app/settings/GeneralSettingsView.hpp"

#include <QCheckBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/settings/LoginItemToggle.hpp"
#include "app/settings/PlainForm.hpp"
#include "app/settings/UpdatesSettingsSection.hpp"
#include "foundation/Localized.hpp"

namespace zavrino {

using settingsform::text;

GeneralSettingsView::GeneralSettingsView(const SettingsEnvironment& environment, QWidget* parent)
    : QWidget(parent),
      preferences_(environment.preferences),
      rendering_(*environment.executor, [this] { render(); }) {
    auto* page = new QVBoxLayout(this);
    auto launch = settingsform::addSection(*page);
    loginItem_ = new LoginItemToggle(*environment.loginItems, *environment.serviceManagement);
    launch.rows->addWidget(loginItem_);
    activateAtLaunch_ = settingsform::addSwitch(*launch.rows, text("Activate at launch"), "activateAtLaunch");
    activateAtLaunch_->setToolTip(
        text("Keep your Mac awake using your default duration when Zavrino opens."));
    activateOnLeftClick_ =
        settingsform::addSwitch(*launch.rows, text("Activate on left-click"), "activateOnLeftClick");
    settingsform::addFooter(
        *page, text("When left-click activation is on, right-click the menu bar icon to open the menu."));

    // A click flips the box itself; it then shows the model's value again, whatever the write did.
    connect(activateAtLaunch_, &QCheckBox::clicked, this, [this](bool on) {
        preferences_->setActivateAtLaunch(on);
        rendering_.renderNow();
    });
    connect(activateOnLeftClick_, &QCheckBox::clicked, this, [this](bool on) {
        preferences_->setActivateOnLeftClick(on);
        rendering_.renderNow();
    });

    updates_ = new UpdatesSettingsSection(environment.updater, environment.bundleInfo, *environment.executor);
    page->addWidget(updates_);
    page->addStretch(1);
    rendering_.start();
}

void GeneralSettingsView::sceneDidBecomeActive() {
    loginItem_->sceneDidBecomeActive();
}

void GeneralSettingsView::render() {
    const QSignalBlocker launchBlocker(activateAtLaunch_);
    const QSignalBlocker clickBlocker(activateOnLeftClick_);
    activateAtLaunch_->setChecked(preferences_->activateAtLaunch());
    activateOnLeftClick_->setChecked(preferences_->activateOnLeftClick());
}

}  // namespace zavrino
