/*
 * Drives the custom time window the way a user and its host would, and checks what it shows, what
 * it writes to the draft and what it reports back. Tests use child widgets found by object name or
 * write to the draft directly, let the manual executor run, and then read the widgets, the draft
 * and the callback counters. Time is manual too: advancing the executor brings ticks, while moving
 * only the clock leaves the shown state behind the time.
 */
#include "app/shell/CustomTimeMenuView.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/CustomTimeDraft.hpp"
#include "app/shell/CustomTimeStepper.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"

namespace zavrino {
namespace {

using Mode = CustomTimeDraft::Mode;

// Judges by the palette's text color, not by rendered pixels. The limits accept a range of reds:
// 220, 50, 50 counts as red, while black fails on its red part and white on its green and blue
// parts.
bool isRed(const QWidget* widget) {
    QColor color = widget->palette().color(QPalette::WindowText);
    return color.red() > 200 && color.green() < 100 && color.blue() < 100;
}

class CustomTimeMenuViewTest : public ::testing::Test {
  protected:
    // Fixes the default locale before a view exists, because the tests compare English texts and
    // locale-dependent date formats that would otherwise vary with the machine.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override {
        // The view goes first, while the locale and everything its callbacks capture are still in
        // place.
        view.reset();
        QLocale::setDefault(QLocale::system());
    }

    // Wires the view to the fixture without showing it. The submit callback runs onSubmit before
    // it returns submitAnswer, so a test can act as the host and set a message during the call.
    // The resize and dismiss callbacks only count, so the view stays open after a dismissal and
    // can be used further.
    void makeView() {
        view = std::make_unique<CustomTimeMenuView>(
            draft, executor, [this] { return clock.now(); },
            [this] {
                ++submits;
                if (onSubmit)
                    onSubmit();
                return submitAnswer;
            },
            [this] { ++resizes; }, [this] { ++dismisses; });
    }
    // Keeps a view that a test has already made, so the test can change the clock or the draft
    // between construction and the first show.
    void showView() {
        if (!view)
            makeView();
        view->show();
        settle();
    }
    void settle() { executor.runUntilIdle(); }

    // The widget must match both the name and the type W. A miss is recorded as a failure with the
    // name but does not end the test, and the result is then null.
    template <class W>
    W* child(const char* name) {
        auto* widget = view->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QString summary() { return child<QLabel>("summaryLabel")->text(); }
    QPushButton* primary() { return child<QPushButton>("primaryButton"); }
    QLabel* message() { return child<QLabel>("submissionMessageLabel"); }

    // Replaces the whole content of a field as a user would: with everything selected, the first
    // key overwrites the old text, and Return commits the entry. The executor then runs so that
    // the draft and the field can be compared.
    void type(const char* fieldName, const QString& text) {
        auto* field = child<QLineEdit>(fieldName);
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        settle();
    }

    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};
    Date created = clock.now();
    CustomTimeDraft draft{executor, created};
    bool submitAnswer = true;
    std::function<void()> onSubmit;
    int submits = 0;
    int resizes = 0;
    int dismisses = 0;
    std::unique_ptr<CustomTimeMenuView> view;
};

TEST_F(CustomTimeMenuViewTest, ANewDraftShowsTheCountdownOfFiftyTwoMinutesAndWhenItWouldEnd) {
    showView();
    EXPECT_EQ(view->width(), 330);
    EXPECT_TRUE(child<QWidget>("countdownForm")->isVisible());
    EXPECT_FALSE(child<QWidget>("endTimeForm")->isVisible());
    EXPECT_TRUE(child<QPushButton>("countdownSegment")->isChecked());
    EXPECT_EQ(child<QWidget>("modeControl")->accessibleName(), "Time selection");
    EXPECT_EQ(child<QLineEdit>("hoursField")->text(), "0");
    EXPECT_EQ(child<QLineEdit>("minutesField")->text(), "52");
    // The clock has not moved since the draft was created, so creation plus 52 * 60 = 3120 seconds
    // is also now plus the countdown.
    EXPECT_EQ(summary(), CustomTimeMenuView::endsAtText(created.adding(52 * 60), QLocale()));
    EXPECT_FALSE(isRed(child<QLabel>("summaryLabel")));
    EXPECT_EQ(primary()->text(), "Start");
    EXPECT_TRUE(primary()->isEnabled());
    // Qt lets Return press a default or auto-default button in a dialog. Both are off because
    // Return in a field is meant to commit the entry only.
    EXPECT_FALSE(primary()->isDefault());
    EXPECT_FALSE(primary()->autoDefault());
    EXPECT_FALSE(message()->isVisible());
    EXPECT_EQ(child<QPushButton>("cancelButton")->text(), "Cancel");
}

TEST_F(CustomTimeMenuViewTest, TheEndIsWrittenWithTheLocalesAbbreviatedDateAndShortTime) {
    struct Case {
        QLocale locale;
        const char* date;
        const char* time;
    };
    const Case cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "MMM d, yyyy", "h:mm AP"},
        {QLocale(QLocale::German, QLocale::Germany), "d. MMM yyyy", "HH:mm"},
        {QLocale::c(), "d MMM yyyy", "HH:mm"},  // its own short time has seconds
    };
    Date end = Date::fromUnixSeconds(1'797'000'000);  // late December 2026
    QDateTime local = QDateTime::fromSecsSinceEpoch(1'797'000'000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        // The expected text is built from the written-out patterns in the table, not from the
        // locale's own format choice. Only the date and the time vary with the locale; the words
        // before them stay English. Both sides use local time, so the result does not depend on
        // the machine's time zone.
        EXPECT_EQ(CustomTimeMenuView::endsAtText(end, c.locale),
                  "Ends at " + c.locale.toString(local, QString::fromLatin1(c.date)) + ", " +
                      c.locale.toString(local, QString::fromLatin1(c.time)));
    }
}

TEST_F(CustomTimeMenuViewTest, TheSummaryAndThePrimaryButtonFollowTheEntry) {
    // One entry and what it should lead to. An empty resolvedOffset means that the entry gives no
    // end; failure then holds the text shown in its place and is null otherwise.
    struct Case {
        const char* name;
        Mode mode;
        int hours;
        int minutes;
        double endOffset;  // from the time the view was shown
        std::optional<double> resolvedOffset;
        const char* failure;
    };
    // The rows for the end time carry countdown values that would give the opposite result: 0 h 0
    // min beside a valid end, and 52 minutes beside an end that is not ahead. A summary computed
    // from the wrong mode would therefore fail.
    const Case cases[] = {
        {"no time at all", Mode::countdown, 0, 0, 3600, std::nullopt, "Choose at least one minute."},
        {"one minute", Mode::countdown, 0, 1, 3600, 60, nullptr},
        {"the longest countdown", Mode::countdown, 999, 59, 3600, 3'599'940, nullptr},
        {"an end ahead", Mode::endTime, 0, 0, 90, 90, nullptr},
        {"an end equal to now", Mode::endTime, 0, 52, 0, std::nullopt, "Choose a future date and time."},
        {"an end in the past", Mode::endTime, 0, 52, -60, std::nullopt, "Choose a future date and time."},
    };
    showView();
    Date now = clock.now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All four values are written for each case, so none is inherited from the case before.
        draft.setMode(c.mode);
        draft.setHours(c.hours);
        draft.setMinutes(c.minutes);
        draft.setEndTime(now.adding(c.endOffset));
        settle();
        if (c.resolvedOffset) {
            EXPECT_EQ(summary(), CustomTimeMenuView::endsAtText(now.adding(*c.resolvedOffset), QLocale()));
            EXPECT_FALSE(isRed(child<QLabel>("summaryLabel")));
            EXPECT_TRUE(primary()->isEnabled());
        } else {
            EXPECT_EQ(summary(), c.failure);
            EXPECT_TRUE(isRed(child<QLabel>("summaryLabel")));
            EXPECT_FALSE(primary()->isEnabled());
        }
    }
}

TEST_F(CustomTimeMenuViewTest, EachTickReevaluatesWithTheCurrentTime) {
    showView();
    // Nothing in the draft changes here, so the new summary can only come from a tick. It must
    // show the advanced time plus 3120 seconds.
    executor.advance(60);
    EXPECT_EQ(summary(), CustomTimeMenuView::endsAtText(clock.now().adding(52 * 60), QLocale()))
        << "a countdown's end moves forward with the time";

    draft.setMode(Mode::endTime);
    // The end is half a second ahead, so the button starts out enabled. Advancing by one second
    // lets a tick run after the end has passed, and that tick alone must disable the button.
    draft.setEndTime(clock.now().adding(0.5));
    settle();
    EXPECT_TRUE(primary()->isEnabled());
    executor.advance(1.0);
    EXPECT_EQ(summary(), "Choose a future date and time.");
    EXPECT_FALSE(primary()->isEnabled());
}

TEST_F(CustomTimeMenuViewTest, AnEndLeftUnchangedHasPassedWhenTheWindowOpensLater) {
    draft.setMode(Mode::endTime);
    makeView();
    // The draft's end is one hour after its creation, so two hours later it lies an hour in the
    // past. The view was built before the clock moved, which means that it has to evaluate the
    // entry again when shown.
    clock.advance(2 * 3600);
    showView();
    EXPECT_EQ(summary(), "Choose a future date and time.");
    EXPECT_FALSE(primary()->isEnabled());
}

TEST_F(CustomTimeMenuViewTest, TheViewTicksOnlyWhileShown) {
    makeView();
    EXPECT_EQ(executor.armedTimerCount(), 0u);
    view->show();
    // Checked without running the executor first: showing the view arms the timer at once.
    EXPECT_EQ(executor.armedTimerCount(), 1u);
    executor.advance(5);
    // Five seconds of ticks must not pile up timers.
    EXPECT_EQ(executor.armedTimerCount(), 1u);
    view->hide();
    EXPECT_EQ(executor.armedTimerCount(), 0u);
    view->show();
    // Destroyed while still shown, so the timer has to be released without a call to hide().
    view.reset();
    EXPECT_EQ(executor.armedTimerCount(), 0u);
}

TEST_F(CustomTimeMenuViewTest, TypedValuesAreClampedToTheirColumnsRange) {
    struct Case {
        const char* field;
        const char* typed;
        int expected;
    };
    // The order matters, because an entry that is not a whole number restores the value before it:
    // "many" gives 999 from the preceding row, and "1.5" gives the 7 typed just before. A number
    // too long for an int still counts as a number and is clamped to 999.
    const Case cases[] = {
        {"hoursField", "1500", 999}, {"hoursField", "-3", 0},
        {"hoursField", "12", 12},    {"hoursField", "99999999999999999999999", 999},
        {"hoursField", "many", 999}, {"minutesField", "75", 59},
        {"minutesField", "-1", 0},   {"minutesField", "7", 7},
        {"minutesField", "1.5", 7},
    };
    showView();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.typed);
        type(c.field, QString::fromLatin1(c.typed));
        int stored = std::string(c.field) == "hoursField" ? draft.hours() : draft.minutes();
        EXPECT_EQ(stored, c.expected);
        // The field must show the stored value too, not the text as it was typed.
        EXPECT_EQ(child<QLineEdit>(c.field)->text(), QString::number(c.expected));
    }
}

TEST_F(CustomTimeMenuViewTest, ValuesSetFromOutsideAreClampedAfterAChangeButNotAtFirstShow) {
    draft.setHours(1500);
    showView();
    EXPECT_EQ(draft.hours(), 1500) << "nothing is written back when the view is first shown";
    // A different value than 1500 is needed, since writing the same one again is no change and
    // would not make the view react. 1400 then becomes 999 and -4 becomes 0.
    draft.setHours(1400);
    draft.setMinutes(-4);
    settle();
    EXPECT_EQ(draft.hours(), 999);
    EXPECT_EQ(draft.minutes(), 0);
    EXPECT_EQ(child<QLineEdit>("hoursField")->text(), "999");
}

TEST_F(CustomTimeMenuViewTest, TheSteppersStayWithinTheirRanges) {
    draft.setMinutes(58);
    showView();
    auto* up = child<CustomTimeStepper>("minutesStepper")->findChild<QToolButton*>("stepUp");
    ASSERT_NE(up, nullptr);
    // One step from 58 reaches the upper bound of 59, where the button turns itself off.
    up->click();
    settle();
    EXPECT_EQ(draft.minutes(), 59);
    EXPECT_EQ(child<QLineEdit>("minutesField")->text(), "59");
    EXPECT_FALSE(up->isEnabled());

    auto* down = child<CustomTimeStepper>("hoursStepper")->findChild<QToolButton*>("stepDown");
    ASSERT_NE(down, nullptr);
    // Hours are still 0, their lower bound, so there is nothing to step down to until the click
    // below raises them to 1.
    EXPECT_FALSE(down->isEnabled());
    child<CustomTimeStepper>("hoursStepper")->findChild<QToolButton*>("stepUp")->click();
    settle();
    EXPECT_EQ(draft.hours(), 1);
    EXPECT_TRUE(down->isEnabled());
}

TEST_F(CustomTimeMenuViewTest, TheEndTimeFormEditsTheDateAndTheTimeOfDay) {
    draft.setMode(Mode::endTime);
    showView();
    EXPECT_TRUE(child<QWidget>("endTimeForm")->isVisible());
    EXPECT_FALSE(child<QWidget>("countdownForm")->isVisible());
    Date end = draft.endTime();
    QDateTime local = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(end.unixSeconds() * 1000));
    auto* calendar = child<QCalendarWidget>("endDateCalendar");
    auto* time = child<QTimeEdit>("endTimeField");
    EXPECT_EQ(calendar->selectedDate(), local.date());
    // The field has no seconds, so the expected time is cut to hour and minute.
    EXPECT_EQ(time->time(), QTime(local.time().hour(), local.time().minute()));

    calendar->setSelectedDate(local.date().addDays(-3));
    settle();
    // Three days back is exactly -259,200 seconds, so picking a date must leave the time of day
    // alone, down to the seconds.
    EXPECT_DOUBLE_EQ(draft.endTime().secondsSince(end), -3 * 86400.0);
    EXPECT_EQ(summary(), "Choose a future date and time.") << "a past date can be chosen";

    calendar->setSelectedDate(local.date().addDays(1));
    // QTime wraps at midnight, so 23:30 would become 00:30. The checks below compare only the time
    // of day and hold in that case as well.
    QTime later = local.time().addSecs(3600);
    time->setTime(QTime(later.hour(), later.minute()));
    settle();
    QDateTime chosen =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(draft.endTime().unixSeconds() * 1000));
    EXPECT_EQ(chosen.time().hour(), later.hour());
    EXPECT_EQ(chosen.time().minute(), later.minute());
    EXPECT_EQ(chosen.time().second(), local.time().second()) << "the seconds are not shown and stay";
}

TEST_F(CustomTimeMenuViewTest, ThePrimaryButtonReadsApplyWhileASessionWouldBeReplaced) {
    showView();
    EXPECT_EQ(primary()->text(), "Start");
    draft.setReplacesSession(true);
    settle();
    EXPECT_EQ(primary()->text(), "Apply");
    draft.setReplacesSession(false);
    settle();
    EXPECT_EQ(primary()->text(), "Start");
}

TEST_F(CustomTimeMenuViewTest, EscapeAndCancelDismissWithoutStarting) {
    showView();
    view->activateWindow();
    // Keyboard focus is only dependable in an active window, so the test stops here if the window
    // does not become active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    // Compares with the count before the key press, so each Escape must cause exactly one
    // dismissal.
    auto escapeFrom = [&](const char* focused) {
        SCOPED_TRACE(focused);
        int before = dismisses;
        auto* widget = child<QWidget>(focused);
        widget->setFocus();
        // A compound widget such as the calendar can pass the focus to a child of its own. The key
        // goes to whichever widget really has it, and to the named one if none has.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : widget, Qt::Key_Escape);
        EXPECT_EQ(dismisses, before + 1);
    };
    for (const char* focused : {"hoursField", "minutesField", "cancelButton"})
        escapeFrom(focused);
    // The calendar and the time field are hidden in countdown mode, so the mode has to change
    // before they can take the focus.
    child<QPushButton>("endTimeSegment")->click();
    settle();
    for (const char* focused : {"endDateCalendar", "endTimeField"})
        escapeFrom(focused);
    child<QPushButton>("cancelButton")->click();
    // Three Escapes in countdown mode, two in end-time mode and this click make six.
    EXPECT_EQ(dismisses, 6);
    EXPECT_EQ(submits, 0);
}

TEST_F(CustomTimeMenuViewTest, ReturnDoesNotStartASession) {
    showView();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    auto* field = child<QLineEdit>("minutesField");
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    // Return is also sent to the view itself, where no field can take it as the end of an entry.
    QTest::keyClick(view.get(), Qt::Key_Return);
    settle();
    EXPECT_EQ(submits, 0);
}

TEST_F(CustomTimeMenuViewTest, AnAcceptedStartClosesTheWindow) {
    showView();
    primary()->click();
    EXPECT_EQ(submits, 1);
    // The dismissal comes from the view itself, after the submit callback has answered true.
    EXPECT_EQ(dismisses, 1);
}

TEST_F(CustomTimeMenuViewTest, ARefusedStartKeepsTheWindowOpenAndShowsTheHostsMessage) {
    showView();
    int heightWithoutMessage = view->sizeHint().height();
    submitAnswer = false;
    // The host sets its reason while the submit call is still running, before the refusal is
    // returned.
    onSubmit = [this] { draft.setSubmissionMessage("The Mac is on battery power."); };
    primary()->click();
    settle();
    EXPECT_EQ(submits, 1);
    EXPECT_EQ(dismisses, 0);
    EXPECT_TRUE(message()->isVisible());
    EXPECT_EQ(message()->text(), "The Mac is on battery power.");
    EXPECT_TRUE(isRed(message()));
    // The appearing message changes the height the view needs, and the host must be asked once to
    // fit the window to it.
    EXPECT_EQ(resizes, 1);
    int heightWithMessage = view->sizeHint().height();
    EXPECT_GT(heightWithMessage, heightWithoutMessage);
    draft.setSubmissionMessage(
        "The session was not started because the battery is at or below the level chosen in the "
        "settings, and this text is long enough to need several lines.");
    settle();
    EXPECT_GT(view->sizeHint().height(), heightWithMessage) << "a long message wraps and the view grows";

    // Editing the entry leaves the message; the host clears it when the window opens again.
    draft.setMinutes(30);
    settle();
    EXPECT_TRUE(message()->isVisible());
    draft.setSubmissionMessage(std::nullopt);
    settle();
    EXPECT_FALSE(message()->isVisible());
}

TEST_F(CustomTimeMenuViewTest, AnEndThatPassedSinceTheLastTickStartsNothing) {
    draft.setMode(Mode::endTime);
    draft.setEndTime(clock.now().adding(0.5));
    showView();
    // Moves the clock without running the executor. The end is now 0.2 seconds past, yet the
    // button still shows the earlier evaluation and is enabled. The click therefore has to check
    // the entry against the current time, and neither submit nor dismiss.
    clock.advance(0.7);  // no tick yet
    ASSERT_TRUE(primary()->isEnabled());
    primary()->click();
    EXPECT_EQ(submits, 0);
    EXPECT_EQ(dismisses, 0);
}

TEST_F(CustomTimeMenuViewTest, ResizeIsRequestedOncePerModeSwitchAndMessageChangeButNotAtFirstShow) {
    showView();
    // Three seconds of ticks refresh the summary but must not ask for a resize.
    executor.advance(3);
    EXPECT_EQ(resizes, 0);
    int heightOfCountdown = view->sizeHint().height();

    struct Step {
        const char* name;
        std::function<void()> act;
        // The running total expected after the step, not the number of requests it adds.
        int resizes;
    };
    // The steps build on one another. A request is due when the mode or the message really
    // changes: selecting the active segment or setting an equal message adds none, while a
    // different message text adds one because it may wrap to another height.
    const Step steps[] = {
        {"switch to end time", [&] { child<QPushButton>("endTimeSegment")->click(); }, 1},
        {"the same segment again", [&] { child<QPushButton>("endTimeSegment")->click(); }, 1},
        {"an edit of the end", [&] { draft.setEndTime(created.adding(7200)); }, 1},
        {"back to the countdown", [&] { child<QPushButton>("countdownSegment")->click(); }, 2},
        {"an edit of the countdown", [&] { draft.setHours(2); }, 2},
        {"a message appears", [&] { draft.setSubmissionMessage("Refused"); }, 3},
        {"the same message", [&] { draft.setSubmissionMessage("Refused"); }, 3},
        {"another message", [&] { draft.setSubmissionMessage("Refused again"); }, 4},
        {"the message goes", [&] { draft.setSubmissionMessage(std::nullopt); }, 5},
        {"replacing a session", [&] { draft.setReplacesSession(true); }, 5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        settle();
        EXPECT_EQ(resizes, step.resizes);
        if (std::string(step.name) == "switch to end time") {
            EXPECT_EQ(draft.mode(), Mode::endTime);
            EXPECT_NE(view->sizeHint().height(), heightOfCountdown);
        }
    }
    // The last steps leave countdown mode with no message, so the view must be back at its first
    // height.
    EXPECT_EQ(view->sizeHint().height(), heightOfCountdown);
}

}  // namespace
}  // namespace zavrino
