#include "app/settings/UpdatesSettingsSection.hpp"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/settings/PlainForm.hpp"
#include "foundation/Localized.hpp"
#include "platform/qt/DateText.hpp"
#include "platform/qt/TextStyle.hpp"

namespace zavrino {

using settingsform::text;

QString UpdatesSettingsSection::bundleText(const platform::BundleInfo& info, const char* key) {
    const auto value = info.string(key);
    return value ? QString::fromStdString(*value) : QStringLiteral("\u2014");
}

UpdatesSettingsSection::UpdatesSettingsSection(std::shared_ptr<AppUpdater> updater,
                                               const platform::BundleInfo& info, runtime::Executor& executor,
                                               platform::Calendar calendar, QWidget* parent)
    : QWidget(parent),
      updater_(std::move(updater)),
      calendar_(std::move(calendar)),
      rendering_(executor, [this] { render(); }) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    auto section = settingsform::addSection(*page, text("Updates"));

    auto* versionRow = new QHBoxLayout;
    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    // The product name and the version are shown as they are, never translated.
    version_ = new QLabel(QStringLiteral("Zavrino ") + bundleText(info, "CFBundleShortVersionString"));
    version_->setObjectName(QStringLiteral("version"));
    build_ = settingsform::secondaryLabel(text("Build ") + bundleText(info, "CFBundleVersion"),
                                          platform::TextStyle::caption());
    build_->setObjectName(QStringLiteral("build"));
    lines->addWidget(version_);
    lines->addWidget(build_);
    versionRow->addLayout(lines);
    versionRow->addStretch(1);
    checkButton_ = new QPushButton;
    checkButton_->setObjectName(QStringLiteral("checkForUpdates"));
    connect(checkButton_, &QPushButton::clicked, this, [this] { updater_->checkForUpdates(); });
    versionRow->addWidget(checkButton_, 0, Qt::AlignVCenter);
    section.rows->addLayout(versionRow);

    automaticChecks_ = settingsform::addSwitch(*section.rows, text("Automatically check for updates"),
                                               "automaticallyCheckForUpdates");
    connect(automaticChecks_, &QCheckBox::clicked, this,
            [this](bool enabled) { changeAutomaticChecks(enabled); });

    footer_ = settingsform::addFooter(*page, {});
    footer_->setObjectName(QStringLiteral("updatesFooter"));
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
    checkButton_->setText(updater.hasDeferredInstallation() ? text("Continue Installing Update…")
                                                            : text("Check for Updates…"));
    checkButton_->setEnabled(updater.canCheckForUpdates());
    {
        const QSignalBlocker blocker(automaticChecks_);
        automaticChecks_->setChecked(updater.automaticallyChecksForUpdates());
    }
    const bool available = updater.isAvailable();
    automaticChecks_->setEnabled(available);

    QString footer;
    if (!available) {
        footer = QString::fromStdString(updater.unavailableReason());
    } else if (const auto last = updater.lastUpdateCheckDate()) {
        const QLocale locale;
        const QString pattern = platform::DateText::abbreviatedDateFormat(locale) + QStringLiteral(" ") +
                                platform::DateText::shortTimeFormat(locale);
        footer = text("Last checked: ") + platform::DateText::format(*last, calendar_, locale, pattern);
    } else {
        footer = text("Check for new versions of Zavrino. You'll choose when to install them.");
    }
    footer_->setText(footer);
}

}  // namespace zavrino
