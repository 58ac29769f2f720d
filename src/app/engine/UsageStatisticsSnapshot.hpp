#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/engine/UsageRecord.hpp"

namespace zavrino {

/// The whole usage history, as held in memory and stored in the history file. Known in the store as
/// `UsageStatisticsStore::Snapshot`; the empty history is a default-constructed one.
struct UsageStatisticsSnapshot {
    static constexpr std::int64_t kCurrentVersion = 1;

    std::int64_t version = kCurrentVersion;
    /// Lifetime recorded seconds; only clearing the statistics lowers it.
    double totalSeconds = 0;
    /// Lifetime number of records created; only clearing the statistics lowers it.
    std::int64_t totalSessions = 0;
    /// Seconds per local calendar day, by day key ("2026-03-09"). Keys sort in the order of their days.
    std::map<std::string, double> days;
    /// Newest first.
    std::vector<UsageRecord> records;

    friend bool operator==(const UsageStatisticsSnapshot&, const UsageStatisticsSnapshot&) = default;
};

}  // namespace zavrino
