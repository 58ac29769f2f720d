/*
 * Checks the settings tab for stopping on low battery or heat and for the notification about it,
 * from the click down to the stored value and back. The tab works on real preferences and a real
 * notification service, while the notification centre, the power sources and the clock are
 * controlled by the test. Permission travels from the centre into the service through a refresh or
 * a request, and from there into the rows below the switch, so a change in the centre shows only
 * after one of these has run. As the executor is driven by hand, the state between a click and
 * settle() can be checked too.
 */
#include "app/settings/ProtectionSettingsView.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakePowerSources.hpp"
#include "SettingsTestSupport.hpp"
#include "TempDir.hpp"
#include "app/shell/SystemStopNotificationAPI.hpp"
#include "foundation/Paths.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/qt/FormSection.hpp"
#include "platform/qt/Switch.hpp"
#include "platform/simulated/SimulatedUserNotificationCenter.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"

namespace zavrino {
namespace {

using platform::NotificationAuthorizationStatus;
using Status = NotificationAuthorizationStatus;
using Answer = platform::SimulatedUserNotificationCenter::PromptAnswer;

// The members are public because the table of cases reaches them through a reference to this
// class. From a test's derived class, protected members could not be used that way.
class ProtectionSettingsViewTest : public testing::TabTest<ProtectionSettingsView> {
  public:
    // The service is built from preferences and center, so those two must stay declared before it:
    // members are initialised in the order of their declaration, whatever the order of this list.
    ProtectionSettingsViewTest()
        : preferences(std::make_shared<AppPreferences>(defaults, executor)),
          center(std::make_shared<platform::SimulatedUserNotificationCenter>(paths, "com.quillmarsh.zavrino",
                                                                             [this] { return clock.now(); })),
          service(StopNotificationService::create(
              executor, preferences, [] { return std::optional<std::optional<SessionStopNotice>>(); },
              std::make_shared<SystemStopNotificationAPI>(center))) {
        // Gives every test a battery to start with, so the battery section is present unless the
        // test takes it away.
        power.setBattery("AC Power", 80);
    }
    // The tab belongs to the base class and would otherwise outlive the service and power declared
    // here. It goes first, and the executor is drained while everything its queued work may use
    // still exists.
    ~ProtectionSettingsViewTest() override {
        tab.reset();
        executor.runUntilIdle();
    }

    void makeTab() override { makeTab(true); }
    // Without the service the tab gets a null pointer, which stands for a build that cannot
    // notify; the switch must still work then.
    void makeTab(bool withService) {
        tab = std::make_unique<ProtectionSettingsView>(preferences, withService ? service : nullptr, power,
                                                       executor);
        tab->resize(480, tab->sizeHint().height());
    }

    platform::Switch* notifySwitch() { return child<platform::Switch>("notifySwitch"); }
    QComboBox* picker() { return child<QComboBox>("batteryThresholdPicker"); }

    /// The rows that follow the notification switch, by name.
    std::vector<std::string> permissionRows() {
        std::vector<std::string> shown;
        for (const char* name :
             {"notificationsDeniedLabel", "notificationsFailedLabel", "notificationsTryAgainButton"})
            if (shows(name))
                shown.push_back(name);
        return shown;
    }

    /// Makes the service's last permission request fail.
    void failARequest() {
        // The centre keeps this answer afterwards, so a test that wants a later request to succeed
        // must set another one. A failed assertion leaves only this helper; the test itself goes
        // on.
        center->setPromptAnswer(Answer::fail);
        service->requestAuthorization();
        settle();
        ASSERT_TRUE(service->authorizationFailed());
    }
    /// Has the service read `status` from the centre.
    void readStatus(Status status) {
        // The new status is set in the centre first, since the service learns of it only through
        // the refresh that follows.
        center->setAuthorizationStatus(status);
        runtime::spawn(executor, service->refreshAuthorizationStatus());
        settle();
        ASSERT_EQ(service->authorizationStatus(), status);
    }

    std::shared_ptr<AppPreferences> preferences;
    std::shared_ptr<platform::SimulatedUserNotificationCenter> center;
    std::shared_ptr<StopNotificationService> service;
    testing::FakePowerSources power;
};

// Denial and failure are independent: the first adds one row, the second adds two, and both
// together give three. A switch that is off, or a missing service, hides them all.
TEST_F(ProtectionSettingsViewTest, ThePermissionDecidesWhatFollowsTheSwitch) {
    const std::string denied = "notificationsDeniedLabel";
    const std::string failed = "notificationsFailedLabel";
    const std::string tryAgain = "notificationsTryAgainButton";
    struct Case {
        const char* name;
        bool switchOn;
        bool withService;
        std::function<void(ProtectionSettingsViewTest&)> permission;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {"not yet read", true, true, [](auto&) {}, {}},
        {"not determined", true, true, [](auto& t) { t.readStatus(Status::notDetermined); }, {}},
        {"authorized", true, true, [](auto& t) { t.readStatus(Status::authorized); }, {}},
        {"provisional", true, true, [](auto& t) { t.readStatus(Status::provisional); }, {}},
        {"ephemeral", true, true, [](auto& t) { t.readStatus(Status::ephemeral); }, {}},
        {"denied", true, true, [](auto& t) { t.readStatus(Status::denied); }, {denied}},
        {"failure recorded", true, true, [](auto& t) { t.failARequest(); }, {failed, tryAgain}},
        {"denied and failure recorded",
         true,
         true,
         [](auto& t) {
             // The failure has to come first. Once the status is denied it counts as determined,
             // macOS is no longer asked, and no failure could be recorded.
             t.failARequest();
             t.readStatus(Status::denied);
         },
         {denied, failed, tryAgain}},
        {"switch off, denied and failure recorded",
         false,
         true,
         [](auto& t) {
             t.failARequest();
             t.readStatus(Status::denied);
         },
         {}},
        {"no service", true, false, [](auto&) {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tab.reset();
        // The centre is shared by all cases, so the status left by the case before must be undone.
        center->setAuthorizationStatus(Status::notDetermined);
        // A new service has neither read a status nor recorded a failure. Keeping the old one
        // would carry, for example, the denial of one case into the next.
        service = StopNotificationService::create(
            executor, preferences, [] { return std::optional<std::optional<SessionStopNotice>>(); },
            std::make_shared<SystemStopNotificationAPI>(center));
        preferences->setNotifyOnAutomaticStop(c.switchOn);
        c.permission(*this);
        // Built, not shown: showing would read the status again.
        makeTab(c.withService);
        settle();
        EXPECT_EQ(notifySwitch()->isChecked(), c.switchOn);
        EXPECT_TRUE(notifySwitch()->isEnabled());
        EXPECT_EQ(permissionRows(), c.rows);
    }
}

TEST_F(ProtectionSettingsViewTest, TurningNotificationsOnAsksAndTheSwitchWaitsForTheAnswer) {
    // The order matters: the steps after the loop go on with the tab and the denied status that
    // the second round leaves behind.
    for (Answer answer : {Answer::allow, Answer::deny}) {
        tab.reset();
        // Without this the second round would find the status already determined by the first, and
        // no question would come.
        center->setAuthorizationStatus(Status::notDetermined);
        center->setPromptAnswer(answer);
        preferences->setNotifyOnAutomaticStop(false);
        show();
        QTest::mouseClick(notifySwitch(), Qt::LeftButton);
        // The preference is written at once and does not wait for the answer. It also stays on
        // after a denial, which is why the row about it can show.
        EXPECT_TRUE(preferences->notifyOnAutomaticStop());
        EXPECT_TRUE(notifySwitch()->isChecked());
        EXPECT_FALSE(notifySwitch()->isEnabled()) << "disabled while macOS asks";
        settle();
        EXPECT_TRUE(notifySwitch()->isEnabled());
        EXPECT_EQ(service->authorizationStatus(),
                  answer == Answer::allow ? Status::authorized : Status::denied);
        EXPECT_EQ(permissionRows(), answer == Answer::allow
                                        ? std::vector<std::string>{}
                                        : std::vector<std::string>{"notificationsDeniedLabel"});
    }

    // Off while denied: the text goes and nothing is asked (a prompt now would fail).
    center->setPromptAnswer(Answer::fail);
    // A request made here would fail and be recorded, because the centre is now set to fail. That
    // makes an unwanted question visible in authorizationFailed() below.
    QTest::mouseClick(notifySwitch(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(preferences->notifyOnAutomaticStop());
    EXPECT_TRUE(permissionRows().empty());
    // On again while denied: the status is determined, so macOS is not asked; the denial shows.
    QTest::mouseClick(notifySwitch(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(service->authorizationFailed());
    EXPECT_EQ(permissionRows(), std::vector<std::string>{"notificationsDeniedLabel"});
}

TEST_F(ProtectionSettingsViewTest, TryAgainHidesTheFailureWhileTheNewRequestRuns) {
    preferences->setNotifyOnAutomaticStop(true);
    failARequest();
    show();
    ASSERT_EQ(permissionRows(),
              (std::vector<std::string>{"notificationsFailedLabel", "notificationsTryAgainButton"}));
    // Replaces the failing answer that failARequest() left in the centre.
    center->setPromptAnswer(Answer::allow);
    QTest::mouseClick(child<QPushButton>("notificationsTryAgainButton"), Qt::LeftButton);
    // Looked at before settle(), so the new request is still open: the old failure is gone
    // already, and the switch is locked until the answer arrives.
    EXPECT_TRUE(permissionRows().empty());
    EXPECT_FALSE(notifySwitch()->isEnabled());
    settle();
    EXPECT_TRUE(permissionRows().empty());
    EXPECT_TRUE(notifySwitch()->isEnabled());
    EXPECT_EQ(service->authorizationStatus(), Status::authorized);
}

TEST_F(ProtectionSettingsViewTest, TheStatusIsReadWhenShownAndOnEveryActivation) {
    preferences->setNotifyOnAutomaticStop(true);
    center->setAuthorizationStatus(Status::denied);
    makeTab();
    settle();
    // No value means that the status was never read, which is different from a status read as not
    // determined.
    EXPECT_EQ(service->authorizationStatus(), std::nullopt) << "building reads nothing";
    show();
    EXPECT_EQ(permissionRows(), std::vector<std::string>{"notificationsDeniedLabel"});

    // Allowed in System Settings meanwhile: coming back to the window shows it.
    center->setAuthorizationStatus(Status::authorized);
    tab->sceneDidBecomeActive();
    settle();
    EXPECT_TRUE(permissionRows().empty());

    // Hidden before its refresh ran: that refresh is cancelled.
    center->setAuthorizationStatus(Status::denied);
    // All three calls happen before the executor runs, so the refresh started by show() is still
    // queued when the second hide() cancels it. The service keeps the authorized status although
    // the centre now says denied.
    tab->hide();
    tab->show();
    tab->hide();
    settle();
    EXPECT_EQ(service->authorizationStatus(), Status::authorized);

    // An activation's refresh runs to its end, even when the tab goes.
    tab->sceneDidBecomeActive();
    tab.reset();
    settle();
    EXPECT_EQ(service->authorizationStatus(), Status::denied);
}

TEST_F(ProtectionSettingsViewTest, WithoutABatteryTheBatterySectionIsGoneAndItsValuesKept) {
    preferences->setStopOnLowBattery(true);
    preferences->setBatteryThreshold(BatteryThreshold::forty);
    // No snapshot means a machine without a battery. The two preferences set above must survive it
    // unchanged.
    power.setSnapshot(std::nullopt);
    show();
    EXPECT_FALSE(shows("batterySection"));
    platform::FormSection* first = nullptr;
    // Hidden sections are still in the tree, so the first one found need not be the first one
    // seen. The visibility test passes over the battery section.
    for (auto* section : tab->findChildren<platform::FormSection*>())
        if (!first && section->isVisibleTo(tab.get()))
            first = section;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->header()->text(), "Thermal Protection") << "the tab starts with thermal protection";
    EXPECT_TRUE(preferences->stopOnLowBattery());
    EXPECT_EQ(preferences->batteryThreshold(), BatteryThreshold::forty);
    testing::saveRendering(*tab, "protection-tab-without-battery");

    // The new battery is set without a notice, so only the reading on show() can reveal it. The
    // tab is hidden first because it is already shown.
    power.setBattery("Battery Power", 50);
    tab->hide();
    tab->show();
    settle();
    EXPECT_TRUE(shows("batterySection")) << "read again when shown";
    EXPECT_EQ(picker()->currentText(), "40%");

    // While shown, the section follows the power sources as they change.
    power.setSnapshot(std::nullopt);
    // This time the tab stays shown, and the notice alone has to make it read the power sources
    // again.
    power.notifyChange();
    settle();
    EXPECT_FALSE(shows("batterySection"));
    power.setBattery("Battery Power", 45);
    power.notifyChange();
    settle();
    EXPECT_TRUE(shows("batterySection"));
    tab->hide();
    EXPECT_EQ(power.notices().subscriberCount(), 0u) << "hidden, the tab does not listen";
}

// Switching the protection off must lock the picker without touching the threshold, so that 30% is
// still there when it is switched on again.
TEST_F(ProtectionSettingsViewTest, TheDisabledPickerKeepsItsValue) {
    preferences->setBatteryThreshold(BatteryThreshold::thirty);
    preferences->setStopOnLowBattery(false);
    show();
    QStringList titles;
    for (int i = 0; i < picker()->count(); ++i)
        titles << picker()->itemText(i);
    EXPECT_EQ(titles, (QStringList{"10%", "20%", "30%", "40%", "50%"}));
    EXPECT_FALSE(picker()->isEnabled());
    EXPECT_EQ(picker()->currentText(), "30%");

    QTest::mouseClick(child<platform::Switch>("stopOnLowBatterySwitch"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(preferences->stopOnLowBattery());
    EXPECT_TRUE(picker()->isEnabled());
    EXPECT_EQ(picker()->currentText(), "30%");
    EXPECT_EQ(preferences->batteryThreshold(), BatteryThreshold::thirty);

    // The key goes through the picker as a person's would. One step down from 30% is 40%, which
    // must reach both the preference and the stored number 40.
    picker()->setFocus();
    QTest::keyClick(picker(), Qt::Key_Down);
    settle();
    EXPECT_EQ(preferences->batteryThreshold(), BatteryThreshold::forty);
    EXPECT_EQ(defaults.objectForKey("batteryThreshold"), platform::PropertyValue(std::int64_t{40}));
}

TEST_F(ProtectionSettingsViewTest, SwitchesWriteTheirPreferenceAndFollowChangesMadeElsewhere) {
    show();
    auto* thermal = child<platform::Switch>("thermalSwitch");
    // The starting value is read and not assumed, so the test does not depend on which default the
    // preference has.
    const bool before = preferences->stopOnThermalPressure();
    EXPECT_EQ(thermal->isChecked(), before);
    QTest::mouseClick(thermal, Qt::LeftButton);
    EXPECT_EQ(preferences->stopOnThermalPressure(), !before);
    EXPECT_EQ(defaults.objectForKey("stopOnThermalPressure"), platform::PropertyValue(!before));
    // Set past the tab, as another part of the app would do it; the switch has to follow once the
    // executor has run.
    preferences->setStopOnThermalPressure(before);
    settle();
    EXPECT_EQ(thermal->isChecked(), before);
}

// Filling the controls must not look like a person changing them, or merely opening the tab would
// store values.
TEST_F(ProtectionSettingsViewTest, BuildingAndShowingWritesNoDefaults) {
    center->setAuthorizationStatus(Status::denied);
    power.setBattery("Battery Power", 50);
    preferences->setNotifyOnAutomaticStop(true);
    preferences->setBatteryThreshold(BatteryThreshold::twenty);
    // Taken after the preferences were set, so any difference later comes from building, showing
    // or activating the tab.
    const auto stored = defaults.dictionaryRepresentation();
    show();
    tab->sceneDidBecomeActive();
    settle();
    EXPECT_EQ(defaults.dictionaryRepresentation(), stored);
    // This preference was not set by the test. A stored value would mean that the tab had written
    // back the default it displays.
    EXPECT_FALSE(defaults.objectForKey("stopOnLowBattery").has_value());
    testing::saveRendering(*tab, "protection-tab");
}

}  // namespace
}  // namespace zavrino
