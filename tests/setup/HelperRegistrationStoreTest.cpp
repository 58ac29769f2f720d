/*
 * Checks how the store reads, migrates, changes and saves one JSON record in the user defaults.
 * Tests put values in place through `real`, open a store on the `defaults` wrapper around it, and
 * then compare the record in memory, the stored value and the writes the wrapper noted. Opening a
 * second store on the same defaults shows what was really saved, as opposed to what the first
 * store merely remembers. Two rules run through the cases: a stored value that cannot be used is
 * never overwritten, and a write that does not read back exactly ends writing for that store.
 */
#include "app/setup/HelperRegistrationStore.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ScriptedUserDefaults.hpp"
#include "TempDir.hpp"
#include "foundation/Json.hpp"
#include "foundation/UserDefaults.hpp"

namespace zavrino {
namespace {

using Record = HelperRegistrationStore::Record;
using Pending = HelperRegistrationStore::Pending;

// The stamp most stores here are opened with; a migrated operation takes it as its target.
const InstallationStamp kStamp{"42", "2026.11.12.2", "/Applications/Zavrino.app"};
// Differs from kStamp in build and deployment but shares its path, so a mix-up of the two shows in
// a comparison.
const InstallationStamp kOlderStamp{"41", "2026.10.01.1", "/Applications/Zavrino.app"};

// Turns text into a data value, the type a record is stored as. The same JSON held as a text value
// is refused, so tests must go through this to store a readable record.
platform::PropertyData bytesOf(std::string_view text) {
    return platform::PropertyData(text.begin(), text.end());
}

// The failure that an otherwise empty record carries when the stored value could not be used.
// Tests compare the whole record with it, so a domain, code or underlying error appearing there
// would fail them.
SetupIssue unusableRecordFailure() {
    return SetupIssue{SetupIssueKind::unknown,
                      SetupIssueStage::inspecting,
                      std::nullopt,
                      std::nullopt,
                      std::string(HelperRegistrationStore::kUnusableRecordDetail),
                      {}};
}

// Members are built in the order they are declared: `real` keeps its files under `dir`, and
// `defaults` wraps `real`. Changing that order would hand a member something not yet built.
class HelperRegistrationStoreTest : public ::testing::Test {
  protected:
    // Reads past the wrapper. There must be a stored value, because the optional is dereferenced
    // unchecked.
    platform::PropertyValue stored() const {
        return *real.objectForKey(HelperRegistrationStore::kDefaultsKey);
    }

    zavrino::testing::TempDir dir;
    // Values set here directly do not show up in `defaults.writes`, so a test can prepare its
    // state and still expect that list to be empty.
    platform::UserDefaults real{"com.quillmarsh.zavrino", platform::Paths::simulated(dir.path())};
    zavrino::testing::ScriptedUserDefaults defaults{real};
};

// Opens a store on each value and checks three things: whether it may write, what record it starts
// from, and that opening alone changed nothing.
TEST_F(HelperRegistrationStoreTest, LoadsUsableRecordsAndKeepsUnusableOnesUntouched) {
    struct Case {
        const char* what;
        std::optional<platform::PropertyValue> value;
        bool usable;
    };
    // Usable values hold no known member other than the version, or hold it as null, so they load
    // as an empty record; unknown members are ignored. One wrong member anywhere makes the whole
    // value unusable, so nothing is salvaged from the rest.
    const Case cases[] = {
        {"nothing stored", std::nullopt, true},
        {"an extra member and no optionals", bytesOf(R"({"schemaVersion":1,"addedLater":{"x":[1,2]}})"),
         true},
        {"null optionals",
         bytesOf(R"({"schemaVersion":1,"lastHealthyStamp":null,"confirmation":null,"pending":null,)"
                 R"("automaticAttemptedStamp":null,"failure":null})"),
         true},
        {"a whole number written with a fraction", bytesOf(R"({"schemaVersion":1.0})"), true},
        {"schema version 2", bytesOf(R"({"schemaVersion":2})"), false},
        {"text instead of data", platform::PropertyValue(R"({"schemaVersion":1})"), false},
        {"a number instead of data", platform::PropertyValue(1), false},
        {"not JSON", bytesOf("{schemaVersion:1"), false},
        {"not an object", bytesOf("[1]"), false},
        {"no schema version", bytesOf(R"({"pending":null})"), false},
        {"schema version as text", bytesOf(R"({"schemaVersion":"1"})"), false},
        {"an unknown issue kind",
         bytesOf(R"({"schemaVersion":1,"failure":{"kind":"lost","stage":"verifying","underlying":[]}})"),
         false},
        {"an unknown stage",
         bytesOf(R"({"schemaVersion":1,"failure":{"kind":"unknown","stage":"later","underlying":[]}})"),
         false},
        {"an issue without its underlying list",
         bytesOf(R"({"schemaVersion":1,"failure":{"kind":"unknown","stage":"verifying"}})"), false},
        {"an issue code as text",
         bytesOf(
             R"({"schemaVersion":1,"failure":{"kind":"unknown","stage":"verifying","code":"4","underlying":[]}})"),
         false},
        {"an unknown confirmation", bytesOf(R"({"schemaVersion":1,"confirmation":"assumed"})"), false},
        {"a stamp without its path",
         bytesOf(R"({"schemaVersion":1,"lastHealthyStamp":{"appBuild":"1","helperDeployment":"2"}})"), false},
        {"a pending operation without its identifier",
         bytesOf(R"({"schemaVersion":1,"pending":{"target":{"appBuild":"1","helperDeployment":"2",)"
                 R"("bundlePath":"/A"},"phase":"registering","intent":"removal"}})"),
         false},
        {"a pending operation with a malformed identifier",
         bytesOf(R"({"schemaVersion":1,"pending":{"target":{"appBuild":"1","helperDeployment":"2",)"
                 R"("bundlePath":"/A"},"phase":"registering","intent":"removal","operationID":"12"}})"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed first so that a case without a value tests absence wherever it stands in the
        // list.
        real.removeObject(HelperRegistrationStore::kDefaultsKey);
        if (c.value)
            real.set(*c.value, HelperRegistrationStore::kDefaultsKey);
        defaults.writes.clear();

        HelperRegistrationStore store(defaults, kStamp);

        // Not even a usable value is rewritten in the store's own form, such as 1.0 as 1.
        EXPECT_TRUE(defaults.writes.empty());
        EXPECT_EQ(store.isWritable(), c.usable);
        Record expected;
        if (!c.usable)
            expected.failure = unusableRecordFailure();
        EXPECT_EQ(store.record(), expected);
        // With nothing stored there is nothing for stored() to dereference.
        if (c.value) {
            EXPECT_EQ(stored(), *c.value);
        }
    }
}

// Fills every optional, sends the record through text and through the defaults, and then checks
// the exact text of sparse records.
TEST_F(HelperRegistrationStoreTest, ReadsAndWritesEveryMember) {
    Record record;
    record.lastHealthyStamp = kOlderStamp;
    record.confirmation = HelperRegistrationConfirmation::legacyHealthyBaseline;
    // The identifier is given in lower case here and expected in upper case in the encoded text
    // below.
    record.pending =
        Pending{kStamp, HelperRegistrationPhase::verifying, HelperRegistrationIntent::explicitRepair,
                *Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9")};
    record.automaticAttemptedStamp = kStamp;
    // The quotes and the line break need escaping in JSON, and the code is negative, so this issue
    // also covers values that a careless encoder would spoil.
    record.failure = SetupIssue{SetupIssueKind::signatureRejected,
                                SetupIssueStage::verifying,
                                "NSCocoaErrorDomain",
                                -4102,
                                "Rejected \"quoted\"\nnext line",
                                {"NSOSStatusErrorDomain/-67050", "A/1"}};

    const std::string text = record.encode();
    // The encoded text is already in compact form: parsing it and writing it again gives the same
    // characters. The store depends on stable bytes, since it compares what it wrote with what it
    // reads back.
    EXPECT_EQ(json::compact(json::parse(text)), text);
    EXPECT_NE(text.find(R"("operationID":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9")"), std::string::npos);
    EXPECT_EQ(Record::decode(text), record);

    real.set(bytesOf(text), HelperRegistrationStore::kDefaultsKey);
    HelperRegistrationStore store(defaults, kStamp);
    EXPECT_TRUE(store.isWritable());
    EXPECT_EQ(store.record(), record);

    // Absent optionals are left out, never written as null; the identifier may be read in either case.
    EXPECT_EQ(Record().encode(), R"({"schemaVersion":1})");
    // The missing domain, code and detail are left out, but the underlying list is written even
    // when empty, because decoding refuses an issue without it.
    Record bare;
    bare.failure = SetupIssue::make(SetupIssueKind::cleanup, SetupIssueStage::cleanup);
    EXPECT_EQ(bare.encode(),
              R"({"failure":{"kind":"cleanup","stage":"cleanup","underlying":[]},"schemaVersion":1})");
    const Record lower = Record::decode(
        R"({"schemaVersion":1,"pending":{"target":{"appBuild":"1","helperDeployment":"2","bundlePath":"/A"},)"
        R"("phase":"preparing","intent":"automaticUpdate","operationID":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"}})");
    EXPECT_EQ(lower.pending->operationID, record.pending->operationID);
}

// Without a record, the store builds one from the two older keys, each read on its own: one gives
// the pending operation, the other the failure.
TEST_F(HelperRegistrationStoreTest, MigratesTheOlderKeysWhenThereIsNoRecord) {
    struct Case {
        const char* what;
        std::optional<platform::PropertyValue> pending;
        std::optional<platform::PropertyValue> failure;
        std::optional<HelperRegistrationPhase> phase;
        std::optional<std::string> detail;
    };
    // 4095 + 2 + 2903 makes 5000 characters. The "y" is number 4096 and is the last one kept,
    // while the "z" is cut, so a limit off by one in either direction fails.
    const std::string longFailure = std::string(4095, 'x') + "yz" + std::string(2903, 'w');
    // Only the exact text "unregistering" gives that phase; any other text, even empty or
    // differing in case, falls back to registering.
    const Case cases[] = {
        {"unregistering", platform::PropertyValue("unregistering"), std::nullopt,
         HelperRegistrationPhase::unregistering, std::nullopt},
        {"registering", platform::PropertyValue("registering"), std::nullopt,
         HelperRegistrationPhase::registering, std::nullopt},
        {"other text", platform::PropertyValue("Unregistering"), std::nullopt,
         HelperRegistrationPhase::registering, std::nullopt},
        {"empty text", platform::PropertyValue(""), std::nullopt, HelperRegistrationPhase::registering,
         std::nullopt},
        {"a number, read as its text", platform::PropertyValue(3), std::nullopt,
         HelperRegistrationPhase::registering, std::nullopt},
        {"a failure of 5000 characters", std::nullopt, platform::PropertyValue(longFailure), std::nullopt,
         std::string(4095, 'x') + "y"},
        {"both", platform::PropertyValue("unregistering"), platform::PropertyValue("Denied"),
         HelperRegistrationPhase::unregistering, "Denied"},
        {"data counts as absent", platform::PropertyValue(bytesOf("unregistering")),
         platform::PropertyValue(bytesOf("x")), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The record's own key must go too: the store of the previous case may have saved one, and
        // then the older keys would not be migrated.
        for (auto key : {HelperRegistrationStore::kDefaultsKey, HelperRegistrationStore::kLegacyPendingKey,
                         HelperRegistrationStore::kLegacyFailureKey})
            real.removeObject(key);
        if (c.pending)
            real.set(*c.pending, HelperRegistrationStore::kLegacyPendingKey);
        if (c.failure)
            real.set(*c.failure, HelperRegistrationStore::kLegacyFailureKey);
        // Drops the save of the previous case, so the count below belongs to this store alone.
        defaults.writes.clear();

        HelperRegistrationStore store(defaults, kStamp);

        EXPECT_TRUE(store.isWritable());
        const Record& record = store.record();
        // Stops here on a mismatch, since the lines below dereference the pending operation.
        ASSERT_EQ(record.pending.has_value(), c.phase.has_value());
        if (c.phase) {
            // The older key holds only a phase. The target comes from the stamp the store was
            // opened with, the intent is taken to be an automatic update, and an identifier is
            // made up.
            EXPECT_EQ(record.pending->target, kStamp);
            EXPECT_EQ(record.pending->phase, *c.phase);
            EXPECT_EQ(record.pending->intent, HelperRegistrationIntent::automaticUpdate);
            EXPECT_NE(record.pending->operationID, Uuid());
        }
        ASSERT_EQ(record.failure.has_value(), c.detail.has_value());
        if (c.detail) {
            EXPECT_EQ(*record.failure,
                      SetupIssue::make(SetupIssueKind::unknown, SetupIssueStage::registering, *c.detail));
        }
        // Saved only when something was migrated; the older keys stay.
        const bool migrated = c.phase || c.detail;
        EXPECT_EQ(defaults.writes.size(), migrated ? 1u : 0u);
        if (migrated) {
            // A new store must find the saved record, although the older keys are still present.
            EXPECT_EQ(HelperRegistrationStore(defaults, kStamp).record(), record);
        }
        EXPECT_TRUE(defaults.removals.empty());
        EXPECT_EQ(real.objectForKey(HelperRegistrationStore::kLegacyPendingKey), c.pending);
    }
}

// A store opened on an unusable value still works in memory and still removes the older keys, but
// the value itself stays byte for byte as it was.
TEST_F(HelperRegistrationStoreTest, AReadOnlyStoreNeverWritesOverTheStoredValue) {
    const platform::PropertyValue damaged = bytesOf(R"({"schemaVersion":2,"future":true})");
    real.set(damaged, HelperRegistrationStore::kDefaultsKey);
    real.set("unregistering", HelperRegistrationStore::kLegacyPendingKey);
    real.set("old failure", HelperRegistrationStore::kLegacyFailureKey);

    HelperRegistrationStore store(defaults, kStamp);
    ASSERT_FALSE(store.isWritable());

    // Besides noting the healthy stamp, this drops the failure that loading the unusable value had
    // put in the record.
    store.markHealthy(kStamp, HelperRegistrationConfirmation::registeredAndHealthy);
    EXPECT_EQ(store.record().lastHealthyStamp, kStamp);
    EXPECT_FALSE(store.record().failure.has_value());
    EXPECT_FALSE(real.objectForKey(HelperRegistrationStore::kLegacyPendingKey).has_value());
    EXPECT_FALSE(real.objectForKey(HelperRegistrationStore::kLegacyFailureKey).has_value());

    // Set again because marking healthy removed it; otherwise clear() would have nothing to
    // remove.
    real.set("unregistering", HelperRegistrationStore::kLegacyPendingKey);
    store.clear();
    EXPECT_EQ(store.record(), Record());
    EXPECT_FALSE(real.objectForKey(HelperRegistrationStore::kLegacyPendingKey).has_value());

    store.record().automaticAttemptedStamp = kStamp;
    store.save();
    store.setPhase(HelperRegistrationPhase::verifying);

    // The list was never emptied in this test, so this covers every call since the store was
    // opened.
    EXPECT_TRUE(defaults.writes.empty());
    EXPECT_EQ(stored(), damaged);
    EXPECT_FALSE(store.isWritable());
}

// First saves normally, then lets one write come out changed, then lets writes work again, to show
// that the store does not recover.
TEST_F(HelperRegistrationStoreTest, AWriteThatDoesNotReadBackMakesTheStoreReadOnlyForGood) {
    HelperRegistrationStore store(defaults, kStamp);
    store.record().automaticAttemptedStamp = kOlderStamp;
    store.save();
    ASSERT_TRUE(store.isWritable());
    const platform::PropertyValue confirmed = stored();

    // The defaults alter the bytes they are given.
    defaults.alterWrite = [](std::string_view, const platform::PropertyValue& value) {
        platform::PropertyData bytes = *value.asData();
        // Trailing white space leaves the JSON's meaning as it was, so decoding alone would not
        // notice. The store must compare the value itself.
        bytes.push_back(' ');
        return std::optional<platform::PropertyValue>(bytes);
    };
    store.record().pending = Pending{kStamp, HelperRegistrationPhase::preparing,
                                     HelperRegistrationIntent::explicitRepair, Uuid::random()};
    store.save();
    EXPECT_FALSE(store.isWritable());
    const platform::PropertyValue altered = stored();
    // The altered value stays in place; the store does not put the earlier one back.
    EXPECT_NE(altered, confirmed);

    // Later changes stay in memory; only the older keys are still removed.
    defaults.alterWrite = nullptr;
    // Both saves above are in the list. Emptying it lets the check below speak for markHealthy()
    // alone, at a time when a write would succeed.
    defaults.writes.clear();
    real.set("failed", HelperRegistrationStore::kLegacyFailureKey);
    store.markHealthy(kStamp, HelperRegistrationConfirmation::registeredAndHealthy);
    EXPECT_EQ(store.record().lastHealthyStamp, kStamp);
    EXPECT_FALSE(store.record().pending.has_value());
    EXPECT_TRUE(defaults.writes.empty());
    EXPECT_EQ(stored(), altered);
    EXPECT_FALSE(real.objectForKey(HelperRegistrationStore::kLegacyFailureKey).has_value());
    EXPECT_FALSE(store.isWritable());
}

// Here the write leaves no value at all. clear() saves the emptied record and checks it like any
// other save, so the loss is noticed there.
TEST_F(HelperRegistrationStoreTest, AWriteThatGoesMissingMakesTheStoreReadOnly) {
    HelperRegistrationStore store(defaults, kStamp);
    defaults.alterWrite = [](std::string_view, const platform::PropertyValue&) {
        return std::optional<platform::PropertyValue>();
    };
    store.clear();
    EXPECT_FALSE(store.isWritable());
}

// With no pending operation, setPhase() neither creates one nor writes.
TEST_F(HelperRegistrationStoreTest, SetPhaseAdvancesOnlyAPendingOperation) {
    HelperRegistrationStore store(defaults, kStamp);
    store.setPhase(HelperRegistrationPhase::verifying);
    EXPECT_EQ(store.record(), Record());
    EXPECT_TRUE(defaults.writes.empty());

    // Neither the target nor the intent is what the store would choose by itself, so the
    // comparison shows that only the phase changes.
    const Pending pending{kOlderStamp, HelperRegistrationPhase::preparing, HelperRegistrationIntent::removal,
                          Uuid::random()};
    store.record().pending = pending;
    store.setPhase(HelperRegistrationPhase::unregistering);
    Pending advanced = pending;
    advanced.phase = HelperRegistrationPhase::unregistering;
    EXPECT_EQ(store.record().pending, advanced);
    // The operation was put into the record without saving; setPhase() saves the whole record in a
    // single write.
    EXPECT_EQ(defaults.writes.size(), 1u);
    EXPECT_EQ(HelperRegistrationStore(defaults, kStamp).record().pending, advanced);
}

// The mark for an automatic attempt belongs to one exact stamp. It must survive success, or the
// same installation could be attempted again, and goes only when the record is cleared.
TEST_F(HelperRegistrationStoreTest, TheAutomaticAttemptOutlivesAHealthyMarkButNotAClear) {
    HelperRegistrationStore store(defaults, kStamp);
    EXPECT_FALSE(store.hasAttemptedAutomatically(kStamp));

    store.record().automaticAttemptedStamp = kStamp;
    store.record().failure = SetupIssue::make(SetupIssueKind::timedOut, SetupIssueStage::verifying);
    store.record().pending = Pending{kStamp, HelperRegistrationPhase::verifying,
                                     HelperRegistrationIntent::automaticUpdate, Uuid::random()};
    store.save();
    EXPECT_TRUE(store.hasAttemptedAutomatically(kStamp));
    EXPECT_FALSE(store.hasAttemptedAutomatically(kOlderStamp));
    // Same build and deployment at another path: the whole stamp is compared, so a moved
    // application counts as not yet attempted.
    InstallationStamp moved = kStamp;
    moved.bundlePath = "/Applications/Tools/Zavrino.app";
    EXPECT_FALSE(store.hasAttemptedAutomatically(moved));

    store.markHealthy(kStamp, HelperRegistrationConfirmation::registeredAndHealthy);
    // The comparison with a fresh record also proves that the failure and the pending operation
    // are gone.
    Record healthy;
    healthy.lastHealthyStamp = kStamp;
    healthy.confirmation = HelperRegistrationConfirmation::registeredAndHealthy;
    healthy.automaticAttemptedStamp = kStamp;
    EXPECT_EQ(store.record(), healthy);
    EXPECT_TRUE(store.hasAttemptedAutomatically(kStamp));
    EXPECT_EQ(HelperRegistrationStore(defaults, kStamp).record(), healthy);

    store.clear();
    EXPECT_EQ(store.record(), Record());
    EXPECT_FALSE(store.hasAttemptedAutomatically(kStamp));
    EXPECT_EQ(HelperRegistrationStore(defaults, kStamp).record(), Record());
    EXPECT_TRUE(store.isWritable());
}

// Stamps can hold bytes that are not valid UTF-8, which do not survive saving unchanged. Code that
// compares a stamp with a saved one therefore needs its stored form.
TEST_F(HelperRegistrationStoreTest, AStampReadsBackInItsStoredForm) {
    // \xc3 starts a two-byte character that never ends, and \xff occurs nowhere in UTF-8.
    const InstallationStamp undecodable{"4\xc3", "2026.11.12.2", "/Applications/Zav\xffrino.app"};
    for (const InstallationStamp& stamp : {kStamp, undecodable}) {
        SCOPED_TRACE(stamp.bundlePath);
        HelperRegistrationStore store(defaults, kStamp);
        store.record().lastHealthyStamp = stamp;
        store.save();
        ASSERT_TRUE(store.isWritable());
        const auto readBack = HelperRegistrationStore(defaults, kStamp).record().lastHealthyStamp;
        EXPECT_EQ(readBack, HelperRegistrationStore::storedForm(stamp));
        // Converting a second time changes nothing, so a stamp that was read back can be converted
        // again without harm.
        EXPECT_EQ(HelperRegistrationStore::storedForm(*readBack), *readBack);
    }
    EXPECT_EQ(HelperRegistrationStore::storedForm(kStamp), kStamp);
    EXPECT_NE(HelperRegistrationStore::storedForm(undecodable), undecodable);
}

}  // namespace
}  // namespace zavrino
