/*
 * Drives the chart's model directly, without a widget, by calling its event handlers and reading
 * back the hovered day, the selected day and the focus. Most tests are tables: each case gets a
 * fresh model, which is brought to a starting state, given one change and compared with the
 * expected result. Days are written as indexes into a week and turned into dates only at the
 * edges. The last test covers the arithmetic for the upper bound and the bar width.
 */
#include "app/settings/UsageStatisticsChartModel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SettingsTestSupport.hpp"

namespace zavrino {
namespace {

using testing::daysFrom;
using testing::mondayMarch9;
using testing::utcCalendar;

// Seconds per day, Monday first. The totals of days 1 and 4 differ, so a test can tell which day
// the model returned.
const std::vector<double> kWeek = {0, 1800, 3600, 0, 7200, 60, 90};

/// The `id` of day `index` of the week.
Date dayId(int index) {
    // Steps of 86400 s match calendar days only where no clock change falls in the week, so the
    // tests pair these dates with a UTC calendar.
    return mondayMarch9().adding(86400.0 * index);
}

/// A moment inside day `index` (mid-afternoon), as the pointer would give it.
Date inside(int index) {
    // This is 54017 s after the day's start, so the model has to find the day that contains the
    // moment; comparing it with the ids for equality would match nothing.
    return dayId(index).adding(15 * 3600 + 17);
}

// The model's state with days as indexes into the week, where nullopt means no day. The tables use
// it for both the start and the expected end.
struct State {
    std::optional<int> hovered;
    std::optional<int> selected;
    bool focused = false;
};

// Keeps "no day" as nullopt, so the result can be passed to a handler or compared with the model's
// dates without a special case.
std::optional<Date> idOrNone(std::optional<int> index) {
    if (!index)
        return std::nullopt;
    return dayId(*index);
}

TEST(UsageStatisticsChartModelTest, EachEventChangesWhatItShould) {
    using Model = UsageStatisticsChartModel;
    struct Case {
        const char* name;
        State before;
        std::function<void(Model&)> event;
        State after;
        // Defaults to the common week, so only the case without days has to give a list of its
        // own.
        std::vector<double> days = kWeek;
    };
    // Thirty days before the Monday, a real date that falls on none of the model's days. It must
    // act like no day at all.
    const Date otherWeek = mondayMarch9().adding(-30 * 86400.0);
    // A press or release on a day sets both the hover and the selection, but only a press takes
    // the focus. An arrow starts from the hovered day, or from the selected one if none is
    // hovered, then moves the selection and drops the hover: hovered 3 and selected 1 give
    // selected 4 after a right arrow. Arrows and Escape do nothing without focus, while the clear
    // button works either way.
    const std::vector<Case> cases = {
        {"pointer on a day",
         {std::nullopt, 1, false},
         [](Model& m) { m.pointerMoved(inside(3)); },
         {3, 1, false}},
        {"pointer on no day",
         {2, 1, false},
         [&](Model& m) { m.pointerMoved(otherWeek); },
         {std::nullopt, 1, false}},
        {"pointer outside the plot area",
         {2, 1, true},
         [](Model& m) { m.pointerMoved(std::nullopt); },
         {std::nullopt, 1, true}},
        {"pointer leaves", {2, 1, false}, [](Model& m) { m.pointerLeft(); }, {std::nullopt, 1, false}},
        {"press on a day", {std::nullopt, 1, false}, [](Model& m) { m.pressed(inside(5)); }, {5, 5, true}},
        {"press on the selected day keeps it",
         {5, 5, true},
         [](Model& m) { m.pressed(dayId(5)); },
         {5, 5, true}},
        {"press elsewhere takes only the focus",
         {2, 1, false},
         [](Model& m) { m.pressed(std::nullopt); },
         {2, 1, true}},
        {"press on no day", {2, 1, false}, [&](Model& m) { m.pressed(otherWeek); }, {2, 1, true}},
        {"release on a day",
         {std::nullopt, 1, false},
         [](Model& m) { m.released(inside(4)); },
         {4, 4, false}},
        {"release elsewhere", {2, 1, false}, [](Model& m) { m.released(std::nullopt); }, {2, 1, false}},
        {"right arrow from the hovered day",
         {3, 1, true},
         [](Model& m) { m.arrowPressed(+1); },
         {std::nullopt, 4, true}},
        {"left arrow from the selected day",
         {std::nullopt, 3, true},
         [](Model& m) { m.arrowPressed(-1); },
         {std::nullopt, 2, true}},
        {"right arrow with nothing active picks the first day",
         {},
         [](Model& m) {
             // The case starts from an empty state without focus, so the focus has to come first
             // or the arrow would be ignored.
             m.focusChanged(true);
             m.arrowPressed(+1);
         },
         {std::nullopt, 0, true}},
        {"left arrow with nothing active picks the last day",
         {std::nullopt, std::nullopt, true},
         [](Model& m) { m.arrowPressed(-1); },
         {std::nullopt, 6, true}},
        {"left arrow at the first day stays",
         {std::nullopt, 0, true},
         [](Model& m) { m.arrowPressed(-1); },
         {std::nullopt, 0, true}},
        {"right arrow at the last day stays",
         {std::nullopt, 6, true},
         [](Model& m) { m.arrowPressed(+1); },
         {std::nullopt, 6, true}},
        {"arrow without focus", {2, 1, false}, [](Model& m) { m.arrowPressed(+1); }, {2, 1, false}},
        {"arrow with no days",
         {std::nullopt, std::nullopt, true},
         [](Model& m) { m.arrowPressed(+1); },
         {std::nullopt, std::nullopt, true},
         {}},
        {"escape while focused",
         {2, 1, true},
         [](Model& m) { m.escapePressed(); },
         {std::nullopt, std::nullopt, true}},
        {"escape without focus", {2, 1, false}, [](Model& m) { m.escapePressed(); }, {2, 1, false}},
        {"clear button",
         {2, 1, false},
         [](Model& m) { m.clearButtonPressed(); },
         {std::nullopt, std::nullopt, false}},
        {"focus lost", {2, 1, true}, [](Model& m) { m.focusChanged(false); }, {2, 1, false}},
    };
    for (const Case& c : cases) {
        Model model(daysFrom(mondayMarch9(), c.days), utcCalendar());
        // Reach the starting state through the handlers themselves.
        if (c.before.selected)
            model.released(dayId(*c.before.selected));
        // This must follow the release, which also hovers the day it selects. Moving the pointer
        // afterwards sets the hover the case wants, or clears it. A release is used because a
        // press would take the focus as well.
        model.pointerMoved(idOrNone(c.before.hovered));
        model.focusChanged(c.before.focused);

        c.event(model);

        EXPECT_EQ(model.hoveredDate(), idOrNone(c.after.hovered)) << c.name;
        EXPECT_EQ(model.selectedDate(), idOrNone(c.after.selected)) << c.name;
        EXPECT_EQ(model.isFocused(), c.after.focused) << c.name;
    }
}

TEST(UsageStatisticsChartModelTest, TheHoveredDayIsShownBeforeTheSelectedOne) {
    UsageStatisticsChartModel model(daysFrom(mondayMarch9(), kWeek), utcCalendar());
    EXPECT_EQ(model.activeDay(), std::nullopt);
    // The release hovers day 1 as well as selecting it. Moving to day 4 replaces only the hover,
    // so day 1 and its 1800 s come back once the pointer leaves.
    model.released(inside(1));
    EXPECT_EQ(model.activeDay(), (UsageDay{dayId(1), 1800}));
    model.pointerMoved(inside(4));
    EXPECT_EQ(model.activeDay(), (UsageDay{dayId(4), 7200}));
    model.pointerLeft();
    EXPECT_EQ(model.activeDay(), (UsageDay{dayId(1), 1800}));
}

TEST(UsageStatisticsChartModelTest, NewDaysKeepASelectionThatStillFallsOnADay) {
    struct Case {
        const char* name;
        State before;
        // How many days later the new list begins. The indexes in both states still count from the
        // original Monday: after a shift of 1, day 4 is the same date although it now stands
        // fourth in the list instead of fifth.
        double shiftDays;
        State after;
    };
    const std::vector<Case> cases = {
        {"same days, new totals", {2, 0, false}, 0, {2, 0, false}},
        {"a new day begins: the oldest day goes", {0, 0, false}, 1, {std::nullopt, std::nullopt, false}},
        {"a new day begins: a later day stays", {3, 4, false}, 1, {3, 4, false}},
    };
    for (const Case& c : cases) {
        UsageStatisticsChartModel model(daysFrom(mondayMarch9(), kWeek), utcCalendar());
        model.released(idOrNone(c.before.selected));
        model.pointerMoved(idOrNone(c.before.hovered));
        model.setDays(daysFrom(mondayMarch9().adding(86400.0 * c.shiftDays), {5, 5, 5, 5, 5, 5, 5}));
        EXPECT_EQ(model.hoveredDate(), idOrNone(c.after.hovered)) << c.name;
        EXPECT_EQ(model.selectedDate(), idOrNone(c.after.selected)) << c.name;
        // The old first day had 0 s, so a 5 shows that the totals were replaced even when the
        // dates stay the same.
        EXPECT_EQ(model.days().front().seconds, 5) << c.name;
    }
}

TEST(UsageStatisticsChartModelTest, UpperBoundAndLabelWidth) {
    struct Case {
        const char* name;
        std::vector<double> seconds;
        double upperBound;
    };
    // The expected bounds fit 1.25 times the longest day with a floor of 3600: 2880 × 1.25 is
    // exactly 3600, and 7200 × 1.25 is 9000.
    const std::vector<Case> cases = {
        {"no days", {}, 3600},
        {"all days at 0 s", {0, 0, 0, 0, 0, 0, 0}, 3600},
        {"longest day 2,880 s", {0, 2880, 100, 0, 0, 0, 0}, 3600},
        {"longest day 7,200 s", {0, 7200, 100, 0, 0, 0, 0}, 9000},
    };
    for (const Case& c : cases) {
        UsageStatisticsChartModel model(daysFrom(mondayMarch9(), c.seconds), utcCalendar());
        EXPECT_DOUBLE_EQ(model.upperBound(), c.upperBound) << c.name;
    }

    UsageStatisticsChartModel week(daysFrom(mondayMarch9(), kWeek), utcCalendar());
    // Each day gets a seventh of the width, less 8: 560 / 7 - 8 = 72 and 63 / 7 - 8 = 1. At 20 the
    // result would be negative, so the minimum of 1 applies.
    EXPECT_DOUBLE_EQ(week.barWidth(560), 72);
    EXPECT_DOUBLE_EQ(week.barWidth(63), 1);
    EXPECT_DOUBLE_EQ(week.barWidth(20), 1);
    UsageStatisticsChartModel empty({}, utcCalendar());
    // Without days the whole width counts as one band, 560 - 8 = 552, and nothing is divided by
    // zero.
    EXPECT_DOUBLE_EQ(empty.barWidth(560), 552);
}

}  // namespace
}  // namespace zavrino
