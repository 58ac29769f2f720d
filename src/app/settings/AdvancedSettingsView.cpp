#include "app/settings/AdvancedSettingsView.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/engine/PowerStatus.hpp"
#include "app/settings/PlainForm.hpp"
#include "app/shell/MenuBarIconImages.hpp"
#include "foundation/Localized.hpp"

namespace zavrino {

using settingsform::text;

AdvancedSettingsView::AdvancedSettingsView(const SettingsEnvironment& environment, QWidget* parent)
    : QWidget(parent),
      preferences_(environment.preferences),
      powerSources_(environment.powerSources),
      rendering_(*environment.executor, [this] { render(); }) {
    auto* page = new QVBoxLayout(this);

    auto general = settingsform::addSection(*page);
    auto* pickers = new QFormLayout;
    defaultDuration_ = new QComboBox;
    defaultDuration_->setObjectName(QStringLiteral("defaultDuration"));
    for (const AwakeDuration duration : AwakeDuration::allCases())
        defaultDuration_->addItem(QString::fromStdString(duration.durationTitle()),
                                  QVariant::fromValue<qlonglong>(duration.rawValue()));
    pickers->addRow(text("Default duration"), defaultDuration_);

    iconStyle_ = new QComboBox;
    iconStyle_->setObjectName(QStringLiteral("activeStateIndicator"));
    iconStyle_->setIconSize(QSize(18, 18));
    MenuBarIconImages images;
    for (const MenuBarIconStyle style : MenuBarIconStyle::allCases()) {
        // The picture alone; its title is for assistive technologies.
        const int index = iconStyle_->count();
        iconStyle_->addItem(
            images.image(style.iconResource(true)), QString(),
            QString::fromUtf8(style.toString().data(), static_cast<qsizetype>(style.toString().size())));
        iconStyle_->setItemData(index, QString::fromStdString(style.styleTitle()), Qt::AccessibleTextRole);
        iconStyle_->setItemData(index, QString::fromStdString(style.styleTitle()), Qt::ToolTipRole);
    }
    pickers->addRow(text("Active state indicator"), iconStyle_);
    general.rows->addLayout(pickers);
    dimIcon_ =
        settingsform::addSwitch(*general.rows, text("Dim icon while deactivated"), "dimIconWhileDeactivated");

    auto display = settingsform::addSection(*page);
    allowDisplaySleep_ =
        settingsform::addSwitch(*display.rows, text("Allow display to sleep"), "allowDisplaySleep");
    deactivateOnBattery_ = settingsform::addSwitch(
        *display.rows, text("Deactivate when switching to battery"), "deactivateOnBattery");
    displayFooter_ = settingsform::addFooter(*page, {});
    displayFooter_->setObjectName(QStringLiteral("displayFooter"));
    page->addStretch(1);

    connect(defaultDuration_, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
        if (auto duration = AwakeDuration::fromRawValue(defaultDuration_->itemData(index).toLongLong()))
            preferences_->setDefaultDuration(*duration);
        rendering_.renderNow();
    });
    connect(iconStyle_, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
        if (auto style = MenuBarIconStyle::fromString(iconStyle_->itemData(index).toString().toStdString()))
            preferences_->setMenuBarIconStyle(*style);
        rendering_.renderNow();
    });
    connect(dimIcon_, &QCheckBox::clicked, this, [this](bool on) {
        preferences_->setDimIconWhenInactive(on);
        rendering_.renderNow();
    });
    connect(allowDisplaySleep_, &QCheckBox::clicked, this, [this](bool on) {
        preferences_->setAllowDisplaySleep(on);
        rendering_.renderNow();
    });
    connect(deactivateOnBattery_, &QCheckBox::clicked, this, [this](bool on) {
        preferences_->setDeactivateOnBattery(on);
        rendering_.renderNow();
    });
    rendering_.start();
}

void AdvancedSettingsView::render() {
    const AppPreferences& preferences = *preferences_;
    {
        const QSignalBlocker blocker(defaultDuration_);
        defaultDuration_->setCurrentIndex(defaultDuration_->findData(
            QVariant::fromValue<qlonglong>(preferences.defaultDuration().rawValue())));
    }
    {
        const QSignalBlocker blocker(iconStyle_);
        const auto name = preferences.menuBarIconStyle().toString();
        const int index =
            iconStyle_->findData(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
        iconStyle_->setCurrentIndex(index);
        iconStyle_->setAccessibleName(text("Active state indicator"));
        iconStyle_->setAccessibleDescription(iconStyle_->itemData(index, Qt::AccessibleTextRole).toString());
    }
    const QSignalBlocker dimBlocker(dimIcon_);
    const QSignalBlocker displayBlocker(allowDisplaySleep_);
    const QSignalBlocker batteryBlocker(deactivateOnBattery_);
    dimIcon_->setChecked(preferences.dimIconWhenInactive());
    allowDisplaySleep_->setChecked(preferences.allowDisplaySleep());
    deactivateOnBattery_->setChecked(preferences.deactivateOnBattery());

    const bool battery = powerSources_ && PowerStatus::current(*powerSources_).hasInternalBattery;
    deactivateOnBattery_->setVisible(battery);
    displayFooter_->setText(
        battery
            ? text(
                  "Display changes apply to the current session without extending its duration. Reconnecting "
                  "power doesn't reactivate Zavrino.")
            : text("Display changes apply to the current session without extending its duration."));
}

}  // namespace zavrino
