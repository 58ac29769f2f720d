/*
 * Plays a person recording, replacing, abandoning and clearing the global shortcut on its settings
 * tab. Clicks and key presses go to the field, and the outcome is read in three places: the stored
 * string in the user defaults, the recorder's state, and the fake shortcut service, which notes
 * each time the application's shortcuts are suspended or resumed. Recording has to begin with a
 * click on the field, since keys typed outside a recording change nothing.
 */
#include "app/settings/ShortcutSettingsView.hpp"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <optional>
#include <string>
#include <vector>

#include "SettingsEnvironmentFixture.hpp"
#include "SettingsTestSupport.hpp"
#include "app/settings/ShortcutRecorder.hpp"

namespace zavrino {
namespace {

constexpr const char* kKey = "globalShortcut.toggleZavrino";

class ShortcutSettingsViewTest : public ::testing::Test {
  protected:
    // The window must be on screen before the tests send it clicks and keys. `EXPECT` is used
    // because the fatal `ASSERT` macros return from the function, which a constructor does not
    // allow.
    ShortcutSettingsViewTest() {
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    QPushButton* field() { return view.findChild<QPushButton*>(QStringLiteral("shortcutField")); }
    QToolButton* clearButton() { return view.findChild<QToolButton*>(QStringLiteral("clearShortcut")); }
    void startRecording() { QTest::mouseClick(field(), Qt::LeftButton); }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(field(), key, modifiers);
    }
    // Reads the defaults directly, so a test sees what was saved rather than what the field
    // displays.
    std::optional<std::string> stored() { return f.defaults.stringForKey(kKey); }

    // Must come before `view`, which is built from pointers into this fixture and has to be
    // destroyed first.
    testing::SettingsEnvironmentFixture f;
    ShortcutSettingsView view{f.environment()};
};

TEST_F(ShortcutSettingsViewTest, AFreshInstallationHasNoCombination) {
    EXPECT_EQ(field()->text(), "Record Shortcut");
    EXPECT_FALSE(clearButton()->isVisible());
    // Looks for a value of any type, where `stored` would only ask for a string.
    EXPECT_FALSE(f.defaults.objectForKey(kKey).has_value());
    testing::saveRendering(view, "shortcuts-tab-empty");
}

TEST_F(ShortcutSettingsViewTest, OneCombinationWithCtrlAltOrMetaIsStoredAndABareKeyIsRefused) {
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::optional<std::string> stored;
    };
    const std::vector<Case> cases = {
        {Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, "Ctrl+Alt+K"},
        {Qt::Key_F5, Qt::MetaModifier | Qt::ShiftModifier, "Meta+Shift+F5"},
        {Qt::Key_Space, Qt::ControlModifier, "Ctrl+Space"},
        {Qt::Key_K, Qt::NoModifier, std::nullopt},
        {Qt::Key_K, Qt::ShiftModifier, std::nullopt},
        {Qt::Key_F5, Qt::NoModifier, std::nullopt},
    };
    for (const auto& c : cases) {
        // Removes what the case before has stored; otherwise a refused key would find the old
        // combination and the comparison with no value would fail.
        f.defaults.removeObject(kKey);
        startRecording();
        ASSERT_TRUE(view.recorder().isRecording());
        press(c.key, c.modifiers);
        EXPECT_EQ(stored(), c.stored) << (c.stored ? *c.stored : "refused");
        // A refused key keeps the recorder waiting for a combination.
        EXPECT_EQ(view.recorder().isRecording(), !c.stored.has_value());
        // Needed after a refused key, when the recorder is still waiting: the next case has to
        // start its own recording with a click.
        view.recorder().stopRecording();
    }
}

TEST_F(ShortcutSettingsViewTest, RecordingTakesExactlyOneCombinationWithNoShortcutsGrabbedMeanwhile) {
    f.defaults.set(platform::PropertyValue(std::string("Ctrl+Alt+K")), kKey);
    startRecording();
    EXPECT_TRUE(f.shortcuts.suspended) << "the current combination is recorded, not acted on";
    EXPECT_EQ(field()->text(), "Type Shortcut…");
    press(Qt::Key_Control, Qt::ControlModifier);  // modifiers alone record nothing
    EXPECT_TRUE(view.recorder().isRecording());
    press(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(stored(), "Ctrl+Alt+K");
    EXPECT_FALSE(f.shortcuts.suspended);
    EXPECT_FALSE(view.recorder().isRecording());

    press(Qt::Key_L, Qt::ControlModifier | Qt::AltModifier);  // a second key is no part of it
    EXPECT_EQ(stored(), "Ctrl+Alt+K");
    // The whole history of the service: one suspension and one resumption, although three key
    // presses followed the click.
    EXPECT_EQ(f.shortcuts.suspensions, (std::vector<bool>{true, false}));
    EXPECT_TRUE(clearButton()->isVisible());
    testing::saveRendering(view, "shortcuts-tab");
}

TEST_F(ShortcutSettingsViewTest, EscapeOrLeavingKeepsTheCombinationAndClearingRemovesIt) {
    f.defaults.set(platform::PropertyValue(std::string("Ctrl+Alt+K")), kKey);
    startRecording();
    press(Qt::Key_Escape);
    EXPECT_FALSE(view.recorder().isRecording());
    EXPECT_EQ(stored(), "Ctrl+Alt+K");

    startRecording();
    // Hiding has to end the recording, or the application's shortcuts would stay suspended with no
    // field left to finish in.
    view.hide();  // the window closed or another tab was chosen
    EXPECT_FALSE(view.recorder().isRecording());
    EXPECT_FALSE(f.shortcuts.suspended);
    view.show();

    QTest::mouseClick(clearButton(), Qt::LeftButton);
    EXPECT_FALSE(f.defaults.objectForKey(kKey).has_value());
    EXPECT_EQ(field()->text(), "Record Shortcut");

    // Stored again because the clear button has just removed it; Backspace during a recording is
    // the second way to clear, and it ends the suspension too.
    f.defaults.set(platform::PropertyValue(std::string("Ctrl+Alt+K")), kKey);
    startRecording();
    press(Qt::Key_Backspace);
    EXPECT_FALSE(f.defaults.objectForKey(kKey).has_value());
    EXPECT_FALSE(f.shortcuts.suspended);
}

}  // namespace
}  // namespace zavrino
