/*
 * Builds the General tab from a launch section and the updates section. The two preference
 * switches pass a click to AppPreferences and are then redrawn from it through render(). The login
 * item follows another path: its widget talks to the system services itself, so it is neither
 * connected nor drawn here and only gets told when the window becomes active.
 */
#include "app/settings/GeneralSettingsView.hpp"

#include <QVBoxLayout>

#include "app/settings/LoginItemToggle.hpp"
#include "app/settings/UpdatesSettingsSection.hpp"
#include "platform/qt/FormSection.hpp"
#include "platform/qt/GroupedForm.hpp"
#include "platform/qt/LocalizedText.hpp"
#include "platform/qt/Switch.hpp"

namespace zavrino {

GeneralSettingsView::GeneralSettingsView(const SettingsEnvironment& environment, QWidget* parent)
    : QWidget(parent), preferences_(environment.preferences), rendering_([this] { render(); }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* form = new platform::GroupedForm;
    layout->addWidget(form);

    platform::FormSection* launch = form->addSection();
    // Takes references to both services, so the objects behind the environment's pointers must
    // outlive this view.
    loginItem_ = new LoginItemToggle(*environment.loginItems, *environment.serviceManagement);
    launch->addRow(loginItem_);
    activateAtLaunch_ = new platform::Switch(platform::localizedText("Activate at launch"));
    activateAtLaunch_->setObjectName(QStringLiteral("activateAtLaunch"));
    activateAtLaunch_->setToolTip(
        platform::localizedText("Keep your Mac awake using your default duration when Zavrino opens."));
    launch->addRow(activateAtLaunch_);
    activateOnLeftClick_ = new platform::Switch(platform::localizedText("Activate on left-click"));
    activateOnLeftClick_->setObjectName(QStringLiteral("activateOnLeftClick"));
    launch->addRow(activateOnLeftClick_);
    launch->setFooter(platform::localizedText(
        "When left-click activation is on, right-click the menu bar icon to open the menu."));

    // A click flips the switch itself; it then shows the model's value again, whatever the write did.
    connect(activateAtLaunch_, &platform::Switch::clicked, this, [this](bool on) {
        preferences_->setActivateAtLaunch(on);
        rendering_.renderNow();
    });
    connect(activateOnLeftClick_, &platform::Switch::clicked, this, [this](bool on) {
        preferences_->setActivateOnLeftClick(on);
        rendering_.renderNow();
    });

    // Not touched by render(); this view only creates the section and places it below the launch
    // rows.
    updates_ = new UpdatesSettingsSection(environment.updater, environment.bundleInfo, environment.calendar);
    form->addSection(updates_);
    // Started once both switches exist, because render() dereferences them without a check.
    rendering_.start();
}

void GeneralSettingsView::sceneDidBecomeActive() {
    loginItem_->sceneDidBecomeActive();
}

// Covers just the two values held in the preferences. A further preference switch needs a line
// here as well as a click handler, or it would not follow changes made elsewhere.
void GeneralSettingsView::render() {
    activateAtLaunch_->showValue(preferences_->activateAtLaunch());
    activateOnLeftClick_->showValue(preferences_->activateOnLeftClick());
}

}  // namespace zavrino
