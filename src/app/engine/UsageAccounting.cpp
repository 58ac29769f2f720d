/*
 * Splits recorded seconds over calendar days, prunes old history and answers the day queries.
 * Adding, pruning and reading all meet in the text dayKey produces, so changing that format would
 * cut the queries off from totals already stored. The object holds only a calendar; the history
 * itself is passed in by the caller.
 */
#include "app/engine/UsageAccounting.hpp"

#include <algorithm>
#include <cstdio>

#include "runtime/Numeric.hpp"

namespace zavrino {

// Zero padding makes text order follow date order, which prune relies on: "2026-03-09" sorts
// before "2026-03-10", but "2026-3-9" would sort after "2026-3-10".
std::string UsageAccounting::dayKey(Date date) const {
    auto parts = calendar_.components(date).value_or(platform::Calendar::DateComponents{});
    char key[48];
    std::snprintf(key, sizeof key, "%04d-%02d-%02d", parts.year, parts.month, parts.day);
    return key;
}

void UsageAccounting::addToDays(UsageStatisticsSnapshot& snapshot, Date start, double seconds) const {
    Date cursor = start;
    double remainder = seconds;
    // Thirty seconds from 23:59:50 put 10 on that day and 20 on the next. A zero, negative or NaN
    // amount adds nothing.
    while (remainder > 0) {
        auto day = calendar_.dayInterval(cursor);
        if (!day)
            return;
        double share = std::min(remainder, day->end.secondsSince(cursor));
        // Without a positive share the remainder would not shrink and the loop might not end.
        if (!(share > 0))
            return;
        double& total = snapshot.days[dayKey(cursor)];
        total = runtime::saturatingAdd(total, share);
        cursor = day->end;
        remainder -= share;
    }
}

void UsageAccounting::prune(UsageStatisticsSnapshot& snapshot, Date now,
                            const std::optional<Uuid>& current) const {
    Date cutoff = calendar_.addingDays(now, -kRetentionDays).value_or(now);
    // An empty current equals no id, so no record is then exempt.
    std::erase_if(snapshot.records, [&](const UsageRecord& record) {
        return !(record.startedAt >= cutoff) && record.id != current;
    });
    if (snapshot.records.size() > kMaxRecords)
        snapshot.records.resize(kMaxRecords);
    // The cutoff's own day stays: from 2026-03-31 the cutoff falls on 2025-12-31, and keys up to
    // 2025-12-30 go.
    snapshot.days.erase(snapshot.days.begin(), snapshot.days.lower_bound(dayKey(cutoff)));
}

std::vector<UsageDay> UsageAccounting::lastSevenDays(const UsageStatisticsSnapshot& snapshot,
                                                     Date now) const {
    std::vector<UsageDay> rows;
    auto today = calendar_.startOfDay(now);
    if (!today)
        return rows;
    for (int offset = -6; offset <= 0; ++offset) {
        auto date = calendar_.addingDays(*today, offset);
        if (date)
            rows.push_back(UsageDay{*date, dayTotal(snapshot, *date)});
    }
    return rows;
}

double UsageAccounting::todaySeconds(const UsageStatisticsSnapshot& snapshot, Date now) const {
    return dayTotal(snapshot, now);
}

double UsageAccounting::dayTotal(const UsageStatisticsSnapshot& snapshot, Date date) const {
    auto it = snapshot.days.find(dayKey(date));
    return it == snapshot.days.end() ? 0 : it->second;
}

}  // namespace zavrino
