#include "app/settings/ShortcutSettingsView.hpp"

#include <QVBoxLayout>

#include "app/settings/PlainForm.hpp"
#include "app/settings/ShortcutRecorder.hpp"
#include "app/shell/AppDelegate.hpp"
#include "foundation/Localized.hpp"

namespace zavrino {

ShortcutSettingsView::ShortcutSettingsView(const SettingsEnvironment& environment, QWidget* parent)
    : QWidget(parent) {
    auto* page = new QVBoxLayout(this);
    auto section = settingsform::addSection(*page);
    recorder_ = new ShortcutRecorder(QString::fromStdString(localized("Toggle Zavrino")),
                                     std::string(AppDelegate::kToggleShortcutName),
                                     environment.preferences->defaults(), environment.shortcuts);
    section.rows->addWidget(recorder_);
    settingsform::addFooter(*page, QString::fromStdString(localized(
                                       "Choose a shortcut to start or stop Zavrino from any app. Use a "
                                       "combination with Control, Option, or Command that you don't "
                                       "already use.")));
    page->addStretch(1);
}

}  // namespace zavrino
