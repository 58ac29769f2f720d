#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/UsageDay.hpp"
#include "app/engine/UsageStatisticsSnapshot.hpp"
#include "foundation/Calendar.hpp"
#include "runtime/Date.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

/// How recorded time becomes history, in the user's calendar: day keys, spreading seconds over local
/// days, retention and the day queries of the statistics tab. Works on a snapshot it is handed.
class UsageAccounting {
  public:
    /// Records and day totals older than this many calendar days are removed.
    static constexpr int kRetentionDays = 90;
    static constexpr std::size_t kMaxRecords = 1000;

    explicit UsageAccounting(platform::Calendar calendar) : calendar_(std::move(calendar)) {}

    const platform::Calendar& calendar() const { return calendar_; }

    /// "%04d-%02d-%02d" of the local year, month and day of `date` (a missing component counts as 0).
    std::string dayKey(Date date) const;

    /// Adds `seconds`, starting at `start`, to the day totals, splitting them at each local midnight.
    void addToDays(UsageStatisticsSnapshot& snapshot, Date start, double seconds) const;

    /// Drops records that started more than 90 calendar days before `now` (except the record of
    /// `current`), keeps at most the first 1000 records, and drops day totals before the cutoff's day.
    /// The lifetime totals stay as they are.
    void prune(UsageStatisticsSnapshot& snapshot, Date now, const std::optional<Uuid>& current) const;

    /// Seven rows, oldest first, ending with the local day of `now`.
    std::vector<UsageDay> lastSevenDays(const UsageStatisticsSnapshot& snapshot, Date now) const;

    /// The total of the local day of `now`.
    double todaySeconds(const UsageStatisticsSnapshot& snapshot, Date now) const;

  private:
    double dayTotal(const UsageStatisticsSnapshot& snapshot, Date date) const;

    platform::Calendar calendar_;
};

}  // namespace zavrino
