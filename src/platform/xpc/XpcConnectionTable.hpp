#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace zavrino::platform {

/// The listener's account of the connections it keeps: whose each one is, how far its exchange has come
/// and when it is closed; and, when a new connection comes in, whether there is room for it and which
/// connection makes room otherwise.
///
/// The rules, in the manner of a system bus:
///   - each user has a share of the connections, and a smaller one of those not yet checked; a new
///     connection over its user's share takes the place of that user's oldest one that has not sent its
///     whole request, or is turned away; another user's connections are never touched for it;
///   - when all connections are taken, one of the user who holds the most makes room (the oldest that
///     has not sent its whole request, or else the oldest of any), so a user who holds fewer, none
///     above all, always gets in; a user who holds the most already competes only with itself;
///   - a connection is closed at its deadline: the request time-out after it came in, and once it has
///     been challenged no later than the challenge time-out after that.
///
/// Plain bookkeeping: times are given to it (seconds of one clock), and it closes nothing itself.
/// Not thread-safe.
class XpcConnectionTable {
  public:
    using Id = std::uint64_t;

    struct Limits {
        /// Connections of all users.
        std::size_t total = 192;
        /// Connections of one user (by the credentials of whoever connected).
        std::size_t perUser = 64;
        /// Of one user's, those that have not passed the check yet.
        std::size_t uncheckedPerUser = 48;
        /// From taking a connection to handing its request over.
        double requestTimeoutSeconds = 5;
        /// From sending the challenge to its answer.
        double challengeTimeoutSeconds = 2;
    };

    enum class Stage {
        /// Its request has not arrived whole yet.
        reading,
        /// Its sender is being checked.
        checking,
        /// It passed the check; its answer to the challenge is awaited.
        challenged,
    };

    /// What to do with a new connection of a user.
    struct Admission {
        /// There is room for it.
        bool admitted = false;
        /// When there is not: the connection to close first to make room (none: it is turned away).
        /// One that has not sent its whole request yet may have sent it meanwhile; read it first, then
        /// ask again.
        std::optional<Id> makeRoom;
    };

    explicit XpcConnectionTable(Limits limits);

    const Limits& limits() const { return limits_; }
    std::size_t size() const { return entries_.size(); }
    bool contains(Id id) const { return entries_.contains(id); }
    /// The stage of a connection in the table.
    Stage stage(Id id) const { return entries_.at(id).stage; }

    /// Whether a new connection of `user` may come in, or what makes room for it (see the rules above).
    Admission admit(uid_t user) const;
    /// The connection to close first when room is needed for someone not known yet (the user who holds
    /// the most gives way); none when the table is empty.
    std::optional<Id> spare() const;

    /// A connection taken at `now`; `id` counts up with each one.
    void add(Id id, uid_t user, double now);
    /// Its request arrived whole; its sender is being checked.
    void checking(Id id);
    /// It passed the check and was challenged at `now`.
    void challenged(Id id, double now);
    /// Closed or handed over.
    void remove(Id id);

    /// The earliest deadline; none without connections.
    std::optional<double> nextDeadline() const;
    /// Those whose deadline is `now` or earlier, earliest first.
    std::vector<Id> expired(double now) const;

  private:
    struct Entry {
        uid_t user;
        Stage stage;
        double deadline;
    };
    /// One user's connections by stage, each oldest first.
    struct Holdings {
        std::set<Id> reading;
        std::set<Id> checking;
        std::set<Id> challenged;

        std::size_t all() const { return reading.size() + checking.size() + challenged.size(); }
        std::size_t unchecked() const { return reading.size() + checking.size(); }
        std::set<Id>& of(Stage stage);
        /// Its oldest that has not sent its whole request, or else its oldest of any.
        std::optional<Id> spare() const;
    };

    void move(Id id, Entry& entry, Stage stage);
    void setDeadline(Id id, Entry& entry, double deadline);
    /// Of the users with a connection that can give way, the one who holds the most connections (among
    /// equals, the one whose connection to give up has been kept the longest); none when there is none.
    std::optional<uid_t> largestHolder() const;

    Limits limits_;
    std::map<Id, Entry> entries_;
    std::map<uid_t, Holdings> holdings_;
    std::set<std::pair<double, Id>> deadlines_;
};

}  // namespace zavrino::platform
