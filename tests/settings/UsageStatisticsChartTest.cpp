/*
 * Shows the real chart widget in a window, sends mouse, key and leave events to its canvas and
 * checks what the user would then see. The fixture's make builds the chart and has to run before
 * any other helper, since they all work on the chart or canvas it stores. After each step
 * expectActive compares the bars, weekdays, rule and text row with the one day that should be
 * active. Other tests read the geometry, count drawn pixels or walk the accessibility tree.
 */
#include "app/settings/UsageStatisticsChart.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SettingsTestSupport.hpp"
#include "app/settings/UsageChartCanvas.hpp"
#include "platform/qt/FittedLabel.hpp"
#include "platform/qt/SymbolImage.hpp"

namespace zavrino {
namespace {

using testing::daysFrom;
using testing::mondayMarch9;
using testing::utcCalendar;

// Seconds per day from Monday, March 9. Wednesday's 3600 s reads as "1 hr" and Friday's 7200 s as
// "2 hr", while Monday and Thursday have no time and so no bar.
const std::vector<double> kWeek = {0, 1800, 3600, 0, 7200, 60, 5400};

class UsageStatisticsChartTest : public ::testing::Test {
  protected:
    void make(const std::vector<double>& seconds, int width = 560) {
        chart = std::make_unique<UsageStatisticsChart>(daysFrom(mondayMarch9(), seconds), utcCalendar());
        // Only the width varies between tests; the height is the one the chart asks for. The
        // default of 560 gives seven bands of 80.
        chart->resize(width, chart->sizeHint().height());
        chart->show();
        // Focus and layout settle only when the window is really up, so the canvas is not touched
        // before that.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(chart.get()));
        canvas = chart->canvas();
        // Alone in its window the chart would take the focus at once; in the tab it waits for a press.
        canvas->clearFocus();
        ASSERT_FALSE(canvas->model().isFocused());
    }

    template <class W = platform::FittedLabel>
    W* child(const char* name) {
        // The search goes by object name through all levels of children, and a missing widget is
        // reported under that name.
        auto* widget = chart->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Asks whether the widget would be visible if the chart were, so the answer does not depend on
    // the state of the window itself.
    bool shows(const char* name) { return child<QWidget>(name)->isVisibleTo(chart.get()); }
    QString labelText(const char* name) { return child(name)->text(); }

    /// A point in the middle of day `index`'s band, half way up.
    QPoint onDay(std::size_t index) { return canvas->band(index).center().toPoint(); }
    void hover(QPoint at) { QTest::mouseMove(canvas, at); }
    // Sends a press and a release at the same point, so a click on a day takes the focus, hovers
    // the day and selects it.
    void click(QPoint at) { QTest::mouseClick(canvas, Qt::LeftButton, Qt::NoModifier, at); }
    void leave() {
        // Sent straight to the canvas, because the simulated pointer has no place outside the
        // window to move to.
        QEvent leaving(QEvent::Leave);
        QApplication::sendEvent(canvas, &leaving);
    }
    // The key reaches the canvas whether or not it has the focus, which lets a test check that it
    // is ignored without it.
    void key(Qt::Key k) { QTest::keyClick(canvas, k); }

    /// Everything that follows the active day, for day `index`, or with no active day.
    void expectActive(std::optional<std::size_t> index, const std::string& when) {
        for (std::size_t i = 0; i < canvas->model().days().size(); ++i) {
            // An empty index equals no i, so with no active day this is false for each bar. All
            // bars are then fully opaque; with day 2 active, bar 2 stays at 1.0 and the others
            // fade to 0.35.
            const bool active = index == i;
            EXPECT_DOUBLE_EQ(canvas->barOpacity(i), !index || active ? 1.0 : 0.35) << when << ", day " << i;
            EXPECT_EQ(canvas->isDurationLabelPrimary(i), active) << when << ", day " << i;
            EXPECT_EQ(canvas->weekdayFont(i).weight(), active ? QFont::DemiBold : QFont::Normal)
                << when << ", day " << i;
        }
        EXPECT_EQ(canvas->ruleIndex(), index) << when;
        // The prompt and the day's two labels share the row: either the prompt shows or both
        // labels do.
        EXPECT_EQ(shows("promptLabel"), !index) << when;
        EXPECT_EQ(shows("dayLabel"), index.has_value()) << when;
        EXPECT_EQ(shows("dayDurationLabel"), index.has_value()) << when;
    }

    /// Pixels in the middle of day `index`'s band, between the top of the plot and the bar's label,
    /// that differ from the background: the rule, where it is drawn.
    int rulePixels(std::size_t index) {
        canvas->clearFocus();  // the focus frame would cross the column
        const QImage image = canvas->grab().toImage();
        // A pixel near the corner stands for the background, away from the bands' middles where
        // the rule is drawn.
        const QRgb background = image.pixel(1, 1);
        const int x = static_cast<int>(canvas->band(index).center().x());
        int differing = 0;
        // The scan stops at the top of the duration label, so neither the label nor the bar
        // beneath it is counted.
        for (int y = 3; y < static_cast<int>(canvas->durationLabelRect(index).top()); ++y)
            differing += image.pixel(x, y) != background;
        return differing;
    }

    // The fixture owns the chart, and canvas only points to the one the chart returned, so it is
    // valid no longer than the chart.
    std::unique_ptr<UsageStatisticsChart> chart;
    UsageChartCanvas* canvas = nullptr;
};

TEST_F(UsageStatisticsChartTest, HoveringShowsTheHoveredDayOverTheSelectionUntilThePointerLeaves) {
    make(kWeek);
    expectActive(std::nullopt, "at first");
    EXPECT_EQ(labelText("promptLabel"), "Hover or click a day to see details.");
    EXPECT_FALSE(shows("clearSelectionButton"));
    testing::saveRendering(*chart, "usage-chart-no-selection");

    click(onDay(2));
    expectActive(2, "after a click on Wednesday");
    EXPECT_EQ(labelText("dayLabel"), "Wednesday, Mar 11");
    EXPECT_EQ(labelText("dayDurationLabel"), "1 hr");
    EXPECT_TRUE(shows("clearSelectionButton"));
    EXPECT_TRUE(canvas->model().isFocused());

    // Hovering changes the active day but leaves Wednesday selected, so the clear button stays and
    // Wednesday returns when the pointer leaves.
    hover(onDay(4));
    expectActive(4, "hovering Friday");
    EXPECT_EQ(labelText("dayLabel"), "Friday, Mar 13");
    EXPECT_EQ(labelText("dayDurationLabel"), "2 hr");
    EXPECT_TRUE(shows("clearSelectionButton")) << "the selection is still there";
    testing::saveRendering(*chart, "usage-chart-hover-over-selection");

    leave();
    expectActive(2, "after the pointer left");
    EXPECT_EQ(labelText("dayLabel"), "Wednesday, Mar 11");

    // Thursday has no time: nothing but the rule stands in its band.
    hover(onDay(3));
    EXPECT_EQ(child("dayDurationLabel")->shownText(), "0 sec") << "the row is laid out for the new text";
    EXPECT_GT(rulePixels(3), 20) << "the dashed rule marks Thursday";
    // Tuesday has a bar and a label, but both lie below the scanned stretch, so even one differing
    // pixel would mean a stray rule.
    EXPECT_EQ(rulePixels(1), 0) << "and no other day";
    testing::saveRendering(*chart, "usage-chart-rule-on-an-empty-day");
}

TEST_F(UsageStatisticsChartTest, HoveringAloneShowsNoClearButtonAndCountsOnlyInsideThePlotArea) {
    make(kWeek);
    hover(onDay(1));
    expectActive(1, "hovering Tuesday");
    // The button follows the selection and not the active day, so hovering alone must not bring it
    // up.
    EXPECT_FALSE(shows("clearSelectionButton"));
    // The weekday strip lies outside the plot area.
    hover(canvas->weekdayRect(3).center().toPoint());
    expectActive(std::nullopt, "over the weekdays");
}

TEST_F(UsageStatisticsChartTest, KeysMoveAndClearTheSelectionOnlyWithFocus) {
    make(kWeek);
    // make took the focus away, so the canvas gets this key but the model has to ignore it.
    key(Qt::Key_Right);
    expectActive(std::nullopt, "an arrow before the chart has focus");

    // A press outside the plot area takes the focus and selects nothing.
    click(canvas->weekdayRect(3).center().toPoint());
    EXPECT_TRUE(canvas->model().isFocused());
    expectActive(std::nullopt, "after a press on the weekdays");

    key(Qt::Key_Right);
    expectActive(0, "right arrow with nothing active");
    key(Qt::Key_Left);
    expectActive(0, "left arrow at the first day");
    key(Qt::Key_Up);
    key(Qt::Key_Down);
    expectActive(0, "up and down");

    // An arrow while the pointer rests over another day moves on from the hovered day and drops it.
    hover(onDay(4));
    // Day 0 is still selected here. Starting from the selection would give day 1, so day 5 shows
    // that the arrow counted from the hovered day 4.
    key(Qt::Key_Right);
    EXPECT_EQ(canvas->model().hoveredDate(), std::nullopt);
    expectActive(5, "right arrow from the hovered Friday");

    key(Qt::Key_Escape);
    expectActive(std::nullopt, "after Escape");
    EXPECT_FALSE(shows("clearSelectionButton"));
}

TEST_F(UsageStatisticsChartTest, TheClearButtonDropsTheSelection) {
    make(kWeek);
    click(onDay(6));
    auto* clear = child<QToolButton>("clearSelectionButton");
    EXPECT_EQ(platform::SymbolImage::nameOf(*clear), "xmark.circle.fill");
    EXPECT_EQ(clear->toolTip(), "Clear selection");
    EXPECT_FALSE(clear->icon().isNull());
    EXPECT_EQ(clear->toolButtonStyle(), Qt::ToolButtonIconOnly);
    QTest::mouseClick(clear, Qt::LeftButton);
    // The active day is the hovered one or else the selected one, so finding none means the button
    // dropped both.
    expectActive(std::nullopt, "after the clear button");
    EXPECT_FALSE(shows("clearSelectionButton"));
}

TEST_F(UsageStatisticsChartTest, NewDaysDropASelectionThatNoLongerFallsOnADay) {
    make(kWeek);
    click(onDay(0));
    chart->setDays(daysFrom(mondayMarch9(), {5, 5, 5, 5, 5, 5, 5}));
    expectActive(0, "new totals of the same days");
    // The list now starts on March 10, so the selected March 9 is no longer in it. The call before
    // kept the same dates and changed only the totals, which must not disturb the selection.
    chart->setDays(daysFrom(mondayMarch9().adding(86400), {5, 5, 5, 5, 5, 5, 5}));
    expectActive(std::nullopt, "a new day began");
    EXPECT_FALSE(shows("clearSelectionButton"));
}

TEST_F(UsageStatisticsChartTest, BarsStandAgainstTheUpperBound) {
    make({0, 7200, 100, 0, 0, 0, 0});
    const QRectF plot = canvas->plotArea();
    // The longest day of 7200 s gives an upper bound of 9000, and 7200 / 9000 = 0.8. The fifth
    // left free above the bar is where its label goes.
    EXPECT_NEAR(canvas->barRect(1).height(), plot.height() * 0.8, 0.01);
    EXPECT_DOUBLE_EQ(canvas->barRect(1).bottom(), plot.bottom());
    EXPECT_DOUBLE_EQ(canvas->barRect(0).height(), 0);
    EXPECT_GE(canvas->durationLabelRect(1).top(), plot.top()) << "the tallest bar's label stays inside";
    EXPECT_DOUBLE_EQ(canvas->durationLabelRect(1).width(), 72);
    EXPECT_EQ(canvas->height(), 120);
    // The answer is the start of the day and not the moment under the point, so it can be compared
    // with the day's id.
    EXPECT_EQ(canvas->dateAt(canvas->band(2).center()), mondayMarch9().adding(2 * 86400.0));
    EXPECT_EQ(canvas->dateAt(canvas->weekdayRect(2).center()), std::nullopt);
}

TEST_F(UsageStatisticsChartTest, LabelsAreAsWideAsTheBandLessEightAndAtLeastOnePoint) {
    // 63 / 7 = 9, less 8 leaves 1, the smallest width a label may have.
    make(kWeek, 63);
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_DOUBLE_EQ(canvas->durationLabelRect(i).width(), 1) << i;
}

TEST_F(UsageStatisticsChartTest, DaysWithoutTimeHaveNoDurationLabel) {
    make({0, 0, 0, 0, 0, 0, 0});
    // The bound keeps its floor of 3600 when no day has any time, so each bar's height is 0 / 3600
    // and never 0 / 0.
    EXPECT_DOUBLE_EQ(canvas->model().upperBound(), 3600);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_FALSE(canvas->hasDurationLabel(i)) << i;
        EXPECT_DOUBLE_EQ(canvas->barRect(i).height(), 0) << i;
    }
    testing::saveRendering(*chart, "usage-chart-all-zero");
}

TEST_F(UsageStatisticsChartTest, NoDaysDrawNothingAndPickNothing) {
    make({});
    // The picture is taken before the click below, because the click gives the canvas the focus
    // and the focus frame would count as drawn pixels.
    const QImage image = testing::saveRendering(*canvas, "usage-chart-no-days");
    const QRgb background = image.pixel(0, 0);
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            drawn += image.pixel(x, y) != background;
    EXPECT_EQ(drawn, 0) << "no bars, no weekdays";
    hover(QPoint(100, 40));
    click(QPoint(100, 40));
    key(Qt::Key_Left);
    key(Qt::Key_Escape);
    // There are no bars to loop over, so this checks that no rule is set and that the prompt is
    // showing. The click still takes the focus.
    expectActive(std::nullopt, "with no days");
    EXPECT_TRUE(canvas->model().isFocused());
}

TEST_F(UsageStatisticsChartTest, WeekdayLabelsAreRegularWhileNoDayIsActive) {
    make(kWeek);
    // Every point of the plot and of the strip, not only the bands' middles: no position gives a
    // weekday of its own or turns one semibold while nothing is active.
    for (int x = 0; x < canvas->width(); x += 7) {
        hover(QPoint(x, canvas->height() - 3));
        // The assertion ends the test at the first wrong weight; otherwise one mistake could be
        // reported up to 560 times.
        for (std::size_t i = 0; i < 7; ++i)
            ASSERT_EQ(canvas->weekdayFont(i).weight(), QFont::Normal) << "x " << x << ", day " << i;
    }
}

TEST_F(UsageStatisticsChartTest, EachBarIsAnAccessibleChildWithItsDayAndDuration) {
    make(kWeek);
    // Qt keeps the interface in its own cache and owns it, so the test must not delete it.
    QAccessibleInterface* chartInterface = QAccessible::queryAccessibleInterface(canvas);
    ASSERT_NE(chartInterface, nullptr);
    EXPECT_EQ(chartInterface->text(QAccessible::Name), "Last 7 days");
    EXPECT_EQ(chartInterface->role(), QAccessible::Chart);
    ASSERT_EQ(chartInterface->childCount(), 7);
    QAccessibleInterface* friday = chartInterface->child(4);
    ASSERT_NE(friday, nullptr);
    EXPECT_EQ(friday->text(QAccessible::Name), "Mar 13");
    EXPECT_EQ(friday->text(QAccessible::Value), "2 hr");
    // Parent and child have to agree in both directions, or a screen reader could not step from
    // one bar to the next.
    EXPECT_EQ(chartInterface->indexOfChild(friday), 4);
    EXPECT_EQ(friday->parent(), chartInterface);
    // A day without time has no label on the canvas but is still a child with a value, so child
    // indexes match day indexes.
    EXPECT_EQ(chartInterface->child(0)->text(QAccessible::Value), "0 sec");

    // The interface is the one fetched before the change, so its children have to be read from the
    // current days and not from a list made once.
    chart->setDays(daysFrom(mondayMarch9(), {60, 120}));
    EXPECT_EQ(chartInterface->childCount(), 2);
    EXPECT_EQ(chartInterface->child(1)->text(QAccessible::Value), "2 min");
}

}  // namespace
}  // namespace zavrino
