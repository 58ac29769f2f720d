/*
 * Builds a form whose single row is a ShortcutRecorder for the toggle shortcut, bound to the
 * preferences' user defaults and the environment's shortcut service. The recorder does the reading
 * and storing itself; this view only creates and places it.
 */
#include "app/settings/ShortcutSettingsView.hpp"

#include <QVBoxLayout>

#include "app/settings/ShortcutRecorder.hpp"
#include "app/shell/AppDelegate.hpp"
#include "platform/qt/FormSection.hpp"
#include "platform/qt/GroupedForm.hpp"
#include "platform/qt/LocalizedText.hpp"

namespace zavrino {

ShortcutSettingsView::ShortcutSettingsView(const SettingsEnvironment& environment, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* form = new platform::GroupedForm;
    layout->addWidget(form);
    platform::FormSection* section = form->addSection();
    // The name is AppDelegate's own constant, so the recorder's stored key follows any change made
    // to it there.
    recorder_ = new ShortcutRecorder(platform::localizedText("Toggle Zavrino"),
                                     std::string(AppDelegate::kToggleShortcutName),
                                     environment.preferences->defaults(), environment.shortcuts);
    section->addRow(recorder_);
    section->setFooter(platform::localizedText(
        "Choose a shortcut to start or stop Zavrino from any app. Use a combination with "
        "Control, Option, or Command that you don't already use."));
}

}  // namespace zavrino
