#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "app/engine/UsageDay.hpp"
#include "foundation/Calendar.hpp"
#include "runtime/Date.hpp"

namespace zavrino {

/// What the seven-day chart shows and which day the person picked: the days, the day under the
/// pointer, the selected day and whether the chart has keyboard focus, with one handler per event the
/// chart receives. The day shown in detail (`activeDay`) is the hovered day, else the selected one.
///
/// Dates handed to the handlers are matched to a day by the calendar's local day, so any moment of a
/// day picks it; the stored dates are always the `id` of one of `days`, or none.
/// Plain state: the view redraws after every handler. Main thread only.
class UsageStatisticsChartModel {
  public:
    /// The y axis reaches at least one hour, so short days are drawn against an hour.
    static constexpr double kMinimumUpperBound = 3600;
    /// The tallest bar reaches four fifths of the plot once it is above 2,880 s.
    static constexpr double kHeadroom = 1.25;
    /// The duration label above a bar is its band less this many points.
    static constexpr double kLabelInset = 8;

    UsageStatisticsChartModel(std::vector<UsageDay> days, platform::Calendar calendar);

    const std::vector<UsageDay>& days() const { return days_; }
    const platform::Calendar& calendar() const { return calendar_; }
    const std::optional<Date>& hoveredDate() const { return hoveredDate_; }
    const std::optional<Date>& selectedDate() const { return selectedDate_; }
    bool isFocused() const { return isFocused_; }

    /// The hovered day, or when none the selected day.
    std::optional<UsageDay> activeDay() const;
    /// The first day on the same local day as `date`; none for none or when no day matches.
    std::optional<UsageDay> day(const std::optional<Date>& date) const;
    /// The top of the y axis: 3600 without days, else the larger of 1.25 times the longest day and 3600.
    double upperBound() const;
    /// The width of each bar's duration label for a chart `width` points wide: the width per day less
    /// 8, at least 1.
    double barWidth(double width) const;

    /// Moves the selection one day from the active day (-1 earlier, +1 later), stopping at the ends;
    /// with no active day, +1 picks the first day and -1 the last. Drops the hover so the new selection
    /// shows at once. Nothing happens without days.
    void moveSelection(int step);
    /// Drops the selection, then the hover.
    void clearSelection();
    /// Drops the selected and then the hovered date when it no longer falls on one of the days.
    void pruneSelection();

    // Events. A date is the moment under the pointer, none when the pointer is outside the plot area.
    /// The pointer moved over the chart.
    void pointerMoved(const std::optional<Date>& date);
    /// The pointer left the chart.
    void pointerLeft();
    /// A press, or a movement while pressed: takes the focus and selects the day under it, if any.
    void pressed(const std::optional<Date>& date);
    /// The release of a press: selects the day under it, if any; the focus stays as it is.
    void released(const std::optional<Date>& date);
    /// The chart gained or lost keyboard focus.
    void focusChanged(bool focused);
    /// Left (-1) or right (+1) arrow; ignored without focus.
    void arrowPressed(int step);
    /// Escape; ignored without focus.
    void escapePressed();
    /// The "Clear selection" button.
    void clearButtonPressed();
    /// New days to show. The selection is pruned only when the days' `id`s differ from the current
    /// ones; the list the chart was made with counts as the first.
    void setDays(std::vector<UsageDay> days);

  private:
    void select(const std::optional<Date>& date);

    std::vector<UsageDay> days_;
    platform::Calendar calendar_;
    std::optional<Date> hoveredDate_;
    std::optional<Date> selectedDate_;
    bool isFocused_ = false;
};

}  // namespace zavrino
