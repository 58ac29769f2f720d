/*
 * Tracks a hovered and a selected date over a list of usage days and derives the chart's measures
 * from that list. Pointer events are resolved through `day`, which matches by calendar day, and
 * the matching entry's `id` is what gets stored. Arrow and Escape keys act only while the focus
 * flag is set, which a press or a focus event does. Replacing the list drops dates that no longer
 * match an entry.
 */
#include "app/settings/UsageStatisticsChartModel.hpp"

#include <algorithm>
#include <utility>

namespace zavrino {

namespace {

std::optional<Date> idOf(const std::optional<UsageDay>& day) {
    if (!day)
        return std::nullopt;
    return day->id;
}

}  // namespace

UsageStatisticsChartModel::UsageStatisticsChartModel(std::vector<UsageDay> days, platform::Calendar calendar)
    : days_(std::move(days)), calendar_(std::move(calendar)) {}

std::optional<UsageDay> UsageStatisticsChartModel::activeDay() const {
    // A hovered date that matches no entry falls through to the selection, just as no hover does.
    if (auto hovered = day(hoveredDate_))
        return hovered;
    return day(selectedDate_);
}

std::optional<UsageDay> UsageStatisticsChartModel::day(const std::optional<Date>& date) const {
    if (!date)
        return std::nullopt;
    const auto wanted = calendar_.components(*date);
    if (!wanted)
        return std::nullopt;
    for (const UsageDay& candidate : days_) {
        const auto parts = calendar_.components(candidate.id);
        // Year, month and day must all agree, so 09:00 and 23:00 of one local day match the same
        // entry.
        if (parts && parts->year == wanted->year && parts->month == wanted->month &&
            parts->day == wanted->day)
            return candidate;
    }
    return std::nullopt;
}

double UsageStatisticsChartModel::upperBound() const {
    if (days_.empty())
        return kMinimumUpperBound;
    double longest = 0;
    for (const UsageDay& day : days_)
        longest = std::max(longest, day.seconds);
    // With a longest day of 7200 s this gives 9000; with 1800 s the product is 2250, so 3600
    // applies.
    return std::max(kHeadroom * longest, kMinimumUpperBound);
}

double UsageStatisticsChartModel::barWidth(double width) const {
    // An empty list counts as one day to avoid dividing by zero. Seven days in a width of 350 give
    // 50 each and a label of 42; a width of 35 gives 5 - 8 = -3, raised to 1.
    const double perDay = width / static_cast<double>(days_.empty() ? 1 : days_.size());
    return std::max(1.0, perDay - kLabelInset);
}

void UsageStatisticsChartModel::moveSelection(int step) {
    if (days_.empty())
        return;
    // Signed arithmetic is needed because stepping back from index 0 gives -1 before the clamp.
    const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(days_.size()) - 1;
    std::ptrdiff_t index = step > 0 ? 0 : last;
    if (const auto active = activeDay()) {
        auto found = std::find_if(days_.begin(), days_.end(),
                                  [&](const UsageDay& day) { return day.id == active->id; });
        // With seven days, +1 from index 6 gives 7, clamped to 6. The starting index above remains
        // only when no day is active.
        if (found != days_.end())
            index = std::clamp<std::ptrdiff_t>((found - days_.begin()) + step, 0, last);
    }
    hoveredDate_.reset();
    selectedDate_ = days_[static_cast<std::size_t>(index)].id;
}

void UsageStatisticsChartModel::clearSelection() {
    selectedDate_.reset();
    hoveredDate_.reset();
}

void UsageStatisticsChartModel::pruneSelection() {
    // A date stays, unchanged, if it falls on the local day of an entry, even when that entry's
    // `id` is another moment of the day.
    if (!day(selectedDate_))
        selectedDate_.reset();
    if (!day(hoveredDate_))
        hoveredDate_.reset();
}

void UsageStatisticsChartModel::pointerMoved(const std::optional<Date>& date) {
    // A date that matches no day clears the hover, whereas `select` leaves both dates alone in
    // that case.
    hoveredDate_ = idOf(day(date));
}

void UsageStatisticsChartModel::pointerLeft() {
    hoveredDate_.reset();
}

void UsageStatisticsChartModel::pressed(const std::optional<Date>& date) {
    isFocused_ = true;
    select(date);
}

void UsageStatisticsChartModel::released(const std::optional<Date>& date) {
    select(date);
}

void UsageStatisticsChartModel::focusChanged(bool focused) {
    isFocused_ = focused;
}

void UsageStatisticsChartModel::arrowPressed(int step) {
    if (isFocused_)
        moveSelection(step);
}

void UsageStatisticsChartModel::escapePressed() {
    if (isFocused_)
        clearSelection();
}

void UsageStatisticsChartModel::clearButtonPressed() {
    clearSelection();
}

void UsageStatisticsChartModel::setDays(std::vector<UsageDay> days) {
    // Must run before the move below replaces the old list. The four-iterator form also reports
    // lists of different lengths as unequal.
    const bool sameIds = std::equal(days.begin(), days.end(), days_.begin(), days_.end(),
                                    [](const UsageDay& a, const UsageDay& b) { return a.id == b.id; });
    days_ = std::move(days);
    if (!sameIds)
        pruneSelection();
}

void UsageStatisticsChartModel::select(const std::optional<Date>& date) {
    if (const auto picked = day(date)) {
        // The hover is set too, because `activeDay` prefers it and would otherwise go on showing a
        // previously hovered day.
        hoveredDate_ = picked->id;
        selectedDate_ = picked->id;
    }
}

}  // namespace zavrino
