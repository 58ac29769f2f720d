/*
 * Builds the Advanced tab and keeps its controls in step with the shared preferences. Data runs in
 * a circle: a user's choice is written to AppPreferences, then render() reads the preferences back
 * into the controls, so these show what was stored rather than what was clicked. Battery presence
 * is not a preference; render() reads it afresh, and the power watch, which runs between show and
 * hide, asks for a redraw when the sources change. The lid-wake section is optional, so each use
 * of it checks for null first.
 */
#include "app/settings/AdvancedSettingsView.hpp"

#include <QComboBox>
#include <QVBoxLayout>

#include "app/engine/PowerStatus.hpp"
#include "app/setup/settings/LidWakeSettingsSection.hpp"
#include "app/shell/MenuBarIconImages.hpp"
#include "platform/qt/CachedPixmap.hpp"
#include "platform/qt/FormSection.hpp"
#include "platform/qt/GroupedForm.hpp"
#include "platform/qt/LocalizedText.hpp"
#include "platform/qt/Switch.hpp"

namespace zavrino {

namespace {

// Side length of the picker's icons; pickerImage() renders at double this, 36 for 18.
constexpr int kPickerIconSize = 18;

// The text form of a style serves as the picker's item data. The constructor stores it, the
// activated handler parses it back with fromString(), and render() searches for it, so all three
// must use the same form.
QString styleName(MenuBarIconStyle style) {
    const auto name = style.toString();
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

/// The style's active-state image as the picker shows it, drawn once per process: a fresh vector
/// icon in every window would leave its rendering behind in the toolkit's cache.
QIcon pickerImage(MenuBarIconImages& images, MenuBarIconStyle style) {
    // The resource name becomes part of the cache key, so styles with different active-state
    // images get separate entries, while a second window asking for the same style finds the first
    // one's pixmap.
    const std::string_view resource = style.iconResource(true);
    const QString key = QStringLiteral("zavrino.pickerImage/") +
                        QString::fromUtf8(resource.data(), static_cast<qsizetype>(resource.size()));
    const QIcon image = images.image(resource);
    // Checked before the cache is consulted, so an image that could not be loaded gives an empty
    // icon and leaves no entry under its key.
    if (image.isNull())
        return {};
    // Twice the picker's icon size, so that it stays sharp on dense screens.
    return QIcon(platform::CachedPixmap::of(key, [&] { return image.pixmap(kPickerIconSize * 2); }));
}

}  // namespace

AdvancedSettingsView::AdvancedSettingsView(const SettingsEnvironment& environment, QWidget* parent)
    : QWidget(parent),
      preferences_(environment.preferences),
      powerSources_(environment.powerSources),
      rendering_([this] { render(); }),
      powerWatch_(environment.powerSources, *environment.executor, [this] { powerSourcesChanged(); }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    form_ = new platform::GroupedForm;
    layout->addWidget(form_);

    platform::FormSection* general = form_->addSection();
    defaultDuration_ = new QComboBox;
    defaultDuration_->setObjectName(QStringLiteral("defaultDuration"));
    // Each item carries the raw value as qlonglong. render() looks items up with the same type,
    // and the handler below converts it back, so the visible title can be translated freely.
    for (const AwakeDuration duration : AwakeDuration::allCases())
        defaultDuration_->addItem(QString::fromStdString(duration.durationTitle()),
                                  QVariant::fromValue<qlonglong>(duration.rawValue()));
    general->addLabeledRow(platform::localizedText("Default duration"), defaultDuration_);

    iconStyle_ = new QComboBox;
    iconStyle_->setObjectName(QStringLiteral("activeStateIndicator"));
    iconStyle_->setAccessibleName(platform::localizedText("Active state indicator"));
    iconStyle_->setIconSize(QSize(kPickerIconSize, kPickerIconSize));
    MenuBarIconImages images;
    for (const MenuBarIconStyle style : MenuBarIconStyle::allCases()) {
        // The picture alone; its title is for assistive technologies (and the tooltip).
        const int index = iconStyle_->count();
        const QString title = QString::fromStdString(style.styleTitle());
        iconStyle_->addItem(pickerImage(images, style), QString(), styleName(style));
        iconStyle_->setItemData(index, title, Qt::AccessibleTextRole);
        iconStyle_->setItemData(index, title, Qt::ToolTipRole);
    }
    general->addLabeledRow(platform::localizedText("Active state indicator"), iconStyle_);
    dimIcon_ = new platform::Switch(platform::localizedText("Dim icon while deactivated"));
    dimIcon_->setObjectName(QStringLiteral("dimIconWhileDeactivated"));
    general->addRow(dimIcon_);

    display_ = form_->addSection();
    allowDisplaySleep_ = new platform::Switch(platform::localizedText("Allow display to sleep"));
    allowDisplaySleep_->setObjectName(QStringLiteral("allowDisplaySleep"));
    display_->addRow(allowDisplaySleep_);
    deactivateOnBattery_ =
        new platform::Switch(platform::localizedText("Deactivate when switching to battery"));
    deactivateOnBattery_->setObjectName(QStringLiteral("deactivateOnBattery"));
    display_->addRow(deactivateOnBattery_);

    // The coordinator is asked for only when a setup exists, and it may still come back null. In
    // either case lidWakeSection_ stays null and the tab ends with the display section. Service
    // management, alerts and the executor are dereferenced for this section alone, apart from the
    // executor, which the power watch needs as well.
    if (environment.lidWakeSetup && environment.lidWakeCoordinator) {
        if (auto coordinator = environment.lidWakeCoordinator()) {
            lidWakeSection_ = new LidWakeSettingsSection(environment.lidWakeSetup, std::move(coordinator),
                                                         *environment.serviceManagement, *environment.alerts,
                                                         *environment.executor);
            form_->addSection(lidWakeSection_);
        }
    }

    // QComboBox emits activated only for a choice made by the user, not for setCurrentIndex(), so
    // drawing from the preferences does not write them back. If the item's value is not a known
    // duration, nothing is stored and the redraw returns the picker to the current preference.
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
    // Connects one switch to one bool setter of AppPreferences. The inner lambda copies the member
    // pointer because it runs long after this helper and its parameters are gone.
    const auto writeThrough = [this](platform::Switch* control, void (AppPreferences::*set)(bool)) {
        connect(control, &platform::Switch::clicked, this, [this, set](bool on) {
            ((*preferences_).*set)(on);
            rendering_.renderNow();
        });
    };
    writeThrough(dimIcon_, &AppPreferences::setDimIconWhenInactive);
    writeThrough(allowDisplaySleep_, &AppPreferences::setAllowDisplaySleep);
    writeThrough(deactivateOnBattery_, &AppPreferences::setDeactivateOnBattery);
    // Comes last because render() dereferences the controls without null checks, so all of them
    // must exist by now.
    rendering_.start();
}

void AdvancedSettingsView::sceneDidBecomeActive() {
    // Only a section the person can see reads the service again.
    if (lidWakeSection_ && lidWakeSection_->isVisible())
        lidWakeSection_->sceneDidBecomeActive();
}

void AdvancedSettingsView::showEvent(QShowEvent* event) {
    // The order matters for a tab that was hidden: the watch was stopped meanwhile, so one reading
    // is taken by hand before it starts to report later changes.
    QWidget::showEvent(event);
    // The battery may have come or gone while the tab was away.
    powerSourcesChanged();
    powerWatch_.start();
}

void AdvancedSettingsView::powerSourcesChanged() {
    // No battery state is stored in this class; drawing again is enough, since render() takes its
    // own reading.
    rendering_.renderNow();
    // The hosted section names the feature by the battery too.
    if (lidWakeSection_)
        lidWakeSection_->render();
}

void AdvancedSettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Pairs with the start in showEvent(), so a hidden tab does no redraws for power source
    // changes.
    powerWatch_.stop();
}

void AdvancedSettingsView::render() {
    const AppPreferences& preferences = *preferences_;
    {
        // Keeps listeners of the picker quiet while the index is set from the model. If no item
        // holds the stored value, findData() returns -1 and the picker shows no selection.
        const QSignalBlocker blocker(defaultDuration_);
        defaultDuration_->setCurrentIndex(defaultDuration_->findData(
            QVariant::fromValue<qlonglong>(preferences.defaultDuration().rawValue())));
    }
    {
        const QSignalBlocker blocker(iconStyle_);
        const int index = iconStyle_->findData(styleName(preferences.menuBarIconStyle()));
        iconStyle_->setCurrentIndex(index);
        // The items have no visible text, so the chosen style's title is passed on as the
        // description for assistive technologies. With index -1 the item data is invalid and the
        // description becomes empty.
        iconStyle_->setAccessibleDescription(iconStyle_->itemData(index, Qt::AccessibleTextRole).toString());
    }
    dimIcon_->showValue(preferences.dimIconWhenInactive());
    allowDisplaySleep_->showValue(preferences.allowDisplaySleep());
    deactivateOnBattery_->showValue(preferences.deactivateOnBattery());

    // Without a power source object the machine counts as having no battery, which hides the
    // switch and picks the shorter footer. Hiding does not change the stored preference.
    const bool battery = powerSources_ && PowerStatus::current(*powerSources_).hasInternalBattery;
    deactivateOnBattery_->setVisible(battery);
    display_->setFooter(
        battery ? platform::localizedText(
                      "Display changes apply to the current session without extending its duration. "
                      "Reconnecting power doesn't reactivate Zavrino.")
                : platform::localizedText(
                      "Display changes apply to the current session without extending its duration."));
}

}  // namespace zavrino
