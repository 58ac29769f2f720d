/*
 * Checks the advanced settings tab by showing the real widget on top of preferences, stored
 * defaults and power sources that the fixture supplies. Controls are found by object name and
 * driven by a click or by the picker's activated signal, and the outcome is read from the
 * preferences or from the stored defaults. In the other direction, tests change the preferences or
 * the power sources and expect the widgets to follow once settle has run.
 */
#include "app/settings/AdvancedSettingsView.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QTest>

#include <string>
#include <vector>

#include "SettingsEnvironmentFixture.hpp"
#include "SettingsTestSupport.hpp"
#include "platform/qt/FormSection.hpp"
#include "platform/qt/Switch.hpp"

namespace zavrino {
namespace {

// Finds a descendant by type and object name. A missing widget is recorded as a failure and null
// is returned, since EXPECT does not end the test.
template <class W>
W* child(QWidget& parent, const char* name) {
    auto* widget = parent.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

class AdvancedSettingsViewTest : public ::testing::Test {
  protected:
    void make() {
        // May be called repeatedly: the new view is built first, and the assignment then destroys
        // the previous one.
        view = std::make_unique<AdvancedSettingsView>(f.environment());
        view->show();
    }
    /// The footer of the display section, the last section that has one.
    QString displayFooter() {
        QString text;
        // Each footer with text replaces the one found before it, so the last one wins; with none,
        // the result is empty.
        for (auto* section : view->findChildren<platform::FormSection*>())
            if (!section->footer()->text().isEmpty())
                text = section->footer()->text();
        return text;
    }

    // Declared before view, so that the environment the view was built from outlives it.
    testing::SettingsEnvironmentFixture f;
    std::unique_ptr<AdvancedSettingsView> view;
};

TEST_F(AdvancedSettingsViewTest, TheBatterySwitchAndTheLongerFooterOnlyWithABuiltInBattery) {
    struct Case {
        std::optional<int> battery;
        bool switchShown;
        const char* footer;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false, "Display changes apply to the current session without extending its duration."},
        {80, true,
         "Display changes apply to the current session without extending its duration. Reconnecting power "
         "doesn't reactivate Zavrino."},
    };
    // Turned on beforehand, so that each round can show that hiding the switch leaves the stored
    // choice alone.
    f.preferences->setDeactivateOnBattery(true);
    for (const auto& c : cases) {
        // The source is AC Power in both rounds and only the battery differs, so its presence
        // decides what is shown, not whether it is in use.
        f.powerSources.setBattery("AC Power", c.battery);
        make();
        EXPECT_EQ(child<platform::Switch>(*view, "deactivateOnBattery")->isVisible(), c.switchShown);
        EXPECT_EQ(displayFooter(), c.footer);
        EXPECT_TRUE(f.preferences->deactivateOnBattery()) << "kept while hidden";
        testing::saveRendering(*view, c.battery ? "advanced-tab-battery" : "advanced-tab-no-battery");
    }
}

TEST_F(AdvancedSettingsViewTest, TheBatterySwitchAndFooterFollowAChangeOfPowerSourceWhileShown) {
    const QString shortFooter =
        "Display changes apply to the current session without extending its duration.";
    const QString longFooter = shortFooter + " Reconnecting power doesn't reactivate Zavrino.";
    f.powerSources.setBattery("AC Power", std::nullopt);
    make();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    auto* battery = child<platform::Switch>(*view, "deactivateOnBattery");
    EXPECT_FALSE(battery->isVisible());

    // A battery reported while the tab is on screen, then gone again.
    f.powerSources.setBattery("Battery Power", 80);
    // Setting the battery and announcing it are separate steps; settle then lets the view catch up
    // before it is examined.
    f.powerSources.notifyChange();
    f.settle();
    EXPECT_TRUE(battery->isVisible());
    EXPECT_EQ(displayFooter(), longFooter);
    f.powerSources.setBattery("AC Power", std::nullopt);
    f.powerSources.notifyChange();
    f.settle();
    EXPECT_FALSE(battery->isVisible());
    EXPECT_EQ(displayFooter(), shortFooter);

    // Hidden, the tab does not listen; shown again, it reads the power sources anew.
    view->hide();
    EXPECT_EQ(f.powerSources.notices().subscriberCount(), 0u);
    f.powerSources.setBattery("Battery Power", 50);
    // Nobody is subscribed now, so this notice reaches no one and the view can learn of the
    // battery only by reading it when shown.
    f.powerSources.notifyChange();
    f.settle();
    view->show();
    f.settle();
    EXPECT_TRUE(battery->isVisible());
    EXPECT_EQ(displayFooter(), longFooter);
    // One and not two: showing the tab again must not add a second subscription.
    EXPECT_EQ(f.powerSources.notices().subscriberCount(), 1u);
    view.reset();
    EXPECT_EQ(f.powerSources.notices().subscriberCount(), 0u) << "a closed tab listens no longer";
}

TEST_F(AdvancedSettingsViewTest, TheEightDurationsAreStoredAsSeconds) {
    make();
    auto* picker = child<QComboBox>(*view, "defaultDuration");
    // In the order of the picker, with 0 for no time limit and otherwise plain seconds: 12 hours
    // is 12 * 3600 = 43200.
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"Indefinitely", 0}, {"10 Minutes", 600}, {"30 Minutes", 1800}, {"1 Hour", 3600},
        {"2 Hours", 7200},   {"4 Hours", 14400},  {"8 Hours", 28800},   {"12 Hours", 43200},
    };
    // Ends the test on a mismatch, because the loop uses the picker's index to read expected.
    ASSERT_EQ(picker->count(), static_cast<int>(expected.size()));
    for (int i = 0; i < picker->count(); ++i) {
        EXPECT_EQ(picker->itemText(i).toStdString(), expected[i].first);
        // QComboBox sends activated when a user chooses an item, not when code sets the index, so
        // the test sends it itself. The signal alone does not move the selection; the index check
        // therefore shows that the view brought the picker into line.
        emit picker->activated(i);
        EXPECT_EQ(f.defaults.integerForKey("defaultDuration"), expected[i].second);
        EXPECT_EQ(picker->currentIndex(), i);
    }
}

TEST_F(AdvancedSettingsViewTest, TheThreeIconsShowOnlyTheirImageAndAreStoredByName) {
    make();
    auto* picker = child<QComboBox>(*view, "activeStateIndicator");
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"owl", "Owl"}, {"coffee", "Coffee cup"}, {"pill", "Pill"}};
    ASSERT_EQ(picker->count(), 3);
    for (int i = 0; i < picker->count(); ++i) {
        EXPECT_TRUE(picker->itemText(i).isEmpty());
        EXPECT_FALSE(picker->itemIcon(i).isNull());
        // With no visible text, this role is where the item's name is available to assistive
        // technology.
        EXPECT_EQ(picker->itemData(i, Qt::AccessibleTextRole).toString(), expected[i].second);
        emit picker->activated(i);
        // The stored key differs from the widget's object name, and the stored value is the short
        // name, coffee, not the label, Coffee cup.
        EXPECT_EQ(f.defaults.stringForKey("menuBarIconStyle"), expected[i].first);
    }
}

TEST_F(AdvancedSettingsViewTest, AChangeMadeElsewhereShowsAtOnceAndShowingWritesNothing) {
    // Taken before the view exists, so a write made while building, showing or settling it would
    // appear as a difference.
    const auto stored = f.defaults.dictionaryRepresentation();
    make();
    f.settle();
    EXPECT_EQ(f.defaults.dictionaryRepresentation(), stored);
    auto* displaySleep = child<platform::Switch>(*view, "allowDisplaySleep");
    EXPECT_FALSE(displaySleep->isChecked());
    f.preferences->setAllowDisplaySleep(true);  // from the menu
    f.preferences->setDefaultDuration(AwakeDuration::twoHours);
    f.settle();
    EXPECT_TRUE(displaySleep->isChecked());
    EXPECT_EQ(child<QComboBox>(*view, "defaultDuration")->currentText(), "2 Hours");

    auto* dim = child<platform::Switch>(*view, "dimIconWhileDeactivated");
    // Read rather than assumed, so the test holds whichever way the preference starts.
    const bool before = f.preferences->dimIconWhenInactive();
    EXPECT_EQ(dim->isChecked(), before);
    QTest::mouseClick(dim, Qt::LeftButton);
    // There is no settle after the click: the preference and the switch must both have changed by
    // the time mouseClick returns.
    EXPECT_EQ(f.preferences->dimIconWhenInactive(), !before);
    EXPECT_EQ(dim->isChecked(), !before);
}

}  // namespace
}  // namespace zavrino
