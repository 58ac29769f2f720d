#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/KeepAwakeSession.hpp"
#include "app/engine/UsageAccounting.hpp"
#include "app/engine/UsageDay.hpp"
#include "app/engine/UsageHistoryFile.hpp"
#include "app/engine/UsageRecord.hpp"
#include "app/engine/UsageStatisticsSnapshot.hpp"
#include "foundation/Calendar.hpp"
#include "foundation/UserDefaults.hpp"
#include "runtime/Date.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Observable.hpp"
#include "runtime/ObservableCore.hpp"
#include "runtime/Task.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino {

/// Records how long keep-awake sessions run and keeps the usage history in memory and in its file.
///
/// The session controller drives the recording (`beginRecording`, `suspendRecording`,
/// `finishRecording`); the statistics tab reads the history, switches recording on and off, clears it
/// and calls `flushSegment` so that running totals move. Time is measured on the continuous clock in
/// segments that a 30-second ticker closes and reopens; each accounting step adds the segment's seconds
/// to the session's record, the lifetime total and the local days, applies retention and rewrites the
/// file.
///
/// A history file that was refused when the store was made is never written over: nothing is recorded
/// until the user clears the statistics.
///
/// `snapshot`, `isEnabled`, `problem` and `revision` are observable: reading them inside observation
/// tracking tracks them. Every change of the snapshot notifies; the other three notify only when their
/// value really changes.
///
/// Used only on the main executor's thread. Owned through a `shared_ptr`; the ticker holds it weakly,
/// and releasing the store cancels its ticker.
class UsageStatisticsStore : public std::enable_shared_from_this<UsageStatisticsStore> {
  public:
    using Snapshot = UsageStatisticsSnapshot;

    /// The user default that switches recording on and off (a Boolean; anything else reads as on).
    static constexpr std::string_view kEnabledKey = "recordUsageStatistics";
    static constexpr double kTickerInterval = 30;

    /// The continuous clock (seconds since boot, sleep included) and the wall clock.
    using ContinuousNow = std::function<double()>;
    using WallNow = std::function<Date()>;

    /// Makes the store and loads the history from `fileURL` at once; without a location nothing is read
    /// or written. Never fails: a refused file shows as `problem`. `defaults` and `executor` must outlive
    /// the store; `calendar` places seconds on the user's days.
    static std::shared_ptr<UsageStatisticsStore> create(platform::UserDefaults& defaults,
                                                        std::optional<std::filesystem::path> fileURL,
                                                        runtime::Executor& executor, ContinuousNow now,
                                                        WallNow wallNow, platform::Calendar calendar);

    ~UsageStatisticsStore();
    UsageStatisticsStore(const UsageStatisticsStore&) = delete;
    UsageStatisticsStore& operator=(const UsageStatisticsStore&) = delete;

    /// The whole history in memory.
    const Snapshot& snapshot() const;
    /// Recording is switched on.
    bool isEnabled() const { return isEnabled_.get(); }
    /// The user-facing text of the last failed load, save or clear; none when all is well.
    const std::optional<std::string>& problem() const { return problem_.get(); }
    /// Raised at every save attempt and every clear.
    std::int64_t revision() const { return revision_.get(); }
    /// The history file was refused when the store was made, and the statistics have not been cleared
    /// since. Not observable: only making the store sets it, and only `clearAll`, which also replaces
    /// the snapshot, clears it.
    bool unreadable() const { return unreadable_; }

    /// The session's power assertions became active (start, wake, mode change): opens or resumes its
    /// record. Another session's open record is first closed as "replaced".
    void beginRecording(const KeepAwakeSession& session);
    /// The machine is about to sleep: accounts the time so far and pauses the record.
    void suspendRecording();
    /// The session ended: accounts the time so far, closes the record with `outcome` (unless it was
    /// already closed) and forgets the session.
    void finishRecording(UsageRecord::Outcome outcome);

    /// The "Record usage statistics" switch. Switching off counts the time so far and closes the record
    /// as "recordingOff"; switching on resumes a running session's record.
    void setEnabled(bool enabled);
    /// Removes the file and empties the history; a running session starts a fresh record. When the file
    /// cannot be removed nothing changes but `problem`.
    void clearAll();

    /// Accounts the open segment's time (capped at the session's deadline and end date) and restarts
    /// the segment, then applies retention and saves. Does nothing without an open segment.
    void flushSegment();

    /// Seven rows for the chart, oldest first, ending with today. Reads the snapshot observably.
    std::vector<UsageDay> lastSevenDays() const;
    /// Today's recorded seconds. Reads the snapshot observably.
    double todaySeconds() const;
    /// The key of the local day of `date`: "2026-03-09".
    std::string dayKey(Date date) const;

    /// "Statistics could not be loaded. Clear the data to start again." (localized)
    static std::string loadProblemText();
    /// "Statistics could not be saved. Please try again." (localized)
    static std::string saveProblemText();

  private:
    struct Token {};

  public:
    UsageStatisticsStore(Token, platform::UserDefaults& defaults,
                         std::optional<std::filesystem::path> fileURL, runtime::Executor& executor,
                         ContinuousNow now, WallNow wallNow, platform::Calendar calendar);

  private:
    void load();
    void closeRecord(UsageRecord::Outcome outcome);
    void markOutcome(UsageRecord::Outcome outcome);
    void save();
    void prune();
    void addToDays(Date start, double seconds);
    void closeSegment();
    void stopTicker();
    void startTicker();
    UsageRecord* currentRecord();

    static runtime::Task<void> runTicker(std::weak_ptr<UsageStatisticsStore> store);

    /// The snapshot, for a change: its observers are told.
    Snapshot& changeSnapshot();
    void raiseRevision();

    Snapshot snapshot_;
    std::shared_ptr<runtime::ObservableCore> snapshotObservers_;
    runtime::Observable<bool> isEnabled_;
    runtime::Observable<std::optional<std::string>> problem_;
    platform::UserDefaults& defaults_;
    std::optional<UsageHistoryFile> file_;
    runtime::Executor& executor_;
    ContinuousNow now_;
    WallNow wallNow_;
    UsageAccounting accounting_;
    std::optional<KeepAwakeSession> current_;
    std::optional<double> segmentStart_;
    std::optional<Date> segmentDate_;
    runtime::TaskHandle ticker_;
    bool unreadable_ = false;
    bool active_ = false;
    runtime::Observable<std::int64_t> revision_;
};

}  // namespace zavrino
