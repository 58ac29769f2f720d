/*
 * Drives a settings window over a fixture of fakes and checks how it opens, switches tabs, sizes
 * itself, reports activation and goes away. `SettingsScene` is the way in for most tests: `open`
 * builds a window or brings the open one forward, and `window` gives null after a close. The tests
 * that vary the environment or feed focus changes by hand construct a `SettingsView` directly
 * instead. Layout and deletion wait for Qt's event processing, so the two helpers force them
 * before anything is measured or counted.
 */
#include "app/settings/SettingsScene.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <vector>

#include "SettingsEnvironmentFixture.hpp"
#include "SettingsTestSupport.hpp"
#include "app/settings/SettingsView.hpp"
#include "platform/qt/SymbolImage.hpp"

namespace zavrino {
namespace {

/// The settings windows that exist now (a closed one is gone once deferred deletions ran).
int settingsWindows() {
    // A null receiver means all objects. The event type has to be named, because an ordinary
    // `processEvents` call leaves deferred deletions pending and a closed window would still be
    // counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += qobject_cast<SettingsView*>(widget) != nullptr ? 1 : 0;
    return count;
}

/// Lets the window take the size of what it now shows.
QSize settledSize(SettingsView& window) {
    // Activating the layout recomputes the size constraints now instead of on a later layout
    // request; the events processed next deliver the resize that follows from it.
    window.layout()->activate();
    QCoreApplication::processEvents();
    return window.size();
}

class SettingsWindowTest : public ::testing::Test {
  protected:
    // Declared before `scene`, because the environment carries raw pointers into the fixture
    // (executor, login items, shortcuts, power sources). Members die in reverse order, so the
    // scene goes first.
    testing::SettingsEnvironmentFixture f;
    SettingsScene scene{f.environment()};
};

TEST_F(SettingsWindowTest, OneWindowPerProcessThatStartsOnGeneralAndIsBuiltAnewAfterAClose) {
    scene.open();
    ASSERT_NE(scene.window(), nullptr);
    SettingsView* first = scene.window();
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->selection(), SettingsTab::general);
    EXPECT_EQ(first->windowTitle(), "General");

    // "Settings…" again while it is open: the same window, brought forward.
    first->select(SettingsTab::advanced);
    scene.open();
    EXPECT_EQ(scene.window(), first);
    EXPECT_EQ(settingsWindows(), 1);
    EXPECT_EQ(first->selection(), SettingsTab::advanced);
    EXPECT_EQ(first->windowTitle(), "Advanced");

    // Closed with the desktop's Close keys, as a person without a window frame does.
    QTest::keySequence(first->tabButton(SettingsTab::advanced), QKeySequence(QKeySequence::Close));
    // Asked before `settingsWindows` forces the deferred deletions, so the scene has to forget its
    // window on the close itself.
    EXPECT_EQ(scene.window(), nullptr);
    EXPECT_EQ(settingsWindows(), 0);
    scene.open();
    EXPECT_EQ(settingsWindows(), 1);
    // Advanced was selected when the window closed, so this also shows that the selection is not
    // carried over to the next window.
    EXPECT_EQ(scene.window()->selection(), SettingsTab::general);
}

TEST_F(SettingsWindowTest, TheTabBarHoldsOneCheckableButtonPerTabWithItsSymbolAndTitle) {
    scene.open();
    SettingsView& window = *scene.window();
    struct Expected {
        SettingsTab tab;
        const char* title;
        const char* symbol;
    };
    const std::vector<Expected> expected = {
        {SettingsTab::general, "General", "gearshape"},
        {SettingsTab::shortcuts, "Shortcuts", "keyboard"},
        {SettingsTab::advanced, "Advanced", "slider.horizontal.3"},
        {SettingsTab::protection, "Protection", "shield.lefthalf.filled"},
        {SettingsTab::statistics, "Statistics", "chart.bar.xaxis"},
    };
    ASSERT_EQ(window.tabs().size(), expected.size());
    // Starts below zero so that a first button at x = 0 still counts as further right.
    int left = -1;
    for (const auto& e : expected) {
        QToolButton* button = window.tabButton(e.tab);
        ASSERT_NE(button, nullptr) << e.title;
        EXPECT_EQ(button->text(), e.title);
        EXPECT_EQ(platform::SymbolImage::nameOf(*button), e.symbol);
        EXPECT_FALSE(button->icon().isNull()) << e.title;
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        EXPECT_GT(button->x(), left) << e.title << " keeps the tab order";
        left = button->x();

        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(window.selection(), e.tab);
        EXPECT_TRUE(button->isChecked());
        EXPECT_EQ(window.windowTitle(), e.title);
        for (const auto& other : expected)
            EXPECT_EQ(window.page(other.tab)->isVisible(), other.tab == e.tab);
    }
}

TEST_F(SettingsWindowTest, TheWindowIs480WideOnEveryTabAndAsTallAsTheSelectedTab) {
    scene.open();
    SettingsView& window = *scene.window();
    // Measured before any tab is selected, while the new window still shows General; it is the
    // reference for the widths below and for the return to General at the end.
    const QSize general = settledSize(window);
    std::vector<int> heights;
    for (const SettingsTab tab : window.tabs()) {
        window.select(tab);
        const QSize size = settledSize(window);
        EXPECT_EQ(window.page(tab)->width(), 480);
        EXPECT_EQ(size.width(), general.width());
        EXPECT_EQ(size.height(), window.sizeHint().height());
        // Kept in tab order, which the comparisons after the loop rely on: index 0 is General, 1
        // is Shortcuts and the last is Statistics.
        heights.push_back(size.height());
        testing::saveRendering(window, "settings-window-" + window.windowTitle().toLower().toStdString());
    }
    // Statistics is the tallest tab and Shortcuts the shortest; back on General the window has General's
    // size again.
    EXPECT_GT(heights.back(), heights[0]);
    EXPECT_LT(heights[1], heights[0]);
    window.select(SettingsTab::general);
    EXPECT_EQ(settledSize(window), general);
}

TEST_F(SettingsWindowTest, WithOrWithoutStopNotificationsEveryTabIsThere) {
    for (const bool withNotifications : {true, false}) {
        // A fresh copy for each round, so setting the notifications in one round leaves nothing
        // behind for the other.
        auto environment = f.environment();
        if (withNotifications)
            environment.notifications = f.makeNotifications();
        else
            environment.notifications = nullptr;
        SettingsView window(environment);
        EXPECT_EQ(window.tabs(), (std::vector<SettingsTab>{SettingsTab::general, SettingsTab::shortcuts,
                                                           SettingsTab::advanced, SettingsTab::protection,
                                                           SettingsTab::statistics}))
            << withNotifications;
    }
}

TEST_F(SettingsWindowTest, TheSceneIsActiveAgainOnEachLaterActivationButNotWhenItsOwnAlertHandsBack) {
    // Native windows without showing them, so that only the steps below move the focus.
    SettingsView window(f.environment());
    // Asking for the id creates the native window; until then `windowHandle` would return null.
    window.winId();
    QSignalSpy activations(&window, &SettingsView::sceneActivated);
    QWindow* own = window.windowHandle();
    ASSERT_NE(own, nullptr);
    QMessageBox alert;
    alert.winId();
    QWindow* alertWindow = alert.windowHandle();
    QWidget other;
    other.winId();
    QWindow* otherWindow = other.windowHandle();

    // `activations` is the running total after the step, not the number of signals that the step
    // itself sends.
    struct Step {
        QWindow* focus;
        int activations;
        const char* what;
    };
    // A return to the window counts only if no alert took the focus since the window last had it.
    // The final three steps show that this outlasts a detour: alert, then another application,
    // then back, and the total stays at 2.
    const std::vector<Step> steps = {
        {own, 0, "the first showing"},
        {nullptr, 0, "another application"},
        {own, 1, "back from another application"},
        {alertWindow, 1, "its own alert"},
        {own, 1, "the alert hands activation back"},
        {otherWindow, 1, "another window of the application"},
        {own, 2, "back from that window"},
        {alertWindow, 2, "an alert again"},
        {nullptr, 2, "another application while the alert was up"},
        {own, 2, "the alert hands back after all"},
    };
    for (const auto& step : steps) {
        window.focusWindowChanged(step.focus);
        EXPECT_EQ(activations.count(), step.activations) << step.what;
    }
}

TEST_F(SettingsWindowTest, AClosedWindowLeavesNoMemoryBehind) {
    // Each opening builds, shows and draws every tab, and each closing discards all of it.
    const auto openAndClose = [this] {
        scene.open();
        SettingsView& window = *scene.window();
        for (const SettingsTab tab : window.tabs()) {
            window.select(tab);
            QApplication::processEvents();
            f.settle();
        }
        // `window` dangles after the count on the next line, which carries out the deletion that
        // the close has scheduled.
        window.close();
        EXPECT_EQ(settingsWindows(), 0);
        f.settle();
    };
    // The first openings fill what the toolkit keeps once per process (fonts, styles, shared images).
    for (int i = 0; i < 25; ++i)
        openAndClose();
    // The baseline is taken after 25 rounds, so only growth in the second 25 counts. The limit of
    // 100 KiB leaves 4 KiB for each window, so even a small leak per opening adds up to a failure.
    const long warm = testing::anonymousKiB();
    for (int i = 0; i < 25; ++i)
        openAndClose();
    EXPECT_LT(testing::anonymousKiB() - warm, 100) << "KiB kept by 25 windows";
}

}  // namespace
}  // namespace zavrino
