/*
 * Drives the status item's controller against a fake tray item and reads back what it drew and
 * wired. A test changes the preferences, the session or the custom-time draft, runs the fixture's
 * executor so that posted refreshes take place, and then inspects the fake button, the recorded
 * menus or the real custom-time window. The session controller, the status item and the fixture
 * share one manual clock, so remaining times are exact. A test that needs the session calls make()
 * before build(), and nearly every check of a drawn change has to follow a run of the executor.
 */
#include "app/shell/StatusItemController.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../engine/KeepAwakeControllerTestFixture.hpp"
#include "app/shell/CustomTimeMenuView.hpp"
#include "app/shell/MenuBarIconImages.hpp"
#include "platform/qt/SymbolImage.hpp"

namespace zavrino {
namespace {

using Event = platform::StatusButton::Event;

// Keeps the last value given to each setter, so a test sees the button's state and not how often
// it was written.
class FakeStatusButton final : public platform::StatusButton {
  public:
    void setImage(const QIcon& value, bool isTemplateImage) override {
        image = value;
        isTemplate = isTemplateImage;
    }
    void setAlphaValue(double value) override { alpha = value; }
    void setToolTip(const std::string& text) override { toolTip = text; }
    // The callback is stored and not run. A test calls toolTipRequest itself to play a tray that
    // is about to show its tooltip.
    void setToolTipRequest(std::function<void()> request) override { toolTipRequest = std::move(request); }
    bool announcesToolTip() const override { return announces; }
    void setAccessibilityLabel(const std::string& text) override { accessibilityLabel = text; }
    void setAccessibilityValue(const std::string& text) override { accessibilityValue = text; }
    void setAction(Action value) override { action = std::move(value); }

    QIcon image;
    bool isTemplate = false;
    double alpha = 1.0;
    std::string toolTip;
    std::function<void()> toolTipRequest;
    // Set by a test before it starts a session. With true the tooltip is brought up to date
    // through toolTipRequest, with false the controller has to refresh it on a timer.
    bool announces = false;
    std::string accessibilityLabel;
    std::string accessibilityValue;
    Action action;
};

/// Records what a click shows instead of popping a menu up.
class FakeStatusItem final : public platform::StatusItem {
  public:
    // With hasButton false the controller gets null, yet fakeButton still exists, so a test can
    // check that nothing was written to it.
    platform::StatusButton* button() override { return hasButton ? &fakeButton : nullptr; }
    void setMenu(QMenu* menu) override { attached = menu; }
    QMenu* menu() const override { return attached; }
    void performClick() override {
        // Notes the menu attached at the moment of the click, which may be detached again by the
        // time the test looks. Without a menu nothing is recorded.
        if (attached)
            shown.push_back(attached);
    }

    /// A mouse-up on the button.
    void click(std::optional<Event> event) {
        // The action stays empty when the controller wired nothing, and calling an empty
        // std::function would throw. A nullopt event is a click that comes without mouse details.
        if (fakeButton.action)
            fakeButton.action(event);
    }

    bool hasButton = true;
    FakeStatusButton fakeButton;
    QMenu* attached = nullptr;
    std::vector<QMenu*> shown;
};

// QIcon has no equality operator, so two icons are compared by their pixels. Both sides must be
// rendered at the same size for the comparison to mean anything.
QImage drawing(const QIcon& icon) {
    return icon.pixmap(QSize(18, 18)).toImage();
}

class StatusItemControllerTest : public testing::KeepAwakeControllerTestFixture {
  protected:
    // This is 2026-03-09 14:20 UTC. A fixed start keeps end dates built from the clock the same in
    // each run.
    StatusItemControllerTest() { clock.setWallNow(Date::fromUnixSeconds(1'773'066'000)); }

    ~StatusItemControllerTest() override {
        // The controller goes first, then the turns it left pending run while the executor, the
        // fake item and the preferences are still alive.
        statusItem.reset();
        executor.runUntilIdle();
    }

    /// The session controller and the status item over it, after its first turn.
    StatusItemController& build() {
        // A controller the test already made is kept, so a reference obtained from make() stays
        // the one the status item works on.
        if (!controller)
            make();
        // The preferences pointer passed below has an empty owner: it deletes nothing and keeps
        // nothing alive. The fixture's preferences must therefore outlive the status item, which
        // the reset in the destructor ensures.
        StatusMenuServices menu;
        menu.activateIgnoringOtherApps = [this] { ++activations; };
        // The fixture owns the preferences; the status item only shares them.
        statusItem = StatusItemController::create(
            std::shared_ptr<AppPreferences>(std::shared_ptr<void>(), &preferences), controller,
            StatusItemServices{executor, [this] { return clock.now(); }, item, menu});
        // Runs whatever creation has posted, so that tests start from a settled button.
        executor.runUntilIdle();
        return *statusItem;
    }

    // Goes straight to the fake and not through button(), so it also works while hasButton is
    // false.
    FakeStatusButton& button() { return item->fakeButton; }
    /// The image on the button is the named one of the application's icons.
    bool showsIcon(std::string_view name) { return drawing(button().image) == drawing(icons.image(name)); }
    bool showsWarningSymbol() {
        return drawing(button().image) == drawing(platform::SymbolImage::icon("exclamationmark.triangle"));
    }

    void failCreation() {
        // The failure is registered for the system-sleep type alone. A test that wants a start to
        // succeed afterwards clears createFailures.
        api->createFailures[PowerAssertionService::kSystemSleepType] =
            static_cast<PowerAssertionAPI::Status>(0xe00002bcu);
    }

    // Dereferences without a check, so the window must have been opened first. It stays usable
    // after closing, because closing only hides the window.
    QWidget& window() { return *statusItem->customTimeWindow(); }
    CustomTimeMenuView& view() { return *window().findChild<CustomTimeMenuView*>(); }
    template <class W>
    W& child(const char* name) {
        // Finds the widget by its object name. A renamed widget gives null here, so names in the
        // form and in these tests have to change together.
        return *window().findChild<W*>(QString::fromLatin1(name));
    }

    // Shared with the controller, which lets a test go on reading the button after statusItem has
    // been reset.
    std::shared_ptr<FakeStatusItem> item = std::make_shared<FakeStatusItem>();
    std::shared_ptr<StatusItemController> statusItem;
    MenuBarIconImages icons;
    int activations = 0;
};

// Walks one session through five phases and, in each, tries every icon style with dimming on and
// off. The text of a phase must not depend on either preference.
TEST_F(StatusItemControllerTest, IconAlphaAndToolTipFollowPhaseStyleDimmingAndNotice) {
    auto& session = make();
    build();
    EXPECT_EQ(button().accessibilityLabel, "Zavrino");

    struct State {
        const char* name;
        // Runs on top of the state the previous row left, so the order of the rows matters:
        // "suspended" needs the session that "active" started.
        std::function<void()> enter;
        bool warning;  // the failed phase shows the warning symbol
        bool active;
        std::string text;
    };
    const State states[] = {
        {"no session", [] {}, false, false, "Keep this Mac awake"},
        {"active", [&] { session.start(AwakeDuration::oneHour); }, false, true, "1:00:00 remaining"},
        {"suspended", [&] { session.systemWillSleep(); }, false, false, "Paused during system sleep"},
        {"failed",
         [&] {
             // Undoes the suspended state from the row before, so that the start below is really
             // attempted and fails on the power assertion.
             session.stop(StopReason::user);
             session.setIsSleeping(false);
             failCreation();
             session.start(AwakeDuration::oneHour);
         },
         true, false, "Unable to keep Mac awake"},
        {"timer ended",
         [&] {
             // Creation has to work again before this start. The clock then moves 600 seconds,
             // exactly the ten minutes of the preset.
             api->createFailures.clear();
             session.start(AwakeDuration::tenMinutes);
             executor.advance(600);
         },
         false, false, "Stopped · Timer ended"},
    };
    for (const State& state : states) {
        // Entered once per state. The loops below change preferences only and do not repeat the
        // transition.
        state.enter();
        executor.runUntilIdle();
        for (MenuBarIconStyle style : MenuBarIconStyle::allCases()) {
            for (bool dim : {true, false}) {
                preferences.setMenuBarIconStyle(style);
                preferences.setDimIconWhenInactive(dim);
                executor.runUntilIdle();
                SCOPED_TRACE(std::string(state.name) + ", " + std::string(style.toString()) +
                             (dim ? ", dimmed" : ", not dimmed"));
                if (state.warning)
                    EXPECT_TRUE(showsWarningSymbol());
                else
                    EXPECT_TRUE(showsIcon(style.iconResource(state.active)));
                EXPECT_TRUE(button().isTemplate);
                // Dimming needs both conditions: an active session with dim on stays at 1.0, while
                // no session with dim on gives 0.5. The failed phase counts as inactive and is
                // dimmed too.
                EXPECT_EQ(button().alpha, !state.active && dim ? 0.5 : 1.0);
                EXPECT_EQ(button().toolTip, "Zavrino · " + state.text);
                EXPECT_EQ(button().accessibilityValue, state.text);
            }
        }
    }
}

TEST_F(StatusItemControllerTest, ChangesRedrawTheItemOnALaterTurnWithoutAClick) {
    build();
    // The test sets no style before this, so the owl is what the fixture's preferences start with.
    EXPECT_TRUE(showsIcon("MenuBarOwlAsleep"));

    preferences.setMenuBarIconStyle(MenuBarIconStyle::pill);
    EXPECT_TRUE(showsIcon("MenuBarOwlAsleep")) << "not inside the change";
    executor.runUntilIdle();
    EXPECT_TRUE(showsIcon("MenuBarPillInactive"));

    // The observation is armed again after each change, and several changes before the refresh are
    // all seen by it.
    preferences.setMenuBarIconStyle(MenuBarIconStyle::coffee);
    // A preference and the session change before a single run of the executor, and the one refresh
    // has to show both.
    controller->start(AwakeDuration::twoHours);
    executor.runUntilIdle();
    EXPECT_TRUE(showsIcon("MenuBarCoffeeActive"));
    EXPECT_EQ(button().toolTip, "Zavrino · 2:00:00 remaining");
    EXPECT_TRUE(item->shown.empty());

    // The menu follows too.
    QAction* stopItem = statusItem->menuBuilder().menu().findChild<QAction*>(QStringLiteral("stopItem"));
    ASSERT_NE(stopItem, nullptr);
    EXPECT_TRUE(stopItem->isVisible());

    // Once the item is gone a pending change refreshes nothing.
    preferences.setMenuBarIconStyle(MenuBarIconStyle::owl);
    // The style is changed before the reset, so that a refresh can be pending when the controller
    // goes. The button then still shows the coffee cup, not the owl.
    statusItem.reset();
    executor.runUntilIdle();
    EXPECT_TRUE(showsIcon("MenuBarCoffeeActive"));
}

TEST_F(StatusItemControllerTest, TheToolTipShowsTheCurrentRemainingTimeWithTheMenuClosed) {
    // The countdown of a preset sleeps until its deadline while the menu is closed; the tooltip must
    // not show the time it had at the start.
    auto& session = make();
    build();
    for (const bool announces : {true, false}) {
        SCOPED_TRACE(announces ? "a tray that announces its tooltip" : "a tray that does not");
        button().announces = announces;
        // Also checked at the start of the second pass, so the first pass must have left no timer
        // behind.
        EXPECT_EQ(executor.armedTimerCount(), 0u) << "idle, nothing is armed";

        session.start(AwakeDuration::tenMinutes);
        executor.runUntilIdle();
        EXPECT_EQ(button().toolTip, "Zavrino · 10:00 remaining");
        if (announces) {
            // 600 - 60 leaves 540 seconds, shown as 9:00 once asked for. After 35 more, 505
            // seconds are left, which is 8:25.
            executor.advance(60);
            EXPECT_EQ(button().toolTip, "Zavrino · 10:00 remaining") << "no refresh of its own";
            ASSERT_TRUE(button().toolTipRequest);
            button().toolTipRequest();
            EXPECT_EQ(button().toolTip, "Zavrino · 9:00 remaining") << "set before the tooltip shows";
            executor.advance(35);
            button().toolTipRequest();
            EXPECT_EQ(button().toolTip, "Zavrino · 8:25 remaining");
        } else {
            // Once a minute, not more often.
            executor.advance(59);
            EXPECT_EQ(button().toolTip, "Zavrino · 10:00 remaining");
            executor.advance(1);
            EXPECT_EQ(button().toolTip, "Zavrino · 9:00 remaining");
            EXPECT_EQ(button().accessibilityValue, "9:00 remaining");
            executor.advance(120);
            EXPECT_EQ(button().toolTip, "Zavrino · 7:00 remaining");
        }

        // The countdown ends the session on time; then, idle, nothing is armed.
        executor.advance(600);
        EXPECT_FALSE(session.session().has_value());
        EXPECT_EQ(button().toolTip, "Zavrino · Stopped · Timer ended");
        EXPECT_EQ(executor.armedTimerCount(), 0u);
        // A session stopped long before its deadline must take its timers with it, just as one
        // that ran out does.
        session.start(AwakeDuration::oneHour);
        executor.runUntilIdle();
        session.stop(StopReason::user);
        executor.runUntilIdle();
        EXPECT_EQ(executor.armedTimerCount(), 0u);
    }
}

TEST_F(StatusItemControllerTest, AClickOpensTheMenuOrStartsAndStops) {
    enum class Outcome { menu, start, stop };
    struct Case {
        bool activateOnLeftClick;
        std::optional<Event> event;
        bool sessionRunning;
        Outcome outcome;
    };
    // The second value marks the control key. A left click with it counts as a request for the
    // menu, like a right click.
    const Event left{Event::Kind::leftMouseUp, false};
    const Event controlLeft{Event::Kind::leftMouseUp, true};
    const Event right{Event::Kind::rightMouseUp, false};
    // With the preference off, every click listed opens the menu. With it on, a plain left click
    // or one without details toggles the session, while control-left and right still open the
    // menu.
    const Case cases[] = {
        {false, left, false, Outcome::menu},         {false, left, true, Outcome::menu},
        {false, right, false, Outcome::menu},        {false, std::nullopt, false, Outcome::menu},
        {true, left, false, Outcome::start},         {true, left, true, Outcome::stop},
        {true, std::nullopt, false, Outcome::start}, {true, std::nullopt, true, Outcome::stop},
        {true, controlLeft, false, Outcome::menu},   {true, controlLeft, true, Outcome::menu},
        {true, right, false, Outcome::menu},         {true, right, true, Outcome::menu},
    };
    auto& session = make();
    build();
    // Differs from the ten minutes used to arrange a running session, so the duration check shows
    // that the click itself did the starting.
    preferences.setDefaultDuration(AwakeDuration::fourHours);
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(row++));
        preferences.setActivateOnLeftClick(c.activateOnLeftClick);
        // The arranging stop uses expired, so the reason user checked in the stop rows is not
        // written by this step.
        if (c.sessionRunning)
            session.start(AwakeDuration::tenMinutes);
        else
            session.stop(StopReason::expired);
        executor.runUntilIdle();
        // Drops the menus recorded for earlier rows, so a size of one refers to this click alone.
        item->shown.clear();

        item->click(c.event);
        executor.runUntilIdle();
        switch (c.outcome) {
            case Outcome::menu:
                ASSERT_EQ(item->shown.size(), 1u);
                EXPECT_EQ(item->shown[0], &statusItem->menuBuilder().menu());
                EXPECT_EQ(session.session().has_value(), c.sessionRunning) << "the session is left alone";
                break;
            case Outcome::start:
                EXPECT_TRUE(item->shown.empty());
                ASSERT_TRUE(session.session().has_value());
                EXPECT_EQ(session.session()->duration, AwakeDuration::fourHours);
                break;
            case Outcome::stop:
                EXPECT_TRUE(item->shown.empty());
                EXPECT_FALSE(session.session().has_value());
                EXPECT_EQ(session.lastStopReason(), StopReason::user);
                break;
        }
        EXPECT_EQ(item->menu(), nullptr) << "the menu is detached after the click";
    }
}

TEST_F(StatusItemControllerTest, APlainLeftClickStopsWhileCleanupIsUnconfirmed) {
    auto& session = make();
    build();
    preferences.setActivateOnLeftClick(true);
    session.start(AwakeDuration::oneHour);
    // Has to come after the start, which fills held, and before the stop, which tries the
    // releases. The session then ends while the cleanup stays unconfirmed.
    for (const auto& [id, type] : api->held)
        api->releaseFailures[id] = static_cast<PowerAssertionAPI::Status>(0xe00002c2u);
    session.stop(StopReason::user);
    ASSERT_TRUE(session.cleanupUnconfirmed());
    ASSERT_FALSE(session.session().has_value());

    // Lets releases succeed again. There is no session at this point, so a click that looked only
    // at that would start one instead of finishing the cleanup.
    api->releaseFailures.clear();
    item->click(Event{Event::Kind::leftMouseUp, false});
    EXPECT_FALSE(session.cleanupUnconfirmed()) << "the click retried the release";
    EXPECT_FALSE(session.session().has_value()) << "and started nothing";
}

TEST_F(StatusItemControllerTest, WithoutAButtonNothingIsDrawnOrWired) {
    // Set before build(), because the controller looks for its button while it is being created.
    item->hasButton = false;
    build();
    EXPECT_FALSE(button().action);
    EXPECT_TRUE(button().image.isNull());
    EXPECT_TRUE(button().toolTip.empty());
    // The menu items reach nothing either.
    statusItem->openSettings = [this] { ++activations; };
    statusItem->menuBuilder().showSettings();
    statusItem->menuBuilder().openCustomTime();
    executor.runUntilIdle();
    EXPECT_EQ(activations, 0);
    EXPECT_EQ(statusItem->customTimeWindow(), nullptr);
}

TEST_F(StatusItemControllerTest, SettingsFromTheMenuOpenOnlyOnceTheSettingsWindowExists) {
    build();
    // The openSettings callback is still empty here. Calling it unchecked would throw
    // std::bad_function_call.
    statusItem->menuBuilder().showSettings();  // nothing to open yet

    int opened = 0;
    statusItem->openSettings = [&] { ++opened; };
    statusItem->menuBuilder().showSettings();
    EXPECT_EQ(opened, 1);
}

TEST_F(StatusItemControllerTest, CustomTimeFromTheMenuOpensTheWindowOnALaterTurn) {
    build();
    statusItem->menuBuilder().openCustomTime();
    EXPECT_EQ(statusItem->customTimeWindow(), nullptr) << "not while the menu closes";
    // The menu item only posts the opening, so the window exists from this turn on.
    executor.runPosted();
    ASSERT_NE(statusItem->customTimeWindow(), nullptr);
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().windowTitle(), QStringLiteral("Custom Time…"));
    EXPECT_EQ(activations, 1);
    EXPECT_FALSE(window().windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(window().windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes fix the window, and the next check ties that size to what
    // the form asks for.
    EXPECT_EQ(window().minimumSize(), window().maximumSize()) << "the user cannot resize it";
    EXPECT_EQ(window().size(), view().sizeHint());
    QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(visible.contains(window().frameGeometry()));
}

TEST_F(StatusItemControllerTest, SubmittingStartsTheCountdownOrTheEndTime) {
    auto& session = make();
    build();
    // The draft is usable and can be submitted without the window ever having been opened.
    CustomTimeDraft& draft = statusItem->customTimeDraft();

    // 999 hours and 59 minutes are 3,596,400 + 3,540 = 3,599,940 seconds. A countdown is kept as
    // seconds and has no end date.
    draft.setHours(999);
    draft.setMinutes(59);
    EXPECT_TRUE(statusItem->submitCustomTime());
    ASSERT_TRUE(session.session().has_value());
    EXPECT_EQ(session.session()->customSeconds, 3'599'940.0);
    EXPECT_FALSE(session.session()->endDate.has_value());

    draft.setMode(CustomTimeDraft::Mode::endTime);
    const Date end = clock.now().adding(7200);
    draft.setEndTime(end);
    // Submitted while the countdown above still runs: the new session replaces it and carries the
    // end date.
    EXPECT_TRUE(statusItem->submitCustomTime());
    ASSERT_TRUE(session.session().has_value());
    EXPECT_EQ(session.session()->endDate, end);
    EXPECT_FALSE(draft.submissionMessage().has_value());
}

TEST_F(StatusItemControllerTest, ARefusedSubmitSaysWhyProblemFirstThenTheStopNoticeThenTheFallback) {
    auto& session = make();
    build();
    CustomTimeDraft& draft = statusItem->customTimeDraft();

    // An end time already past, in either mode the same fallback.
    draft.setMode(CustomTimeDraft::Mode::endTime);
    // One second in the past is enough to be refused. No session was attempted, so there is
    // neither a problem nor a notice to show.
    draft.setEndTime(clock.now().adding(-1));
    EXPECT_FALSE(statusItem->submitCustomTime());
    EXPECT_EQ(draft.submissionMessage(), "Choose a future date and time.");
    draft.setMode(CustomTimeDraft::Mode::countdown);
    draft.setHours(0);
    draft.setMinutes(0);
    EXPECT_FALSE(statusItem->submitCustomTime());
    EXPECT_EQ(draft.submissionMessage(), "Choose a future date and time.");

    // An automatic-stop condition refuses the start and leaves its notice.
    preferences.setStopOnLowBattery(true);
    preferences.setBatteryThreshold(BatteryThreshold::twenty);
    // 15 percent lies under the threshold of twenty. The thirty minutes set next are a valid
    // entry, so the battery alone causes the refusal.
    machine = environment(PowerSource::battery, 15);
    draft.setMinutes(30);
    EXPECT_FALSE(statusItem->submitCustomTime());
    EXPECT_EQ(draft.submissionMessage(), "Battery reached 15%.");

    // The power assertions fail: the problem comes before everything else.
    machine = environment(PowerSource::ac, std::nullopt);
    failCreation();
    EXPECT_FALSE(statusItem->submitCustomTime());
    ASSERT_TRUE(session.problem().has_value());
    EXPECT_EQ(draft.submissionMessage(), session.problem());
}

TEST_F(StatusItemControllerTest, ARefusedStartKeepsTheWindowOpenWithItsMessage) {
    build();
    statusItem->showCustomTime();
    executor.runUntilIdle();
    preferences.setStopOnLowBattery(true);
    preferences.setBatteryThreshold(BatteryThreshold::twenty);
    machine = environment(PowerSource::battery, 12);

    // Goes through the form's own button, so this covers the wiring from the widget to the submit
    // as well.
    child<QPushButton>("primaryButton").click();
    executor.runUntilIdle();
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(child<QLabel>("submissionMessageLabel").isVisibleTo(&window()));
    EXPECT_EQ(child<QLabel>("submissionMessageLabel").text(), QStringLiteral("Battery reached 12%."));

    // The entries are left as they were. Only the machine changes, and the same click now
    // succeeds.
    machine = environment(PowerSource::ac, std::nullopt);
    child<QPushButton>("primaryButton").click();
    executor.runUntilIdle();
    EXPECT_FALSE(window().isVisible()) << "a started session closes the window";
    EXPECT_TRUE(controller->session().has_value());
}

TEST_F(StatusItemControllerTest, ReopeningShowsTheSameWindowWithTheEntriesAndWithoutTheMessage) {
    build();
    statusItem->showCustomTime();
    executor.runUntilIdle();
    // Kept to show that later openings reuse this window and do not build a second one with fresh
    // entries.
    QWidget* first = statusItem->customTimeWindow();
    CustomTimeDraft& draft = statusItem->customTimeDraft();
    EXPECT_FALSE(draft.replacesSession());
    draft.setHours(3);
    draft.setMinutes(15);
    draft.setMode(CustomTimeDraft::Mode::endTime);
    // A past end time gets the submit refused, which leaves a message that the next opening has to
    // clear.
    draft.setEndTime(clock.now().adding(-60));
    EXPECT_FALSE(statusItem->submitCustomTime());
    executor.runUntilIdle();

    statusItem->dismissCustomTime();
    EXPECT_FALSE(first->isVisible());
    // Started while the window is hidden, so replacesSession and the button's "Apply" must be
    // worked out again on opening.
    controller->start(AwakeDuration::oneHour);

    statusItem->showCustomTime();
    executor.runUntilIdle();
    EXPECT_EQ(statusItem->customTimeWindow(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->findChildren<CustomTimeMenuView*>().size(), 1);
    EXPECT_EQ(draft.mode(), CustomTimeDraft::Mode::endTime);
    EXPECT_EQ(draft.hours(), 3);
    EXPECT_EQ(draft.minutes(), 15);
    EXPECT_FALSE(draft.submissionMessage().has_value());
    EXPECT_TRUE(draft.replacesSession());
    EXPECT_EQ(child<QPushButton>("primaryButton").text(), QStringLiteral("Apply"));
    EXPECT_EQ(activations, 2);

    // The title-bar close button has the same effect as dismissing.
    first->close();
    // close() must hide the window without deleting it, or first would dangle here. No executor
    // run follows, so a direct call shows the window at once.
    statusItem->showCustomTime();
    EXPECT_EQ(statusItem->customTimeWindow(), first);
    EXPECT_TRUE(first->isVisible());
}

TEST_F(StatusItemControllerTest, AChangedFormRefitsTheWindowKeepingItsTopEdgeAndCentre) {
    build();
    statusItem->showCustomTime();
    executor.runUntilIdle();
    const QRect before = window().frameGeometry();

    statusItem->customTimeDraft().setMode(CustomTimeDraft::Mode::endTime);
    executor.runUntilIdle();
    const QRect after = window().frameGeometry();
    EXPECT_EQ(window().size(), view().sizeHint());
    EXPECT_NE(after.height(), before.height()) << "the calendar is taller than the two fields";
    const QRect visible = window().screen()->availableGeometry();
    // The top edge stays if the taller window still fits below it. Otherwise the bottom rests on
    // the screen's edge: on an area from 0 to 800, a top at 300 and a new height of 600 would
    // reach 900, so the top moves up to 200.
    if (before.y() + after.height() <= visible.y() + visible.height())
        EXPECT_EQ(after.y(), before.y());
    else
        EXPECT_EQ(after.y() + after.height(), visible.y() + visible.height());
    // A width that changes by an odd number of pixels cannot be split evenly, hence the tolerance
    // of one.
    EXPECT_LE(std::abs(after.center().x() - before.center().x()), 1);
}

}  // namespace
}  // namespace zavrino
