/*
 * Checks what SessionRecoveryStore writes about a running session, which stored data it accepts
 * again, and what decision() makes of it at the next launch. recordSession() or save() puts a JSON
 * record into the defaults, load() reads it back, and decision() weighs it against the current
 * time and boot, which the tests set through `now` and `boot`. load() answers none for missing and
 * damaged data alike, while decision() tells them apart as none and discard. No call to decision()
 * changes the record.
 */
#include "app/engine/SessionRecoveryStore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>

#include "TempDir.hpp"
#include "foundation/Json.hpp"

namespace zavrino {

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// SessionRecoveryStore; inside the unnamed namespace below it would not be found.
void PrintTo(const SessionRecoveryStore::Decision& decision, std::ostream* out) {
    // Indexed by the numeric value of the kind, so the names must follow the order of the
    // enumerators.
    static const char* const names[] = {"restore", "restoreCustom", "none", "discard", "offerIndefinite"};
    *out << names[static_cast<int>(decision.kind())];
    if (decision.preset())
        *out << " preset=" << decision.preset()->rawValue();
    if (decision.remaining())
        *out << " remaining=" << *decision.remaining();
    if (decision.customSeconds())
        *out << " custom=" << *decision.customSeconds();
    if (decision.endDate())
        *out << " end=" << decision.endDate()->referenceSeconds();
}

namespace {

using Decision = SessionRecoveryStore::Decision;
using Record = SessionRecoveryStore::Record;

constexpr std::int64_t kBoot = 1'797'418'484;
const Date kNow = Date::fromReferenceSeconds(800'000'000);

class SessionRecoveryStoreTest : public ::testing::Test {
  protected:
    // Each call opens a separate instance over the same folder. It sees what has reached the disk,
    // as a new launch would, not what `defaults` may hold in memory.
    std::unique_ptr<platform::UserDefaults> openDefaults() {
        return std::make_unique<platform::UserDefaults>(
            "com.quillmarsh.zavrino", platform::Paths::simulated(root.path()),
            platform::Logger("test", "UserDefaults", std::make_shared<platform::CapturingLogSink>()));
    }
    // Goes past the store, so a test can plant a value that recordSession() would not write.
    void storeRaw(platform::PropertyValue value) { defaults->set(std::move(value), "sessionRecoveryV1"); }
    // Stores the bytes as data, the kind a real record has. The same JSON stored as a string is
    // not accepted as a record.
    void storeText(std::string_view json) { storeRaw(platform::PropertyData(json.begin(), json.end())); }
    /// What another process reads from the defaults on disk.
    std::optional<platform::PropertyValue> onDisk() {
        return openDefaults()->objectForKey("sessionRecoveryV1");
    }
    // Reads the data without checking that it exists, so a record must have been stored before.
    json::Json storedJson() {
        auto data = defaults->dataForKey("sessionRecoveryV1");
        return json::parseObject(std::string(data->begin(), data->end()));
    }

    // The order of these members matters: `defaults` opens a folder below `root`, and `store` uses
    // `*defaults`. `now` and `boot` are read at each call, so a test can change them after the
    // store is built.
    testing::TempDir root;
    std::unique_ptr<platform::UserDefaults> defaults = openDefaults();
    Date now = kNow;
    std::int64_t boot = kBoot;
    SessionRecoveryStore store{*defaults, [this] { return now; }, [this] { return boot; }};
};

TEST_F(SessionRecoveryStoreTest, RecordsEachKindOfSessionWithOnlyTheKeysItHas) {
    const Date end = kNow.adding(7200);
    struct Case {
        const char* kind;
        AwakeDuration preset;
        std::optional<double> remaining;
        std::optional<double> custom;
        std::optional<Date> endDate;
        json::Json expected;
    };
    const double saved = kNow.referenceSeconds();
    // The deadline is the saving time plus the time remaining, as in saved + 3599.75. With an end
    // date it is that date itself: 7199.5 seconds remain, yet the deadline is the full 7200 ahead.
    // A custom session is stored with duration 0 like an indefinite one, and `customSeconds` or
    // `absoluteEnd` tells them apart.
    const Case cases[] = {
        {"preset",
         AwakeDuration::oneHour,
         3599.75,
         std::nullopt,
         std::nullopt,
         {{"version", 1},
          {"duration", 3600},
          {"savedAt", saved},
          {"deadline", saved + 3599.75},
          {"boot", kBoot}}},
        {"indefinite",
         AwakeDuration::indefinitely,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {{"version", 1}, {"duration", 0}, {"savedAt", saved}, {"boot", kBoot}}},
        {"custom",
         AwakeDuration::indefinitely,
         5400,
         5400.0,
         std::nullopt,
         {{"version", 1},
          {"duration", 0},
          {"savedAt", saved},
          {"deadline", saved + 5400},
          {"boot", kBoot},
          {"customSeconds", 5400.0}}},
        {"end date",
         AwakeDuration::indefinitely,
         7199.5,
         std::nullopt,
         end,
         {{"version", 1},
          {"duration", 0},
          {"savedAt", saved},
          {"deadline", end.referenceSeconds()},
          {"boot", kBoot},
          {"absoluteEnd", end.referenceSeconds()}}},
    };
    // Each case overwrites the one before. The exact comparison also shows that no key of the
    // earlier session is left over, such as `customSeconds` in the end date record.
    for (const auto& c : cases) {
        store.recordSession(c.preset, c.remaining, c.custom, c.endDate);
        EXPECT_EQ(storedJson(), c.expected) << c.kind;
        ASSERT_TRUE(onDisk().has_value()) << c.kind;
        EXPECT_EQ(onDisk()->kind(), platform::PropertyValue::Kind::data) << c.kind;
    }
}

TEST_F(SessionRecoveryStoreTest, EncodesCompactlyAndReadsBackTheSameRecord) {
    Record record;
    record.duration = 600;
    record.savedAt = kNow;
    record.deadline = kNow.adding(599.5);
    record.boot = kBoot;
    record.updateAt = kNow.adding(10);
    // A custom length and an end date together are refused by decision(), but encoding and
    // decoding do not judge what a record means.
    record.customSeconds = 61.25;
    record.absoluteEnd = kNow.adding(3600);
    auto text = record.encode();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(' '), std::string::npos);
    EXPECT_EQ(Record::decode(*text), record);
}

TEST_F(SessionRecoveryStoreTest, DecodingNeedsTheFourRequiredKeysAndReadsNullAsAbsent) {
    // The first four each lack one required key. The others have a version as text, a duration
    // that is not whole, an array instead of an object, and text that is not JSON.
    const char* const broken[] = {
        R"({"duration":0,"savedAt":1,"boot":5})",
        R"({"version":1,"savedAt":1,"boot":5})",
        R"({"version":1,"duration":0,"boot":5})",
        R"({"version":1,"duration":0,"savedAt":1})",
        R"({"version":"1","duration":0,"savedAt":1,"boot":5})",
        R"({"version":1,"duration":0.5,"savedAt":1,"boot":5})",
        R"([1,0,1,5])",
        "not json",
    };
    for (const char* text : broken)
        EXPECT_THROW(Record::decode(text), json::DecodingError) << text;
    // A null deadline reads like a missing one, and an unknown key is ignored, so additional keys
    // do not make a record unreadable.
    auto record =
        Record::decode(R"({"version":1,"duration":0,"savedAt":1,"boot":5,"deadline":null,"extra":true})");
    EXPECT_EQ(record.deadline, std::nullopt);
    EXPECT_EQ(record.boot, 5);
}

TEST_F(SessionRecoveryStoreTest, ARecordThatCannotBeEncodedLeavesThePreviousOne) {
    store.recordSession(AwakeDuration::oneHour, 3600, std::nullopt, std::nullopt);
    auto before = store.load();
    ASSERT_TRUE(before);
    // JSON has no form for infinity or NaN, so encoding fails. Here the bad number is the custom
    // length; in the next call it is the time remaining, from which the deadline is worked out.
    store.recordSession(AwakeDuration::indefinitely, 600, std::numeric_limits<double>::infinity(),
                        std::nullopt);
    store.recordSession(AwakeDuration::indefinitely, std::nan(""), std::nullopt, std::nullopt);
    // Still the one-hour record: a failed encoding neither overwrites nor removes what was there.
    EXPECT_EQ(store.load(), before);
}

TEST_F(SessionRecoveryStoreTest, LoadAnswersNoneForAnythingButARecord) {
    EXPECT_EQ(store.load(), std::nullopt);
    // A string value, not data, so it is refused because of its kind.
    storeRaw("{\"version\":1}");
    EXPECT_EQ(store.load(), std::nullopt);
    storeText("garbage");
    EXPECT_EQ(store.load(), std::nullopt);
    const std::string record = R"({"version":1,"duration":600,"savedAt":5,"boot":7})";
    storeText(record + "x");
    EXPECT_EQ(store.load(), std::nullopt);
    // The explicit length keeps the zero byte in the string. A reader that stopped at that byte
    // would miss the rest and accept the record.
    storeText(record + std::string("\0{}", 3));
    EXPECT_EQ(store.load(), std::nullopt);
    // White space after the object is allowed, unlike the other trailing bytes tried above.
    storeText(record + " \n");
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.load()->duration, 600);
}

TEST_F(SessionRecoveryStoreTest, ClearRemovesTheRecordFromDisk) {
    store.recordSession(AwakeDuration::indefinitely, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(onDisk());
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(onDisk(), std::nullopt);
    // None and not discard, since nothing is stored any more.
    EXPECT_EQ(store.decision(), Decision::none());
}

TEST_F(SessionRecoveryStoreTest, MarkingAnUpdateRelaunchStampsOnlyAStoredRecord) {
    // With no record to stamp, marking must not create one.
    store.markUpdateRestart();
    EXPECT_EQ(onDisk(), std::nullopt);

    store.recordSession(AwakeDuration::indefinitely, std::nullopt, std::nullopt, std::nullopt);
    auto written = store.load();
    now = kNow.adding(42);
    store.markUpdateRestart();
    auto marked = store.load();
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->updateAt, kNow.adding(42));
    // Taking the stamp off again and comparing with the earlier record shows that marking changed
    // nothing else, the saving time included.
    marked->updateAt.reset();
    EXPECT_EQ(marked, written);

    store.unmarkUpdateRestart();
    EXPECT_EQ(store.load(), written);
    // The key is removed, not written as null.
    EXPECT_FALSE(storedJson().contains("updateAt"));

    // A value that is not a record is left as it is by both calls.
    storeRaw("text");
    store.unmarkUpdateRestart();
    store.markUpdateRestart();
    EXPECT_EQ(onDisk(), platform::PropertyValue("text"));
}

TEST_F(SessionRecoveryStoreTest, DecisionsAtEachBoundary) {
    // A base record saved 10 minutes ago in this boot; each case changes what it tests.
    auto base = [] {
        // Version and duration keep their defaults, which makes this a valid indefinite record
        // until a case adds something.
        Record r;
        r.savedAt = kNow.adding(-600);
        r.boot = kBoot;
        return r;
    };
    // `remaining` counts from now, but the record was saved 600 seconds earlier, so the deadline
    // lies remaining + 600 after saving. 3000 left means exactly the 3600 of the one-hour preset;
    // 3001 is one second over and still accepted; 3001.01 is refused.
    auto preset = [&](std::int64_t seconds, double remaining) {
        Record r = base();
        r.duration = seconds;
        r.deadline = kNow.adding(remaining);
        return r;
    };
    // For a custom length the time left from now is compared with the length, with one second to
    // spare: 7201 left of 7200 is restored and 7201.01 is not.
    auto custom = [&](double seconds, double remaining) {
        Record r = base();
        r.customSeconds = seconds;
        r.deadline = kNow.adding(remaining);
        return r;
    };
    // Deadline and end date are equal, as recordSession() writes them.
    auto endDate = [&](double remaining) {
        Record r = base();
        r.absoluteEnd = kNow.adding(remaining);
        r.deadline = r.absoluteEnd;
        return r;
    };
    // Works on a copy, so a case can alter one field of a record made by the helpers above.
    auto with = [](Record r, auto change) {
        change(r);
        return r;
    };
    // Seconds since the update mark; a negative number puts the mark in the future.
    auto indefinite = [&](std::optional<double> updateAgo) {
        Record r = base();
        if (updateAgo)
            r.updateAt = kNow.adding(-*updateAgo);
        return r;
    };
    const Date end = kNow.adding(7200);

    struct Case {
        const char* what;
        std::optional<Record> record;
        Decision expected;
        // Differs from kBoot in one case, where 0 means the boot time cannot be read. The record
        // there holds 0 too, and is still discarded: two unknown boots do not count as the same
        // one.
        std::int64_t bootNow = kBoot;
    };
    // Grouped as general checks, presets, custom lengths and end dates, then indefinite sessions,
    // with values on both sides of each limit. A preset may have at most its full length left, so
    // 3600 passes and 3600.5 does not, whatever the deadline allows. Custom lengths run from 60 to
    // 3,599,940 seconds, which is 999 hours and 59 minutes. An indefinite session is restored
    // outright up to 600 seconds after an update mark; at 600.5, or with a mark in the future, it
    // is offered instead.
    const Case cases[] = {
        {"version 2", with(indefinite(std::nullopt), [](Record& r) { r.version = 2; }), Decision::discard()},
        {"version 0", with(indefinite(std::nullopt), [](Record& r) { r.version = 0; }), Decision::discard()},
        {"earlier boot", with(indefinite(std::nullopt), [](Record& r) { r.boot = kBoot - 1; }),
         Decision::discard()},
        {"boot unreadable now", with(indefinite(std::nullopt), [](Record& r) { r.boot = 0; }),
         Decision::discard(), 0},
        {"saved one second ahead",
         with(indefinite(std::nullopt), [&](Record& r) { r.savedAt = kNow.adding(1); }), Decision::discard()},
        {"saved just now", with(indefinite(std::nullopt), [&](Record& r) { r.savedAt = kNow; }),
         Decision::offerIndefinite()},
        {"no such preset", preset(900, 300), Decision::discard()},
        {"no such preset with custom length", with(custom(7200, 6600), [](Record& r) { r.duration = 900; }),
         Decision::discard()},

        {"preset 50 minutes left", preset(3600, 3000), Decision::restore(AwakeDuration::oneHour, 3000)},
        {"preset without deadline", with(preset(3600, 3000), [](Record& r) { r.deadline.reset(); }),
         Decision::discard()},
        {"preset ending now", preset(3600, 0), Decision::discard()},
        {"preset ended", preset(3600, -60), Decision::discard()},
        {"preset whole length left", with(preset(3600, 3600), [&](Record& r) { r.savedAt = kNow; }),
         Decision::restore(AwakeDuration::oneHour, 3600)},
        {"preset more than its length left", with(preset(3600, 3600.5), [&](Record& r) { r.savedAt = kNow; }),
         Decision::discard()},
        {"preset deadline a second past its length", preset(3600, 3001),
         Decision::restore(AwakeDuration::oneHour, 3001)},
        {"preset deadline 61 minutes after saving", preset(3600, 3060), Decision::discard()},
        {"preset deadline just over a second past its length", preset(3600, 3001.01), Decision::discard()},

        {"custom 2 hours", custom(7200, 6600), Decision::restoreCustom(7200.0, std::nullopt, 6600)},
        {"custom without deadline", with(custom(7200, 6600), [](Record& r) { r.deadline.reset(); }),
         Decision::discard()},
        {"custom ending now", custom(7200, 0), Decision::discard()},
        {"custom shortest", custom(60, 30), Decision::restoreCustom(60.0, std::nullopt, 30)},
        {"custom too short", custom(59.999, 30), Decision::discard()},
        {"custom longest", custom(3'599'940, 1000), Decision::restoreCustom(3'599'940.0, std::nullopt, 1000)},
        {"custom too long", custom(3'599'940.5, 1000), Decision::discard()},
        {"custom a second over its length", custom(7200, 7201),
         Decision::restoreCustom(7200.0, std::nullopt, 7201)},
        {"custom more than a second over", custom(7200, 7201.01), Decision::discard()},
        {"custom with end date too", with(custom(7200, 6600), [&](Record& r) { r.absoluteEnd = end; }),
         Decision::discard()},
        {"end date 2 hours ahead", endDate(7200), Decision::restoreCustom(std::nullopt, end, 7200)},
        {"end date reached", endDate(0), Decision::discard()},
        {"end date passed", endDate(-1), Decision::discard()},
        {"end date without deadline", with(endDate(7200), [](Record& r) { r.deadline.reset(); }),
         Decision::discard()},

        {"indefinite", indefinite(std::nullopt), Decision::offerIndefinite()},
        {"indefinite with deadline",
         with(indefinite(std::nullopt), [](Record& r) { r.deadline = kNow.adding(5); }), Decision::discard()},
        {"update 5 minutes ago", indefinite(300),
         Decision::restore(AwakeDuration::indefinitely, std::nullopt)},
        {"update just now", indefinite(0), Decision::restore(AwakeDuration::indefinitely, std::nullopt)},
        {"update 600 s ago", indefinite(600), Decision::restore(AwakeDuration::indefinitely, std::nullopt)},
        {"update 600.5 s ago", indefinite(600.5), Decision::offerIndefinite()},
        {"update 11 minutes ago", indefinite(660), Decision::offerIndefinite()},
        {"update a minute ahead", indefinite(-60), Decision::offerIndefinite()},
    };
    for (const auto& c : cases) {
        boot = c.bootNow;
        // save() writes the record as given, so combinations that recordSession() would not
        // produce reach the decision.
        store.save(*c.record);
        EXPECT_EQ(store.decision(), c.expected) << c.what;
        // Holds for discarded records too: removing them is left to the caller, through clear().
        EXPECT_EQ(store.load(), c.record) << c.what << ": the decision changed the record";
    }
}

TEST_F(SessionRecoveryStoreTest, ARecordWithATimeNoClockCanPlaceIsDamaged) {
    // The limit is 250,000,000,000 seconds counted from 1970; subtracting the offset of the
    // reference date expresses it in the seconds Date uses. The edge itself is accepted and one
    // second more is not.
    const double edge = 250'000'000'000.0 - Date::kReferenceDateUnixSeconds;  // about 7,900 years on
    enum class Field { endDate, deadline, savedAt, updateAt };
    struct Case {
        Field field;
        double seconds;
        bool placeable;
    };
    const Case cases[] = {
        {Field::endDate, 1e300, false},    {Field::endDate, -1e300, false}, {Field::endDate, edge, true},
        {Field::endDate, edge + 1, false}, {Field::deadline, 1e300, false}, {Field::savedAt, -1e300, false},
        {Field::updateAt, -1e300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.field) << " at " << c.seconds);
        Record record;
        // A valid record in all other respects, so that the one date under test is what makes
        // load() refuse it.
        record.savedAt = kNow.adding(-600);
        record.boot = kBoot;
        const Date date = Date::fromReferenceSeconds(c.seconds);
        switch (c.field) {
            case Field::endDate:
                // Both must be set, because an end date without a deadline is discarded for that
                // reason alone.
                record.absoluteEnd = record.deadline = date;
                break;
            case Field::deadline:
                record.deadline = date;
                break;
            case Field::savedAt:
                record.savedAt = date;
                break;
            case Field::updateAt:
                record.updateAt = date;
                break;
        }
        store.save(record);
        // Saving does not check the date; the refusal comes when the record is read.
        ASSERT_TRUE(onDisk()) << "written as it was";
        // This is the telling check for the deadline case: an indefinite record with a deadline is
        // discarded whatever the date, so the decision alone would not show that the date was
        // refused.
        EXPECT_EQ(store.load().has_value(), c.placeable);
        // An end date at the edge is a session the clocks can still count down to.
        EXPECT_EQ(store.decision().kind(),
                  c.placeable ? Decision::Kind::restoreCustom : Decision::Kind::discard);
    }
}

TEST_F(SessionRecoveryStoreTest, DecisionForWhatIsNotARecord) {
    EXPECT_EQ(store.decision(), Decision::none());
    // The text would make a valid record for this boot, but it is stored as a string and not as
    // data. Something is there that cannot be used, hence discard and not none.
    storeRaw("{\"version\":1,\"duration\":0,\"savedAt\":0,\"boot\":1797418484}");
    EXPECT_EQ(store.decision(), Decision::discard());
    storeText("[]");
    EXPECT_EQ(store.decision(), Decision::discard());
    // A number is neither text nor data and is treated in the same way.
    storeRaw(std::int64_t{1});
    EXPECT_EQ(store.decision(), Decision::discard());
}

TEST_F(SessionRecoveryStoreTest, ASessionRecordedNowIsRestoredAtTheNextLaunch) {
    // The whole path in one go: recorded through one instance, then decided by another that has
    // just the files in common with it.
    store.recordSession(AwakeDuration::twoHours, 7199.5, std::nullopt, std::nullopt);
    now = kNow.adding(1800);
    // Must outlive `next`, which is built on `*relaunched`.
    auto relaunched = openDefaults();
    SessionRecoveryStore next(
        *relaunched, [this] { return now; }, [] { return kBoot; });
    // 1800 of the 7199.5 seconds passed between the launches, which leaves 5399.5: the time in
    // which the app was not running counts against the session.
    EXPECT_EQ(next.decision(), Decision::restore(AwakeDuration::twoHours, 5399.5));
}

}  // namespace
}  // namespace zavrino
