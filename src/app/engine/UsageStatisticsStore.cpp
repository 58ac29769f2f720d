/*
 * Measures the current session in segments and adds each one to the history. A segment opens in
 * beginRecording with two readings: the continuous clock measures its length, the wall clock
 * places it on days. flushSegment, run by the ticker and before a record closes, adds the time,
 * restarts the segment, prunes and saves. Snapshot changes go through changeSnapshot so that
 * observers hear of them. After a refused load, unreadable_ blocks recording and writing until
 * clearAll has removed the file.
 */
#include "app/engine/UsageStatisticsStore.hpp"

#include <algorithm>
#include <utility>

#include "foundation/Localized.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/Numeric.hpp"
#include "runtime/Sleep.hpp"

namespace zavrino {

using Outcome = UsageRecord::Outcome;

std::string UsageStatisticsStore::loadProblemText() {
    return localized("Statistics could not be loaded. Clear the data to start again.");
}

std::string UsageStatisticsStore::saveProblemText() {
    return localized("Statistics could not be saved. Please try again.");
}

std::shared_ptr<UsageStatisticsStore> UsageStatisticsStore::create(
    platform::UserDefaults& defaults, std::optional<std::filesystem::path> fileURL,
    runtime::Executor& executor, ContinuousNow now, WallNow wallNow, platform::Calendar calendar) {
    auto store =
        std::make_shared<UsageStatisticsStore>(Token{}, defaults, std::move(fileURL), executor,
                                               std::move(now), std::move(wallNow), std::move(calendar));
    store->load();
    return store;
}

UsageStatisticsStore::UsageStatisticsStore(Token, platform::UserDefaults& defaults,
                                           std::optional<std::filesystem::path> fileURL,
                                           runtime::Executor& executor, ContinuousNow now, WallNow wallNow,
                                           platform::Calendar calendar)
    : snapshotObservers_(std::make_shared<runtime::ObservableCore>(executor)),
      isEnabled_(executor, true),
      problem_(executor),
      defaults_(defaults),
      executor_(executor),
      now_(std::move(now)),
      wallNow_(std::move(wallNow)),
      accounting_(std::move(calendar)),
      revision_(executor, 0) {
    if (fileURL)
        file_.emplace(std::move(*fileURL));
}

UsageStatisticsStore::~UsageStatisticsStore() {
    // The last owner may let go on another thread; the ticker belongs to the executor's thread. It
    // holds the store only weakly, so it also ends by itself at its next turn.
    if (ticker_)
        executor_.post([ticker = std::move(ticker_)] { ticker.cancel(); });
}

void UsageStatisticsStore::load() {
    auto stored = defaults_.objectForKey(kEnabledKey);
    isEnabled_.set(stored && stored->asBool() ? *stored->asBool() : true);
    if (!file_)
        return;
    auto reading = file_->read();
    switch (reading.kind) {
        case UsageHistoryFile::Reading::Kind::noFile:
            return;
        case UsageHistoryFile::Reading::Kind::unreadable:
            // Leaving before the save below keeps the refused file as it is on disk.
            unreadable_ = true;
            problem_.set(loadProblemText());
            return;
        case UsageHistoryFile::Reading::Kind::accepted:
            break;
    }
    Snapshot& snapshot = changeSnapshot();
    snapshot = std::move(reading.snapshot);
    // A record still open was left by a run that ended without closing it.
    for (auto& record : snapshot.records) {
        if (record.outcome.isOpen())
            record.outcome = Outcome::interrupted;
    }
    // No session is set yet, so old records get no exemption. The save then stores both the
    // interrupted outcomes and the pruned history.
    prune();
    save();
}

void UsageStatisticsStore::beginRecording(const KeepAwakeSession& session) {
    // A session that returns with the same id keeps its record and any open segment. For another
    // id the close must come before current_ is replaced, because the old record is found through
    // current_.
    if (!current_ || current_->id != session.id)
        closeRecord(Outcome::replaced);
    // Remembered even while recording is off or blocked, so that setEnabled or clearAll can start
    // the record later.
    current_ = session;
    active_ = true;
    if (!isEnabled_.get() || unreadable_)
        return;
    Snapshot& snapshot = changeSnapshot();
    UsageRecord* record = currentRecord();
    if (record == nullptr) {
        UsageRecord created;
        created.id = session.id;
        created.startedAt = wallNow_();
        created.seconds = 0;
        if (session.duration)
            created.preset = session.duration->rawValue();
        created.customSeconds = session.customSeconds;
        created.endDate = session.endDate;
        snapshot.records.insert(snapshot.records.begin(), created);
        // Lifetime totals stop at the largest value: an overflow would be undefined, and a negative
        // count written back would make the next launch refuse the whole history.
        snapshot.totalSessions = runtime::saturatingAdd<std::int64_t>(snapshot.totalSessions, 1);
        record = &snapshot.records.front();
    }
    // Also reopens a record that was suspended or closed as recordingOff; its seconds so far are
    // kept.
    record->outcome = Outcome::running;
    // An open segment keeps its start, or the time since the last flush would be lost.
    if (!segmentStart_) {
        segmentStart_ = now_();
        segmentDate_ = wallNow_();
    }
    save();
    if (!ticker_)
        startTicker();
}

// The continuous clock runs on during sleep, so the segment is flushed and closed here; left open,
// it would count the sleep at the next flush. Clearing active_ keeps setEnabled and clearAll from
// resuming the record before beginRecording is called again.
void UsageStatisticsStore::suspendRecording() {
    flushSegment();
    closeSegment();
    active_ = false;
    stopTicker();
    markOutcome(Outcome::suspended);
}

void UsageStatisticsStore::finishRecording(Outcome outcome) {
    // Must run before current_ is reset, since both the flush and the outcome need the session.
    closeRecord(outcome);
    current_.reset();
    active_ = false;
}

// The flush comes first because it needs the open segment; the outcome comes last, once the
// seconds are complete.
void UsageStatisticsStore::closeRecord(Outcome outcome) {
    flushSegment();
    closeSegment();
    stopTicker();
    markOutcome(outcome);
}

void UsageStatisticsStore::markOutcome(Outcome outcome) {
    if (!current_)
        return;
    UsageRecord* record = currentRecord();
    // The first closing outcome stays: a record closed as recordingOff is not changed to manual
    // when its session ends later.
    if (record == nullptr || !record->outcome.isOpen())
        return;
    changeSnapshot();
    record->outcome = outcome;
    save();
}

void UsageStatisticsStore::setEnabled(bool enabled) {
    if (enabled == isEnabled_.get())
        return;
    // Done while the switch still reads as on, because flushSegment returns early when it is off
    // and the last segment would be lost.
    if (!enabled)
        closeRecord(Outcome::recordingOff);
    isEnabled_.set(enabled);
    defaults_.set(platform::PropertyValue(enabled), kEnabledKey);
    if (enabled && current_ && active_)
        beginRecording(*current_);
}

void UsageStatisticsStore::clearAll() {
    // The file goes first, so a failed removal leaves the history in memory and the running
    // segment untouched.
    if (file_) {
        try {
            file_->remove();
        } catch (const UsageHistoryFile::WriteError&) {
            problem_.set(saveProblemText());
            return;
        }
    }
    // Time since the last flush is dropped with the old history; a segment left open would carry
    // it into the fresh record.
    stopTicker();
    closeSegment();
    changeSnapshot() = Snapshot{};
    unreadable_ = false;
    problem_.set(std::nullopt);
    raiseRevision();
    // The emptied snapshot has no record for the session, so this creates one with a new start
    // time and writes the file again.
    if (isEnabled_.get() && active_ && current_)
        beginRecording(*current_);
}

// A failed write loses nothing in memory: the next save writes the whole snapshot again, and its
// success clears the problem.
void UsageStatisticsStore::save() {
    raiseRevision();
    if (unreadable_ || !file_)
        return;
    try {
        file_->write(snapshot_);
        problem_.set(std::nullopt);
    } catch (const UsageHistoryFile::WriteError&) {
        problem_.set(saveProblemText());
    }
}

void UsageStatisticsStore::flushSegment() {
    if (!isEnabled_.get() || !current_ || !segmentStart_ || !segmentDate_)
        return;
    double reading = now_();
    // With a start of 100, a deadline of 120 and a reading of 130, 20 seconds count. The segment
    // then restarts at about 130, and the next flush gets 120 - 130, which is raised to 0.
    double end = current_->deadline && *current_->deadline < reading ? *current_->deadline : reading;
    double elapsed = std::max(0.0, end - *segmentStart_);
    // The end date is a wall-clock time, so its limit is measured from the segment's wall-clock
    // start: 30 elapsed seconds with the end date 10 seconds after that start count as 10.
    if (current_->endDate) {
        double allowance = std::max(0.0, current_->endDate->secondsSince(*segmentDate_));
        elapsed = std::min(elapsed, allowance);
    }
    Snapshot& snapshot = changeSnapshot();
    // The lifetime and day totals grow only together with a record; without one the elapsed time
    // is not counted.
    if (UsageRecord* record = currentRecord()) {
        record->seconds = runtime::saturatingAdd(record->seconds, elapsed);
        snapshot.totalSeconds = runtime::saturatingAdd(snapshot.totalSeconds, elapsed);
        addToDays(*segmentDate_, elapsed);
    }
    segmentStart_ = now_();
    segmentDate_ = wallNow_();
    // Pruning can move or remove records, so it comes after the last use of the record pointer.
    prune();
    save();
}

std::vector<UsageDay> UsageStatisticsStore::lastSevenDays() const {
    return accounting_.lastSevenDays(snapshot(), wallNow_());
}

double UsageStatisticsStore::todaySeconds() const {
    return accounting_.todaySeconds(snapshot(), wallNow_());
}

std::string UsageStatisticsStore::dayKey(Date date) const {
    return accounting_.dayKey(date);
}

// Passing the session's id keeps its record from being dropped for age while the session is still
// known.
void UsageStatisticsStore::prune() {
    std::optional<Uuid> current;
    if (current_)
        current = current_->id;
    accounting_.prune(changeSnapshot(), wallNow_(), current);
}

void UsageStatisticsStore::addToDays(Date start, double seconds) {
    accounting_.addToDays(changeSnapshot(), start, seconds);
}

void UsageStatisticsStore::closeSegment() {
    segmentStart_.reset();
    segmentDate_.reset();
}

void UsageStatisticsStore::stopTicker() {
    // Empties ticker_ as well as cancelling, because beginRecording starts a new ticker only when
    // none is held.
    if (ticker_)
        std::exchange(ticker_, {}).cancel();
}

void UsageStatisticsStore::startTicker() {
    ticker_ = runtime::spawn(executor_, runTicker(weak_from_this()));
}

runtime::Task<void> UsageStatisticsStore::runTicker(std::weak_ptr<UsageStatisticsStore> store) {
    try {
        while (true) {
            co_await runtime::sleepFor(kTickerInterval);
            // The store is locked only after the sleep and let go at the end of each turn, so a
            // waiting ticker does not keep it alive.
            auto strong = store.lock();
            if (!strong)
                co_return;
            strong->flushSegment();
        }
    } catch (const runtime::CancellationError&) {
    }
}

// The pointer leads into the records vector and holds only until a record is inserted or removed.
// Null means there is no session, or that its record was never made or is gone.
UsageRecord* UsageStatisticsStore::currentRecord() {
    if (!current_)
        return nullptr;
    auto it = std::find_if(snapshot_.records.begin(), snapshot_.records.end(),
                           [&](const UsageRecord& record) { return record.id == current_->id; });
    return it == snapshot_.records.end() ? nullptr : &*it;
}

const UsageStatisticsStore::Snapshot& UsageStatisticsStore::snapshot() const {
    snapshotObservers_->didRead();
    return snapshot_;
}

// Notifies on each call, even if the caller then changes nothing; code that only reads inside the
// store uses snapshot_ directly.
UsageStatisticsStore::Snapshot& UsageStatisticsStore::changeSnapshot() {
    snapshotObservers_->didChange();
    return snapshot_;
}

void UsageStatisticsStore::raiseRevision() {
    revision_.set(revision_.get() + 1);
}

}  // namespace zavrino
