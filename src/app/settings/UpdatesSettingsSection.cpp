/*
 * Shows the running version and build, a check button, the automatic-checks switch and a footer
 * about the last check. The constructor builds the widgets and fills the version and build labels
 * once; everything that depends on the updater is set in render(), which runs through rendering_.
 * Clicks go to the updater, and render() reads the outcome back from it, so the widgets show what
 * the updater holds rather than what was clicked.
 */
#include "app/settings/UpdatesSettingsSection.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/qt/DateText.hpp"
#include "platform/qt/FormButton.hpp"
#include "platform/qt/LocalizedText.hpp"
#include "platform/qt/Switch.hpp"
#include "platform/qt/TextStyle.hpp"

namespace zavrino {

QString UpdatesSettingsSection::bundleText(const platform::BundleInfo& info, const char* key) {
    const auto value = info.string(key);
    return value ? QString::fromStdString(*value) : QStringLiteral("\u2014");
}

UpdatesSettingsSection::UpdatesSettingsSection(std::shared_ptr<AppUpdater> updater,
                                               const platform::BundleInfo& info, platform::Calendar calendar,
                                               QWidget* parent)
    : platform::FormSection(platform::localizedText("Updates"), parent),
      updater_(std::move(updater)),
      calendar_(std::move(calendar)),
      rendering_([this] { render(); }) {
    auto* versionRow = new QWidget;
    auto* line = new QHBoxLayout(versionRow);
    line->setContentsMargins(0, 0, 0, 0);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    // The product name and the version are shown as they are, never translated.
    version_ = new QLabel(QStringLiteral("Zavrino ") + bundleText(info, "CFBundleShortVersionString"));
    version_->setObjectName(QStringLiteral("version"));
    // The trailing space belongs to the translated text, so a translation has to keep it or the
    // build number runs into the word.
    build_ = new QLabel(platform::localizedText("Build ") + bundleText(info, "CFBundleVersion"));
    build_->setObjectName(QStringLiteral("build"));
    build_->setFont(platform::TextStyle::caption());
    platform::TextStyle::setSecondary(build_);
    lines->addWidget(version_);
    lines->addWidget(build_);
    line->addLayout(lines);
    line->addStretch(1);
    // Created without a label: the text depends on hasDeferredInstallation(), so render() sets it.
    checkButton_ = new platform::FormButton;
    checkButton_->setObjectName(QStringLiteral("checkForUpdates"));
    connect(checkButton_, &QPushButton::clicked, this, [this] { updater_->checkForUpdates(); });
    line->addWidget(checkButton_, 0, Qt::AlignVCenter);
    addRow(versionRow);

    automaticChecks_ = new platform::Switch(platform::localizedText("Automatically check for updates"));
    automaticChecks_->setObjectName(QStringLiteral("automaticallyCheckForUpdates"));
    connect(automaticChecks_, &platform::Switch::clicked, this,
            [this](bool enabled) { changeAutomaticChecks(enabled); });
    addRow(automaticChecks_);
    // Has to come after both controls exist, since render() uses checkButton_ and automaticChecks_
    // without a null check.
    rendering_.start();
}

void UpdatesSettingsSection::changeAutomaticChecks(bool enabled) {
    // Does nothing while updates are unavailable (the switch is disabled then; a stale view only).
    updater_->setAutomaticallyChecksForUpdates(enabled);
    // What the framework holds, also when it kept its old value.
    rendering_.renderNow();
}

void UpdatesSettingsSection::render() {
    const AppUpdater& updater = *updater_;
    checkButton_->setText(updater.hasDeferredInstallation()
                              ? platform::localizedText("Continue Installing Update…")
                              : platform::localizedText("Check for Updates…"));
    checkButton_->setEnabled(updater.canCheckForUpdates());
    automaticChecks_->showValue(updater.automaticallyChecksForUpdates());
    const bool available = updater.isAvailable();
    automaticChecks_->setEnabled(available);

    QString text;
    // The order of the cases matters: while updates are unavailable the reason is shown even if a
    // last check date exists. The general hint is left for an available updater that has no such
    // date.
    if (!available) {
        text = QString::fromStdString(updater.unavailableReason());
    } else if (const auto last = updater.lastUpdateCheckDate()) {
        const QLocale locale;
        // Date and time patterns are joined into one, so a single format() call renders both with
        // the same calendar and locale.
        const QString pattern = platform::DateText::abbreviatedDateFormat(locale) + QStringLiteral(" ") +
                                platform::DateText::shortTimeFormat(locale);
        text = platform::localizedText("Last checked: ") +
               platform::DateText::format(*last, calendar_, locale, pattern);
    } else {
        text =
            platform::localizedText("Check for new versions of Zavrino. You'll choose when to install them.");
    }
    setFooter(text);
}

}  // namespace zavrino
