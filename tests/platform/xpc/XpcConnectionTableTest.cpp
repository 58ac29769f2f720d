/*
 * Pins down which connection gives way to a new one, and when a connection's time runs out. The
 * admission tests fill a table in a known order, so that a lower id is an older connection, and
 * then ask for a place. The table only names what should go; its caller does the removing and then
 * asks again. Times are passed in as plain numbers, so nothing here waits.
 */
#include "platform/xpc/XpcConnectionTable.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zavrino::platform {
namespace {

using Id = XpcConnectionTable::Id;
using Stage = XpcConnectionTable::Stage;

constexpr uid_t kRoot = 0, kAlice = 501, kBob = 502, kCarol = 503;

/// A table filled by the test, with ids counting up and every connection taken at time 0.
class Filled {
  public:
    explicit Filled(XpcConnectionTable::Limits limits) : table(limits) {}

    // Stages are reached in the order a real connection passes them: a challenged one goes through
    // checking first. As every connection is taken at time 0, age among them shows only in the
    // order of their ids.
    Id add(uid_t user, Stage stage = Stage::reading) {
        const Id id = next_++;
        table.add(id, user, 0);
        if (stage == Stage::checking || stage == Stage::challenged)
            table.checking(id);
        if (stage == Stage::challenged)
            table.challenged(id, 0);
        return id;
    }
    /// Lets a new connection of `user` in as the listener does: closes what makes room until there is
    /// room or it is turned away. The closed ones, in order; none when it was turned away.
    std::optional<std::vector<Id>> admit(uid_t user) {
        // An admission names at most one connection to close, so the table is asked again after
        // each removal. Being admitted takes no place by itself; the add does that.
        std::vector<Id> closed;
        while (true) {
            const auto admission = table.admit(user);
            if (admission.admitted) {
                add(user);
                return closed;
            }
            if (!admission.makeRoom)
                return std::nullopt;
            closed.push_back(*admission.makeRoom);
            table.remove(*admission.makeRoom);
        }
    }

    XpcConnectionTable table;

  private:
    Id next_ = 1;
};

// Bob's two take ids 1 and 2, so Alice's start at 3. Reading and checking both count as unchecked:
// in the fourth case she holds three, under her share of 4 but at the unchecked bound of 3, and id
// 4 goes because it is the only one still reading. One being checked is not given up for her own
// newcomer, which is turned away instead.
TEST(XpcConnectionTableTest, ANewConnectionOverItsUsersShareTakesOnlyThatUsersPlace) {
    struct Case {
        std::string name;
        std::vector<Stage> alices;
        /// What Alice's new connection closes; none: it is turned away.
        std::optional<std::vector<Id>> closes;
    };
    // Bob's connections (ids 1 and 2, both waiting for their request) are never touched for Alice's.
    const std::vector<Case> cases{
        {"under both shares", {Stage::reading, Stage::challenged}, std::vector<Id>{}},
        {"at her share, her oldest still reading gives way",
         {Stage::challenged, Stage::reading, Stage::checking, Stage::reading},
         std::vector<Id>{4}},
        {"at her share with every request in",
         {Stage::challenged, Stage::checking, Stage::checking, Stage::challenged},
         std::nullopt},
        {"at her share of unchecked ones",
         {Stage::checking, Stage::reading, Stage::checking},
         std::vector<Id>{4}},
        {"at her share of unchecked ones, all being checked",
         {Stage::checking, Stage::checking, Stage::checking},
         std::nullopt},
    };
    for (const Case& c : cases) {
        // A total of 16 is never reached here, so only the two shares of a user can decide.
        Filled filled({.total = 16, .perUser = 4, .uncheckedPerUser = 3});
        filled.add(kBob);
        filled.add(kBob);
        for (const Stage stage : c.alices)
            filled.add(kAlice, stage);
        EXPECT_EQ(filled.admit(kAlice), c.closes) << c.name;
        EXPECT_TRUE(filled.table.contains(1) && filled.table.contains(2)) << c.name;
    }
}

// The six places are all taken, so the newcomer would be the seventh. A newcomer whose user holds
// fewer than the largest holder takes a place from that holder, at whatever stage if none is
// reading. One whose user already holds as many as anyone can only replace its own, and only one
// still reading.
TEST(XpcConnectionTableTest, WhenAllAreTakenTheUserWhoHoldsTheMostGivesWay) {
    struct Case {
        std::string name;
        std::vector<std::pair<uid_t, Stage>> held;
        uid_t newcomer;
        std::optional<std::vector<Id>> closes;
    };
    const auto reading = Stage::reading, checking = Stage::checking, challenged = Stage::challenged;
    // In the last case Alice and Bob hold two each. Alice would give up 3, still reading, though
    // her 1 is older; Bob would give up 2. As 2 is older than 3, Bob's goes.
    const std::vector<Case> cases{
        {"three users each holding challenged ones: the oldest of all",
         {{kBob, challenged},
          {kAlice, challenged},
          {kCarol, challenged},
          {kAlice, challenged},
          {kBob, challenged},
          {kCarol, challenged}},
         kRoot,
         std::vector<Id>{1}},
        {"the largest holder's oldest still reading goes before its older ones",
         {{kAlice, challenged},
          {kAlice, checking},
          {kAlice, reading},
          {kRoot, reading},
          {kBob, reading},
          {kAlice, reading}},
         kBob,
         std::vector<Id>{3}},
        {"else its oldest at whatever stage",
         {{kBob, reading},
          {kAlice, challenged},
          {kAlice, checking},
          {kAlice, challenged},
          {kBob, reading},
          {kCarol, reading}},
         kRoot,
         std::vector<Id>{2}},
        {"a newcomer's user who holds as many as anyone replaces its own oldest still reading",
         {{kAlice, reading},
          {kAlice, challenged},
          {kBob, reading},
          {kBob, challenged},
          {kRoot, challenged},
          {kRoot, reading}},
         kRoot,
         std::vector<Id>{6}},
        {"or is turned away when all of its own have sent their request",
         {{kAlice, reading},
          {kAlice, challenged},
          {kBob, reading},
          {kBob, reading},
          {kRoot, checking},
          {kRoot, challenged}},
         kRoot,
         std::nullopt},
        {"a user who holds the most and has no request in flight is turned away",
         {{kAlice, checking},
          {kAlice, challenged},
          {kAlice, checking},
          {kBob, reading},
          {kBob, reading},
          {kRoot, reading}},
         kAlice,
         std::nullopt},
        {"among equals, the one whose connection to give up has been kept the longest",
         {{kAlice, challenged},
          {kBob, reading},
          {kAlice, reading},
          {kBob, challenged},
          {kCarol, reading},
          {kRoot, reading}},
         kCarol,
         std::vector<Id>{2}},
    };
    for (const Case& c : cases) {
        Filled filled({.total = 6, .perUser = 4, .uncheckedPerUser = 4});
        for (const auto& [user, stage] : c.held)
            filled.add(user, stage);
        EXPECT_EQ(filled.admit(c.newcomer), c.closes) << c.name;
    }
}

// Here no user is known to weigh against the holders, and the table need not be full: with three
// of eight places taken, spare already names one. Alice's 2 is named over root's older 1 because
// she holds more, then 4 as soon as she has one still reading.
TEST(XpcConnectionTableTest, RoomForSomeoneUnknownIsMadeByTheLargestHolder) {
    Filled filled({.total = 8, .perUser = 8, .uncheckedPerUser = 8});
    EXPECT_EQ(filled.table.spare(), std::nullopt);
    filled.add(kRoot, Stage::reading);
    filled.add(kAlice, Stage::challenged);
    filled.add(kAlice, Stage::checking);
    EXPECT_EQ(filled.table.spare(), 2u);
    filled.add(kAlice, Stage::reading);
    EXPECT_EQ(filled.table.spare(), 4u);
}

TEST(XpcConnectionTableTest, AConnectionEndsAtItsRequestDeadlineOrSoonerOnceChallenged) {
    XpcConnectionTable table({.requestTimeoutSeconds = 5, .challengeTimeoutSeconds = 2});
    EXPECT_EQ(table.nextDeadline(), std::nullopt);
    table.add(1, kAlice, 10);  // silent: 15
    table.add(2, kAlice, 11);  // challenged at 11.5: 13.5
    table.add(3, kBob, 12);    // challenged at 16: still 17, never later than its request deadline
    table.add(4, kBob, 12);    // handed over before its deadline
    // A challenge can only bring a deadline forward. For 2 it is the earlier of 11 + 5 and 11.5 +
    // 2, so 13.5; for 3 the earlier of 12 + 5 and 16 + 2, so 17.
    table.checking(2);
    table.challenged(2, 11.5);
    table.checking(3);
    table.challenged(3, 16);
    table.checking(4);
    table.remove(4);

    EXPECT_EQ(table.nextDeadline(), 13.5);
    EXPECT_EQ(table.expired(13.4), std::vector<Id>{});
    // A deadline counts as passed at its very moment, not just after it.
    EXPECT_EQ(table.expired(13.5), std::vector<Id>{2});
    // The order is that of the deadlines, 13.5, 15 and 17, not of the ids. That 2 is listed again
    // shows that asking removes nothing.
    EXPECT_EQ(table.expired(100), (std::vector<Id>{2, 1, 3}));
    table.remove(2);
    table.remove(1);
    EXPECT_EQ(table.nextDeadline(), 17);
    table.remove(3);
    EXPECT_EQ(table.nextDeadline(), std::nullopt);
    EXPECT_EQ(table.size(), 0u);
    // Nobody holds anything any more: a user's share is whole again.
    EXPECT_TRUE(table.admit(kBob).admitted);
}

}  // namespace
}  // namespace zavrino::platform
