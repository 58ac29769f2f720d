/*
 * Builds the Protection page once, in the constructor; afterwards `render` alone sets what the
 * controls show, from the preferences, the power sources and the notification service. A click
 * handler writes its preference or makes its request and then asks `rendering_` for a new pass, so
 * no control is the source of its own state. Showing the page starts the power watch and a
 * permission refresh kept in `shownRefresh_`, and hiding it ends both. The refresh runs as a
 * coroutine that holds nothing of the tab, so it can outlast it.
 */
#include "app/settings/ProtectionSettingsView.hpp"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <utility>

#include "app/engine/BatteryThreshold.hpp"
#include "app/engine/PowerStatus.hpp"
#include "platform/qt/FormButton.hpp"
#include "platform/qt/FormSection.hpp"
#include "platform/qt/GroupedForm.hpp"
#include "platform/qt/LocalizedText.hpp"
#include "platform/qt/Switch.hpp"
#include "platform/qt/TextStyle.hpp"
#include "runtime/Cancellation.hpp"

namespace zavrino {

namespace {

using platform::NotificationAuthorizationStatus;
using platform::TextStyle;

// The label has no parent yet, so the caller must add it to a form. It wraps, so a long
// translation grows downwards instead of widening the page.
QLabel* calloutNote(const QString& content, const char* name) {
    auto* label = new QLabel(content);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(TextStyle::callout());
    label->setWordWrap(true);
    TextStyle::setSecondary(label);
    return label;
}

}  // namespace

ProtectionSettingsView::ProtectionSettingsView(std::shared_ptr<AppPreferences> preferences,
                                               std::shared_ptr<StopNotificationService> notifications,
                                               platform::PowerSources& powerSources,
                                               runtime::Executor& executor, QWidget* parent)
    : QWidget(parent),
      preferences_(std::move(preferences)),
      notifications_(std::move(notifications)),
      powerSources_(powerSources),
      executor_(executor) {
    build();
    // Must follow `build`: `render` uses the widget pointers without checking them.
    rendering_.start();
}

ProtectionSettingsView::~ProtectionSettingsView() {
    // Letting go of a handle does not end its task, as `sceneDidBecomeActive` relies on. A tab
    // destroyed while shown may never reach its own `hideEvent`, so the cancel is repeated here.
    shownRefresh_.cancel();
}

void ProtectionSettingsView::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* form = new platform::GroupedForm(this);
    column->addWidget(form);

    batterySection_ = form->addSection(platform::localizedText("Battery"));
    batterySection_->setObjectName(QStringLiteral("batterySection"));
    lowBatterySwitch_ = new platform::Switch(platform::localizedText("Stop on low battery"));
    lowBatterySwitch_->setObjectName(QStringLiteral("stopOnLowBatterySwitch"));
    batterySection_->addRow(lowBatterySwitch_);
    // The switch has already flipped by the time this runs. Rendering at once puts it back in line
    // with what the preferences hold.
    connect(lowBatterySwitch_, &platform::Switch::clicked, this, [this](bool on) {
        preferences_->setStopOnLowBattery(on);
        rendering_.renderNow();
    });
    // Each item carries the threshold's raw value as its data, so `render` and the handler below
    // go by value, and the order or wording of the items can change freely.
    thresholdPicker_ = new QComboBox();
    thresholdPicker_->setObjectName(QStringLiteral("batteryThresholdPicker"));
    for (BatteryThreshold threshold : BatteryThreshold::allCases())
        thresholdPicker_->addItem(QString::fromStdString(threshold.thresholdTitle()),
                                  QVariant::fromValue(static_cast<qlonglong>(threshold.rawValue())));
    batterySection_->addLabeledRow(platform::localizedText("Stop at or below"), thresholdPicker_);
    thresholdPicker_->setAccessibleName(platform::localizedText("Stop at or below"));
    // `activated` comes only from a choice the person makes, not from `setCurrentIndex`, so
    // rendering cannot lead back here.
    connect(thresholdPicker_, &QComboBox::activated, this, [this](int index) {
        // A raw value that gives no threshold leaves the preference alone; the rendering then
        // returns the picker to the stored one.
        if (auto threshold = BatteryThreshold::fromRawValue(thresholdPicker_->itemData(index).toLongLong()))
            preferences_->setBatteryThreshold(*threshold);
        rendering_.renderNow();
    });
    batterySection_->setFooter(
        platform::localizedText("Only on battery power. Charging does not restart the session."));

    // This section and the next are never hidden as a whole, so local pointers are enough for
    // them.
    platform::FormSection* thermal = form->addSection(platform::localizedText("Thermal Protection"));
    thermalSwitch_ = new platform::Switch(platform::localizedText("Stop under thermal pressure"));
    thermalSwitch_->setObjectName(QStringLiteral("thermalSwitch"));
    thermal->addRow(thermalSwitch_);
    connect(thermalSwitch_, &platform::Switch::clicked, this, [this](bool on) {
        preferences_->setStopOnThermalPressure(on);
        rendering_.renderNow();
    });
    thermal->setFooter(platform::localizedText(
        "Stop when macOS reports serious or critical thermal pressure. This is not a temperature reading."));

    platform::FormSection* notices = form->addSection(platform::localizedText("Notifications"));
    notifySwitch_ = new platform::Switch(platform::localizedText("Notify after an automatic stop"));
    notifySwitch_->setObjectName(QStringLiteral("notifySwitch"));
    notices->addRow(notifySwitch_);
    connect(notifySwitch_, &platform::Switch::clicked, this, [this](bool on) { notifySwitched(on); });
    deniedLabel_ = calloutNote(
        platform::localizedText("Allow Zavrino notifications in System Settings → Notifications."),
        "notificationsDeniedLabel");
    notices->addRow(deniedLabel_);
    failedLabel_ = calloutNote(platform::localizedText("Couldn't access notification settings. Try again."),
                               "notificationsFailedLabel");
    notices->addRow(failedLabel_);
    tryAgainButton_ = new platform::FormButton(platform::localizedText("Try Again"));
    tryAgainButton_->setObjectName(QStringLiteral("notificationsTryAgainButton"));
    // Keeps the button at the width of its text at most, where the row could otherwise stretch it.
    tryAgainButton_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    notices->addRow(tryAgainButton_);
    connect(tryAgainButton_, &QPushButton::clicked, this, [this] {
        if (notifications_)
            notifications_->requestAuthorization();
        rendering_.renderNow();
    });
    notices->setFooter(
        platform::localizedText("The reason always appears in the menu. Manual stops stay quiet."));
}

void ProtectionSettingsView::render() {
    // Hiding the section leaves its preferences as they are, so they show again unchanged when a
    // battery returns.
    batterySection_->setVisible(PowerStatus::current(powerSources_).hasInternalBattery);
    const bool stopsOnLowBattery = preferences_->stopOnLowBattery();
    lowBatterySwitch_->showValue(stopsOnLowBattery);
    {
        // Keeps the index change made by rendering from being announced as a change of selection.
        const QSignalBlocker blocker(thresholdPicker_);
        // The lookup needs the same `qlonglong` cast as the items got in `build`. A stored value
        // that is not among the items gives -1, which leaves the picker without a selection.
        thresholdPicker_->setCurrentIndex(thresholdPicker_->findData(
            QVariant::fromValue(static_cast<qlonglong>(preferences_->batteryThreshold().rawValue()))));
    }
    // Disabled, the picker still shows the stored threshold.
    thresholdPicker_->setEnabled(stopsOnLowBattery);
    thermalSwitch_->showValue(preferences_->stopOnThermalPressure());

    const bool notifies = preferences_->notifyOnAutomaticStop();
    notifySwitch_->showValue(notifies);
    // Locked while a permission request is under way, so that it cannot be flipped in the middle
    // of one. Without a service the inner condition is false and the switch stays usable.
    notifySwitch_->setEnabled(!(notifications_ && notifications_->isRequestingAuthorization()));
    // Permission matters only with a service and the preference on; otherwise both notes and the
    // button are hidden. With the preference on, a denied status and no failure, only the denied
    // note shows.
    const bool showsPermission = notifications_ && notifies;
    deniedLabel_->setVisible(showsPermission && notifications_->authorizationStatus() ==
                                                    NotificationAuthorizationStatus::denied);
    const bool failed = showsPermission && notifications_->authorizationFailed();
    failedLabel_->setVisible(failed);
    tryAgainButton_->setVisible(failed);
}

// Switching off only writes the preference and makes no request.
void ProtectionSettingsView::notifySwitched(bool on) {
    // The preference first, so that the service's request already finds it on.
    preferences_->setNotifyOnAutomaticStop(on);
    if (on && notifications_)
        notifications_->requestAuthorization();
    rendering_.renderNow();
}

runtime::TaskHandle ProtectionSettingsView::refreshAuthorization() {
    // The caller may cancel the empty handle like any other, as `hideEvent` does.
    if (!notifications_)
        return {};
    return runtime::spawn(executor_, refresh(notifications_));
}

// Static, with a weak pointer taken by value, because the task may go on after the tab is gone: it
// must use no member, and it must not keep the service alive.
runtime::Task<void> ProtectionSettingsView::refresh(std::weak_ptr<StopNotificationService> notifications) {
    // A tab hidden before its refresh began reads nothing; one hidden later cancels the read it awaits.
    if (runtime::isCancelled())
        co_return;
    auto service = notifications.lock();
    if (!service)
        co_return;
    runtime::Task<void> reading = service->refreshAuthorizationStatus();
    // The strong pointer is needed only to start the read. Released before the wait, it does not
    // let this coroutine prolong the service's life while suspended.
    service.reset();
    co_await std::move(reading);
}

void ProtectionSettingsView::sceneDidBecomeActive() {
    // A task of its own that runs to its end, even when the tab goes meanwhile.
    refreshAuthorization();
}

void ProtectionSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The battery may have come or gone while the tab was away.
    rendering_.renderNow();
    // Started after the rendering above, which covers what changed before; from here on notices
    // bring new renderings.
    powerWatch_.start();
    shownRefresh_ = refreshAuthorization();
}

void ProtectionSettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    powerWatch_.stop();
    // The exchange leaves an empty handle behind, so the destructor does not cancel the same task
    // a second time.
    std::exchange(shownRefresh_, {}).cancel();
}

}  // namespace zavrino
