/*
 * Clicks the real switches and buttons of the general settings and compares what they show with
 * the state of the fakes behind them. The login-item tests set the fake service's status and mode,
 * flip the switch and read the rows back as one value. The other tests check that preferences and
 * updater state travel both ways between the widgets and their models. Widgets are found by object
 * name, so those names must stay in step with the views.
 */
#include "app/settings/GeneralSettingsView.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "SettingsEnvironmentFixture.hpp"
#include "SettingsTestSupport.hpp"
#include "app/settings/LoginItemToggle.hpp"
#include "app/settings/UpdatesSettingsSection.hpp"
#include "platform/qt/FormSection.hpp"
#include "platform/qt/Switch.hpp"

namespace zavrino {
namespace {

using testing::FakeLoginItems;
using Mode = FakeLoginItems::Mode;
using platform::ServiceStatus;

constexpr const char* kLoginItemError =
    "Couldn't change the login item. Try again from an installed, signed copy of Zavrino.";

// Reports a missing widget and hands back null. It uses EXPECT because the fatal ASSERT macros
// cannot be used in a function that returns a value.
template <class W>
W* child(QWidget& parent, const char* name) {
    auto* widget = parent.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

/// What the login-item rows show.
struct Shown {
    bool on;
    bool approvalButton;
    // Empty when the error label is hidden, whatever text it may still hold.
    std::optional<std::string> error;

    bool operator==(const Shown&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of `Shown`.
// It makes a failed comparison readable.
void PrintTo(const Shown& shown, std::ostream* out) {
    *out << "{on " << shown.on << ", approval button " << shown.approvalButton << ", error "
         << shown.error.value_or("none") << "}";
}

class LoginItemToggleTest : public ::testing::Test {
  protected:
    void make() {
        // The same fake is passed for both arguments, so a change made through one is seen through
        // the other. Assigning destroys a previous toggle only after the new one has been built.
        toggle = std::make_unique<LoginItemToggle>(f.loginItems, f.loginItems);
        // shown() relies on isVisible(), which is false for all children until the toggle itself
        // is shown.
        toggle->show();
    }
    Shown shown() {
        auto* error = child<QLabel>(*toggle, "loginItemError");
        return {child<platform::Switch>(*toggle, "launchAtLogin")->isChecked(),
                child<QPushButton>(*toggle, "allowInLoginItems")->isVisible(),
                error->isVisible() ? std::optional(error->text().toStdString()) : std::nullopt};
    }
    void flip() { QTest::mouseClick(child<platform::Switch>(*toggle, "launchAtLogin"), Qt::LeftButton); }

    // Declared before `toggle` and so destroyed after it, which keeps the fake login items alive
    // as long as the toggle built on them.
    testing::SettingsEnvironmentFixture f;
    std::unique_ptr<LoginItemToggle> toggle;
};

TEST_F(LoginItemToggleTest, ChangesOfTheLoginItemAndWhatTheRowsShowAfterwards) {
    struct Case {
        const char* name;
        ServiceStatus before;
        Mode mode;
        Shown after;
    };
    // The switch shows the resulting status, not the wish. Turning it on in `approvalRequired`
    // mode leaves it off and brings up the approval button; in `refused` mode it returns to its
    // earlier position and the error appears.
    const std::vector<Case> cases = {
        {"on", ServiceStatus::notRegistered, Mode::normal, {true, false, std::nullopt}},
        {"off", ServiceStatus::enabled, Mode::normal, {false, false, std::nullopt}},
        {"on, waiting for approval",
         ServiceStatus::notRegistered,
         Mode::approvalRequired,
         {false, true, std::nullopt}},
        {"on, in a refused copy",
         ServiceStatus::notRegistered,
         Mode::refused,
         {false, false, kLoginItemError}},
        {"off, in a refused copy", ServiceStatus::enabled, Mode::refused, {true, false, kLoginItemError}},
    };
    for (const auto& c : cases) {
        // Status and mode are set before the toggle is made, so that it starts from them and the
        // click moves away from `before`.
        f.loginItems.status = c.before;
        f.loginItems.mode = c.mode;
        make();
        flip();
        EXPECT_EQ(shown(), c.after) << c.name;
        // isEnabled() has to agree with the switch in each row; a login item waiting for approval
        // counts as not enabled.
        EXPECT_EQ(toggle->isEnabled(), c.after.on) << c.name;
    }
}

TEST_F(LoginItemToggleTest, AnApprovalGivenInSystemSettingsShowsWhenTheWindowIsActiveAgain) {
    f.loginItems.mode = Mode::approvalRequired;
    make();
    flip();
    EXPECT_EQ(shown(), (Shown{false, true, std::nullopt}));

    // The button only opens the page; nothing changes until the next refresh.
    QTest::mouseClick(child<QPushButton>(*toggle, "allowInLoginItems"), Qt::LeftButton);
    EXPECT_EQ(f.loginItems.openings, 1);
    EXPECT_EQ(shown(), (Shown{false, true, std::nullopt}));

    f.loginItems.status = ServiceStatus::enabled;  // the person allowed it
    // A change of the status alone is not noticed: the rows keep the last reading until they are
    // told to read again.
    EXPECT_EQ(shown(), (Shown{false, true, std::nullopt}));
    // Called directly, in place of a real window activation.
    toggle->sceneDidBecomeActive();
    EXPECT_EQ(shown(), (Shown{true, false, std::nullopt}));
}

TEST_F(LoginItemToggleTest, ShowingTheToggleWhileApprovalIsPendingShowsTheButtonAtOnce) {
    // No flip here: the pending approval comes from an earlier time and has to be picked up when
    // the toggle is made and shown.
    f.loginItems.status = ServiceStatus::requiresApproval;
    make();
    EXPECT_EQ(shown(), (Shown{false, true, std::nullopt}));
}

TEST_F(LoginItemToggleTest, TheErrorStaysAcrossRefreshesUntilTheNextFlipSucceeds) {
    f.loginItems.mode = Mode::refused;
    make();
    flip();
    // Hiding and showing, then becoming active, gives the rows two occasions to refresh; neither
    // may wipe the message of the failed flip.
    toggle->hide();
    toggle->show();
    toggle->sceneDidBecomeActive();
    EXPECT_EQ(shown(), (Shown{false, false, kLoginItemError}));
    f.loginItems.mode = Mode::normal;
    // The refused flip left the switch off, so this one turns it on, and its success removes the
    // error.
    flip();
    EXPECT_EQ(shown(), (Shown{true, false, std::nullopt}));
}

TEST(GeneralSettingsViewTest, TheSwitchesWriteThroughAndFollowChangesMadeElsewhere) {
    testing::SettingsEnvironmentFixture f;
    GeneralSettingsView view(f.environment());
    view.show();
    auto* atLaunch = child<platform::Switch>(view, "activateAtLaunch");
    auto* onLeftClick = child<platform::Switch>(view, "activateOnLeftClick");
    EXPECT_EQ(atLaunch->toolTip(), "Keep your Mac awake using your default duration when Zavrino opens.");
    EXPECT_FALSE(atLaunch->isChecked());
    // objectForKey() tells "nothing stored" from a stored false, which boolForKey() alone could
    // not show.
    EXPECT_FALSE(f.defaults.objectForKey("activateAtLaunch").has_value()) << "showing writes nothing";

    QTest::mouseClick(atLaunch, Qt::LeftButton);
    EXPECT_TRUE(f.preferences->activateAtLaunch());
    // The click has to reach the stored defaults as well as the preferences object.
    EXPECT_EQ(f.defaults.boolForKey("activateAtLaunch"), true);

    f.preferences->setActivateOnLeftClick(true);  // the menu
    // The view is checked only after the fixture has settled, so the change has had its chance to
    // reach the switch.
    f.settle();
    EXPECT_TRUE(onLeftClick->isChecked());
    QTest::mouseClick(onLeftClick, Qt::LeftButton);
    EXPECT_FALSE(f.preferences->activateOnLeftClick());
    testing::saveRendering(view, "general-tab");
}

// The third case stores a number and a boolean under the two keys: a value that is not a string is
// treated like a missing one and shows the dash.
TEST(UpdatesSettingsSectionTest, VersionAndBuildComeFromTheBundleWithADashForWhatIsMissing) {
    struct Case {
        platform::PropertyDictionary info;
        const char* version;
        const char* build;
    };
    const std::vector<Case> cases = {
        {{{"CFBundleShortVersionString", std::string("1.4")}, {"CFBundleVersion", std::string("231")}},
         "Zavrino 1.4",
         "Build 231"},
        {{{"CFBundleShortVersionString", std::string("1.4")}}, "Zavrino 1.4", "Build \u2014"},
        {{{"CFBundleShortVersionString", 14}, {"CFBundleVersion", true}}, "Zavrino \u2014", "Build \u2014"},
    };
    for (const auto& c : cases) {
        testing::SettingsEnvironmentFixture f(c.info);
        UpdatesSettingsSection section(f.updater, platform::BundleInfo(c.info), testing::utcCalendar());
        // fromUtf8() is needed because the expected texts hold the dash as several bytes.
        EXPECT_EQ(child<QLabel>(section, "version")->text(), QString::fromUtf8(c.version));
        EXPECT_EQ(child<QLabel>(section, "build")->text(), QString::fromUtf8(c.build));
    }
}

TEST(UpdatesSettingsSectionTest, ButtonSwitchAndFooterFollowTheUpdater) {
    // Not configured: nothing to press and the reason in the footer.
    {
        // An empty dictionary yields an updater that is not configured; the default fixture
        // further down yields one that is.
        testing::SettingsEnvironmentFixture f(platform::PropertyDictionary{});
        UpdatesSettingsSection section(f.updater, {}, testing::utcCalendar());
        EXPECT_EQ(child<QPushButton>(section, "checkForUpdates")->text(), "Check for Updates…");
        EXPECT_FALSE(child<QPushButton>(section, "checkForUpdates")->isEnabled());
        EXPECT_FALSE(child<platform::Switch>(section, "automaticallyCheckForUpdates")->isEnabled());
        EXPECT_EQ(section.footer()->text(), "Updates aren't configured for this build yet.");
    }
    testing::SettingsEnvironmentFixture f;
    UpdatesSettingsSection section(f.updater, {}, testing::utcCalendar());
    section.show();
    auto* button = child<QPushButton>(section, "checkForUpdates");
    auto* automatic = child<platform::Switch>(section, "automaticallyCheckForUpdates");
    // The same label is kept and read again after each step, so the section must update its text
    // in place.
    QLabel* footer = section.footer();
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(automatic->isEnabled());
    EXPECT_EQ(footer->text(), "Check for new versions of Zavrino. You'll choose when to install them.");

    QTest::mouseClick(automatic, Qt::LeftButton);
    EXPECT_TRUE(f.updater->automaticallyChecksForUpdates());
    EXPECT_TRUE(automatic->isChecked());

    QTest::mouseClick(button, Qt::LeftButton);  // a check, which records its date
    f.settle();
    // The section was given a UTC calendar, so the expected text does not depend on the time zone
    // of the machine.
    EXPECT_EQ(footer->text(), "Last checked: Mar 9, 2026 12:00 AM");

    // An installation whose cleanup was not confirmed and that the person postponed.
    f.updater->beforeInstall = []() -> runtime::Task<bool> { co_return false; };
    // The answer is set before the update is offered, so it is ready when the question comes up.
    f.alerts.choose("Cancel");
    f.updateController->offerUpdate();
    f.settle();
    ASSERT_TRUE(f.updater->hasDeferredInstallation());
    // While an installation is deferred, the button for checking takes on a second role and must
    // stay enabled, or the person could not resume.
    EXPECT_EQ(button->text(), "Continue Installing Update…");
    EXPECT_TRUE(button->isEnabled());
}

}  // namespace
}  // namespace zavrino
