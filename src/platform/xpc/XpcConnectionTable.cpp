/*
 * Keeps the books on open connections in three views that must agree: entries by id, each user's
 * ids by stage, and deadlines in order of time. `admit` answers from the first two whether a
 * newcomer fits or which connection gives way, and changes nothing; the caller closes, removes and
 * asks again. A connection is added as reading and moves on to checking and challenged, until
 * `remove` takes it out of all three views. Ids grow with each connection, so the first id of a
 * set is its oldest.
 */
#include "platform/xpc/XpcConnectionTable.hpp"

#include <algorithm>

namespace zavrino::platform {

std::set<XpcConnectionTable::Id>& XpcConnectionTable::Holdings::of(Stage stage) {
    switch (stage) {
        case Stage::reading:
            return reading;
        case Stage::checking:
            return checking;
        case Stage::challenged:
            break;
    }
    return challenged;
}

// With reading {9}, checking {3} and challenged {5} this gives 9, although it is the newest: an
// unfinished request goes first. With nothing reading it gives 3, the lowest id of the other two
// stages.
std::optional<XpcConnectionTable::Id> XpcConnectionTable::Holdings::spare() const {
    if (!reading.empty())
        return *reading.begin();
    std::optional<Id> oldest;
    for (const std::set<Id>* stage : {&checking, &challenged}) {
        if (!stage->empty() && (!oldest || *stage->begin() < *oldest))
            oldest = *stage->begin();
    }
    return oldest;
}

XpcConnectionTable::XpcConnectionTable(Limits limits) : limits_(limits) {}

XpcConnectionTable::Admission XpcConnectionTable::admit(uid_t user) const {
    const auto found = holdings_.find(user);
    const Holdings* own = found != holdings_.end() ? &found->second : nullptr;
    const std::size_t all = own != nullptr ? own->all() : 0;
    // Only its own that have not sent their whole request give way to a user's new connection.
    const auto ownSpare = [own] {
        return Admission{false, own != nullptr && !own->reading.empty()
                                    ? std::optional<Id>(*own->reading.begin())
                                    : std::nullopt};
    };
    // The user's own limits come first, also while the table has room. By the default limits, a
    // user with 48 unchecked connections gives up its oldest reading one; if all 48 are being
    // checked, the newcomer is turned away.
    if (all >= limits_.perUser || (own != nullptr && own->unchecked() >= limits_.uncheckedPerUser))
        return ownSpare();
    if (entries_.size() < limits_.total)
        return {true, std::nullopt};
    const auto holder = largestHolder();
    // An equal count is not enough to displace another user: at 10 against 10 the newcomer
    // competes with its own, at 9 against 10 the other user gives way.
    if (!holder || holdings_.at(*holder).all() <= all)
        return ownSpare();
    return {false, holdings_.at(*holder).spare()};
}

std::optional<XpcConnectionTable::Id> XpcConnectionTable::spare() const {
    const auto holder = largestHolder();
    return holder ? holdings_.at(*holder).spare() : std::nullopt;
}

std::optional<uid_t> XpcConnectionTable::largestHolder() const {
    std::optional<uid_t> largest;
    std::size_t most = 0;
    Id oldest = 0;
    for (const auto& [user, holdings] : holdings_) {
        const auto spare = holdings.spare();
        if (!spare)
            continue;
        // At equal counts the lower spare id wins: of two users with 5 each, whose spares are 12
        // and 7, the second gives way.
        if (!largest || holdings.all() > most || (holdings.all() == most && *spare < oldest)) {
            largest = user;
            most = holdings.all();
            oldest = *spare;
        }
    }
    return largest;
}

// The id must be new and higher than those before it, since age is read from the order of ids.
void XpcConnectionTable::add(Id id, uid_t user, double now) {
    const double deadline = now + limits_.requestTimeoutSeconds;
    entries_.emplace(id, Entry{user, Stage::reading, deadline});
    holdings_[user].reading.insert(id);
    deadlines_.emplace(deadline, id);
}

void XpcConnectionTable::checking(Id id) {
    Entry& entry = entries_.at(id);
    move(id, entry, Stage::checking);
}

void XpcConnectionTable::challenged(Id id, double now) {
    Entry& entry = entries_.at(id);
    move(id, entry, Stage::challenged);
    // A challenge can only shorten the time left. By the default limits, a connection added at 100
    // ends at 105; challenged at 101 it ends at 103, challenged at 104 still at 105.
    setDeadline(id, entry, std::min(entry.deadline, now + limits_.challengeTimeoutSeconds));
}

// An unknown id is ignored here, whereas the stage changes throw for one.
void XpcConnectionTable::remove(Id id) {
    const auto found = entries_.find(id);
    if (found == entries_.end())
        return;
    const auto holdings = holdings_.find(found->second.user);
    holdings->second.of(found->second.stage).erase(id);
    // A user without connections is dropped, so the map holds only current holders.
    if (holdings->second.all() == 0)
        holdings_.erase(holdings);
    deadlines_.erase({found->second.deadline, id});
    entries_.erase(found);
}

void XpcConnectionTable::move(Id id, Entry& entry, Stage stage) {
    Holdings& holdings = holdings_.at(entry.user);
    holdings.of(entry.stage).erase(id);
    holdings.of(stage).insert(id);
    entry.stage = stage;
}

void XpcConnectionTable::setDeadline(Id id, Entry& entry, double deadline) {
    // The old pair is found by the deadline still in the entry, so it has to go before that is
    // overwritten.
    deadlines_.erase({entry.deadline, id});
    entry.deadline = deadline;
    deadlines_.emplace(deadline, id);
}

std::optional<double> XpcConnectionTable::nextDeadline() const {
    if (deadlines_.empty())
        return std::nullopt;
    return deadlines_.begin()->first;
}

// A deadline equal to `now` counts as passed. The ids are copied out and stay in the table, so the
// caller can remove each one while going through the result.
std::vector<XpcConnectionTable::Id> XpcConnectionTable::expired(double now) const {
    std::vector<Id> ids;
    for (auto at = deadlines_.begin(); at != deadlines_.end() && at->first <= now; ++at)
        ids.push_back(at->second);
    return ids;
}

}  // namespace zavrino::platform
