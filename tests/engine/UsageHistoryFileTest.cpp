/*
 * Checks how usage history moves between a snapshot in memory and a JSON file on disk. Reading
 * tests put hand-built text at a path in a fresh temporary folder and compare the kind of reading
 * that comes back: accepted, unreadable or noFile. That text comes from nested helpers, a record
 * placed in a document and the document written raw, so a case can hold a value without going
 * through the writer. Writing tests go through write() and then inspect the bytes, the modes and
 * the neighbours of the file.
 */
#include "app/engine/UsageHistoryFile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "FileSizeLimit.hpp"
#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Json.hpp"

namespace zavrino {
namespace {

using Kind = UsageHistoryFile::Reading::Kind;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kRecord =
    R"({"id":"0E8A7A5C-3C55-4F5B-9D43-1B0F2D6A9E11","startedAt":800000000.5,"seconds":42.25,"preset":3600,)"
    R"("outcome":"expired"})";

// The defaults pair an empty record list with a total of one session and 42.25 seconds, and cases
// below expect that to be accepted. Totals and days are therefore not checked against the records,
// which fits a history whose old records have been dropped.
std::string document(const std::string& records = "[]", const std::string& days = R"({"2026-03-09":42.25})",
                     const std::string& totals = R"("totalSeconds":42.25,"totalSessions":1)") {
    return R"({"version":1,)" + totals + R"(,"days":)" + days + R"(,"records":)" + records + "}";
}

std::string withRecordField(const std::string& field) {
    std::string record = kRecord;
    // Position size() - 1 is just before the final brace, so the new field lands inside the
    // object. A name that kRecord already has, such as preset, then appears twice, with the added
    // value last.
    record.insert(record.size() - 1, "," + field);
    return document("[" + record + "]");
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    // The folder must exist first, since opening an ofstream does not create it. The stream is a
    // temporary, so it is flushed and closed at the end of its statement, before a test reads the
    // file back.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A single wrong value, such as one negative day, makes the whole file unreadable instead of
// dropping that entry alone. The order of keys, unknown keys and null optionals do not count as
// damage.
TEST(UsageHistoryFileTest, AcceptsOnlyCompleteWellFormedHistories) {
    struct Case {
        const char* what;
        std::string text;
        Kind expected;
    };
    // Some values sit right at a limit. 9223372036854775808 is one more than the largest signed
    // 64-bit integer, and the truncated text stops after 30 bytes, at "totalSeconds":42, with the
    // object still open. The NUL case passes its length, 14 bytes, because a string built from the
    // literal alone would end at the NUL and leave a valid document.
    const Case cases[] = {
        {"the empty history", document("[]", "{}", R"("totalSeconds":0,"totalSessions":0)"), Kind::accepted},
        {"a record", document(std::string("[") + kRecord + "]"), Kind::accepted},
        {"keys in another order and an unknown key",
         R"({"records":[],"extra":[1],"days":{},"totalSessions":3,"totalSeconds":1.5,"version":1})",
         Kind::accepted},
        {"whole seconds written with a fraction and sessions written as 3.0",
         R"({"version":1,"totalSeconds":2.0,"totalSessions":3.0,"days":{},"records":[]})", Kind::accepted},
        {"negative zero seconds", document("[]", "{}", R"("totalSeconds":-0.0,"totalSessions":0)"),
         Kind::accepted},
        {"null optionals", withRecordField(R"("customSeconds":null,"endDate":null)"), Kind::accepted},
        {"a lower-case identifier",
         document(
             R"([{"id":"0e8a7a5c-3c55-4f5b-9d43-1b0f2d6a9e11","startedAt":-5,"seconds":0,"outcome":"running"}])"),
         Kind::accepted},
        {"version 2", R"({"version":2,"totalSeconds":0,"totalSessions":0,"days":{},"records":[]})",
         Kind::unreadable},
        {"version as text", R"({"version":"1","totalSeconds":0,"totalSessions":0,"days":{},"records":[]})",
         Kind::unreadable},
        {"negative total seconds", document("[]", "{}", R"("totalSeconds":-1,"totalSessions":0)"),
         Kind::unreadable},
        {"negative total sessions", document("[]", "{}", R"("totalSeconds":0,"totalSessions":-1)"),
         Kind::unreadable},
        {"fractional total sessions", document("[]", "{}", R"("totalSeconds":0,"totalSessions":1.5)"),
         Kind::unreadable},
        {"total sessions beyond 64 bits",
         document("[]", "{}", R"("totalSeconds":0,"totalSessions":9223372036854775808)"), Kind::unreadable},
        {"a negative day", document("[]", R"({"2026-03-09":-0.001})"), Kind::unreadable},
        {"a null day", document("[]", R"({"2026-03-09":null})"), Kind::unreadable},
        {"missing days", R"({"version":1,"totalSeconds":0,"totalSessions":0,"records":[]})",
         Kind::unreadable},
        {"null days", R"({"version":1,"totalSeconds":0,"totalSessions":0,"days":null,"records":[]})",
         Kind::unreadable},
        {"missing records", R"({"version":1,"totalSeconds":0,"totalSessions":0,"days":{}})",
         Kind::unreadable},
        {"negative record seconds",
         document(
             R"([{"id":"0E8A7A5C-3C55-4F5B-9D43-1B0F2D6A9E11","startedAt":0,"seconds":-0.5,"outcome":"manual"}])"),
         Kind::unreadable},
        {"an unknown outcome",
         document(
             R"([{"id":"0E8A7A5C-3C55-4F5B-9D43-1B0F2D6A9E11","startedAt":0,"seconds":1,"outcome":"paused"}])"),
         Kind::unreadable},
        {"a missing outcome",
         document(R"([{"id":"0E8A7A5C-3C55-4F5B-9D43-1B0F2D6A9E11","startedAt":0,"seconds":1}])"),
         Kind::unreadable},
        {"a null start",
         document(
             R"([{"id":"0E8A7A5C-3C55-4F5B-9D43-1B0F2D6A9E11","startedAt":null,"seconds":1,"outcome":"manual"}])"),
         Kind::unreadable},
        {"an identifier that is no UUID",
         document(R"([{"id":"not-a-uuid","startedAt":0,"seconds":1,"outcome":"manual"}])"), Kind::unreadable},
        {"a fractional preset", withRecordField(R"("preset":1.5)"), Kind::unreadable},
        {"a record that is no object", document("[1]"), Kind::unreadable},
        {"an empty file", "", Kind::unreadable},
        {"an array", "[]", Kind::unreadable},
        {"truncated JSON", document().substr(0, 30), Kind::unreadable},
        {"invalid UTF-8", document("[]", "{\"\xff\":1}"), Kind::unreadable},
        {"whitespace after the document", document() + " \n", Kind::accepted},
        {"bytes after the document", document() + "{}", Kind::unreadable},
        {"a NUL and more after the document", document() + std::string("\0 and the rest", 14),
         Kind::unreadable},
    };
    testing::TempDir dir;
    UsageHistoryFile file(dir / "history.json");
    for (const auto& c : cases) {
        writeText(file.path(), c.text);
        EXPECT_EQ(file.read().kind, c.expected) << c.what;
    }
}

TEST(UsageHistoryFileTest, AcceptedValuesArriveAsWritten) {
    testing::TempDir dir;
    UsageHistoryFile file(dir / "history.json");
    // The record now has preset twice, 3600 from kRecord and then null. The check below expects no
    // preset, so the later value is the one that counts.
    writeText(file.path(), withRecordField(R"("customSeconds":90.5,"endDate":800000100,"preset":null)"));
    auto reading = file.read();
    ASSERT_EQ(reading.kind, Kind::accepted) << reading.reason;
    EXPECT_EQ(reading.snapshot.totalSessions, 1);
    EXPECT_EQ(reading.snapshot.days.at("2026-03-09"), 42.25);
    ASSERT_EQ(reading.snapshot.records.size(), 1u);
    const auto& record = reading.snapshot.records[0];
    EXPECT_EQ(record.id.toString(), "0E8A7A5C-3C55-4F5B-9D43-1B0F2D6A9E11");
    EXPECT_EQ(record.startedAt, Date::fromReferenceSeconds(800000000.5));
    EXPECT_EQ(record.seconds, 42.25);
    EXPECT_EQ(record.preset, std::nullopt);
    EXPECT_EQ(record.customSeconds, 90.5);
    EXPECT_EQ(record.endDate, Date::fromReferenceSeconds(800000100));
    EXPECT_EQ(record.outcome, UsageRecord::Outcome::expired);
}

TEST(UsageHistoryFileTest, RefusesFilesOverFiveMillionBytesWithoutDecodingThem) {
    testing::TempDir dir;
    UsageHistoryFile file(dir / "history.json");
    std::string valid = document();
    // Spaces are allowed after the document, so they can pad a valid text to exactly the limit
    // without changing its meaning.
    std::string padded = valid + std::string(UsageHistoryFile::kMaxBytes - valid.size(), ' ');
    // Pins the constant itself: the padding follows kMaxBytes, so without this line a changed
    // limit would go unnoticed.
    ASSERT_EQ(padded.size(), 5'000'000u);
    writeText(file.path(), padded);
    EXPECT_EQ(file.read().kind, Kind::accepted);
    writeText(file.path(), padded + " ");
    auto reading = file.read();
    EXPECT_EQ(reading.kind, Kind::unreadable);
    // A refused reading carries an empty snapshot, so a caller that looks at it without checking
    // the kind finds no partly decoded values.
    EXPECT_EQ(reading.snapshot, UsageStatisticsSnapshot{});
}

TEST(UsageHistoryFileTest, AbsentFilesAndFoldersTellTheirKind) {
    testing::TempDir dir;
    EXPECT_EQ(UsageHistoryFile(dir / "missing" / "history.json").read().kind, Kind::noFile);
    writeText(dir / "plain", "x");
    // Here a parent of the path is a plain file, so nothing can exist at the path, and that counts
    // as absent just like a missing folder.
    EXPECT_EQ(UsageHistoryFile(dir / "plain" / "history.json").read().kind, Kind::noFile);
    std::filesystem::create_directories(dir / "folder.json");
    // Something that exists but is no regular file is unreadable, not noFile. The difference
    // matters to the store, which starts an empty history for an absent file and refuses to
    // overwrite an unreadable one.
    EXPECT_EQ(UsageHistoryFile(dir / "folder.json").read().kind, Kind::unreadable);
    // A FIFO would make a plain read wait for a writer forever; it is refused and left where it is.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(UsageHistoryFile(dir / "fifo.json").read().kind, Kind::unreadable);
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.json"));
}

TEST(UsageHistoryFileTest, ReadingLeavesARefusedFileUntouched) {
    testing::TempDir dir;
    UsageHistoryFile file(dir / "history.json");
    std::string text = R"({"version":2,"totalSeconds":0})";
    writeText(file.path(), text);
    // 0644 is wider than the 0600 that a write gives, so a read that tidied the mode would show up
    // below.
    std::filesystem::permissions(file.path(), std::filesystem::perms(0644));
    auto before = std::filesystem::last_write_time(file.path());
    EXPECT_EQ(file.read().kind, Kind::unreadable);
    EXPECT_EQ(platform::readFile(file.path()), text);
    EXPECT_EQ(std::filesystem::last_write_time(file.path()), before);
    EXPECT_EQ(platform::permissions(file.path()), 0644u);
}

// One record for each kind of session: custom length, preset and end time, with the unused
// optionals left empty. The days add hard values for a writer: 5e-324 is the smallest positive
// double, and one key needs quotes, a backslash, a newline and a control character escaped.
UsageStatisticsSnapshot sampleSnapshot() {
    UsageStatisticsSnapshot snapshot;
    snapshot.totalSeconds = 0.1 + 0.2;  // needs every digit to read back the same
    snapshot.totalSessions = 3;
    // Day keys are taken as they were read, so whatever text they hold is written back as valid JSON.
    snapshot.days = {{"2026-03-08", 34.5}, {"2026-03-09", 5e-324}, {"odd\"key\"\\\n\x01\u00e9", 1e300}};
    UsageRecord custom{*Uuid::parse("11111111-2222-4333-8444-555555555555"),
                       Date::fromReferenceSeconds(8e8),
                       34.5,
                       std::nullopt,
                       900.0,
                       std::nullopt,
                       UsageRecord::Outcome::manual};
    // The lower-case identifier shows that the file gets upper case, and preset 0 shows that a
    // zero is a value to write, unlike an empty optional.
    UsageRecord preset{*Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"),
                       Date::fromReferenceSeconds(-1.25),
                       1200,
                       0,
                       std::nullopt,
                       std::nullopt,
                       UsageRecord::Outcome::running};
    UsageRecord until{Uuid::random(),
                      Date::fromReferenceSeconds(8.1e8),
                      0,
                      std::nullopt,
                      std::nullopt,
                      Date::fromReferenceSeconds(8.2e8),
                      UsageRecord::Outcome::recordingOff};
    snapshot.records = {custom, preset, until};
    return snapshot;
}

TEST(UsageHistoryFileTest, WrittenHistoryReadsBackAndLeavesAbsentValuesOut) {
    testing::TempDir dir;
    UsageHistoryFile file(UsageHistoryFile::defaultLocation(platform::Paths::simulated(dir.path())));
    EXPECT_EQ(file.path(), dir / "home/Library/Application Support/Zavrino/Statistics/history.json");
    auto snapshot = sampleSnapshot();
    file.write(snapshot);

    auto reading = file.read();
    ASSERT_EQ(reading.kind, Kind::accepted) << reading.reason;
    EXPECT_EQ(reading.snapshot, snapshot);

    std::string text = platform::readFile(file.path());
    EXPECT_THAT(text, HasSubstr(R"("id":"11111111-2222-4333-8444-555555555555")"));
    EXPECT_THAT(text, HasSubstr(R"("id":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE")"));
    EXPECT_THAT(text, HasSubstr(R"("preset":0)"));
    // No key or value in the sample holds a space or the word null, and the newline in the odd day
    // key is written as an escape, so a match here could come only from the writer's own layout.
    EXPECT_THAT(text, Not(HasSubstr("null")));
    EXPECT_THAT(text, Not(HasSubstr(" ")));
    EXPECT_THAT(text, Not(HasSubstr("\n")));
    // The custom countdown carries its length and neither of the other two kinds' keys.
    auto custom = json::parseObject(text)["records"][0];
    EXPECT_TRUE(custom.contains("customSeconds"));
    EXPECT_FALSE(custom.contains("preset"));
    EXPECT_FALSE(custom.contains("endDate"));
}

TEST(UsageHistoryFileTest, WritingGivesTheFolderAndFileOwnerOnlyModes) {
    // On either machine, every folder the write makes is the owner's alone.
    struct Case {
        const char* name;
        platform::Paths paths;
        std::filesystem::path history;
        std::vector<std::filesystem::path> madeFolders;
        /// Where builds before the XDG places kept it.
        std::optional<std::filesystem::path> earlier;
    };
    testing::TempDir dir;
    // The second case keeps its history under the data folder, the third path given, and still
    // knows the Library place under home. The simulated machine uses that Library layout for the
    // current file and has no earlier place.
    const Case cases[] = {
        {"simulated machine",
         platform::Paths::simulated(dir / "machine"),
         dir / "machine/home/Library/Application Support/Zavrino/Statistics/history.json",
         {dir / "machine/home/Library", dir / "machine/home/Library/Application Support",
          dir / "machine/home/Library/Application Support/Zavrino",
          dir / "machine/home/Library/Application Support/Zavrino/Statistics"},
         std::nullopt},
        {"this system",
         platform::Paths(dir / "ada", dir / "ada/.config", dir / "ada/.local/share"),
         dir / "ada/.local/share/zavrino/Statistics/history.json",
         {dir / "ada/.local", dir / "ada/.local/share", dir / "ada/.local/share/zavrino",
          dir / "ada/.local/share/zavrino/Statistics"},
         dir / "ada/Library/Application Support/Zavrino/Statistics/history.json"},
    };
    ::umask(022);
    // A umask of 022 would turn default modes into 0755 for folders and 0644 for files, so the
    // 0700 and 0600 below have to come from the writer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsageHistoryFile file(UsageHistoryFile::defaultLocation(c.paths));
        ASSERT_EQ(file.path(), c.history);
        EXPECT_EQ(UsageHistoryFile::earlierLocation(c.paths), c.earlier);
        file.write(UsageStatisticsSnapshot{});
        for (const auto& folder : c.madeFolders)
            EXPECT_EQ(platform::permissions(folder), 0700u) << folder;
        EXPECT_EQ(platform::permissions(file.path()), 0600u);

        // A folder and file made wider by someone else are narrowed again on the next write.
        std::filesystem::permissions(file.path().parent_path(), std::filesystem::perms(0755));
        std::filesystem::permissions(file.path(), std::filesystem::perms(0644));
        file.write(UsageStatisticsSnapshot{});
        EXPECT_EQ(platform::permissions(file.path().parent_path()), 0700u);
        EXPECT_EQ(platform::permissions(file.path()), 0600u);
    }
}

// Three ways to fail: a value JSON cannot hold, a file that grows past a limit and a folder that
// cannot be made. Where a previous file exists it must keep its exact bytes.
TEST(UsageHistoryFileTest, AFailedWriteLeavesThePreviousFile) {
    testing::TempDir dir;
    UsageHistoryFile file(dir / "Statistics/history.json");
    auto snapshot = sampleSnapshot();
    file.write(snapshot);
    std::string before = platform::readFile(file.path());

    auto notFinite = snapshot;
    // JSON has no way to write infinity, so the writer has to refuse it before the old file is
    // touched.
    notFinite.records[0].seconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW(file.write(notFinite), UsageHistoryFile::WriteError);
    EXPECT_EQ(platform::readFile(file.path()), before);

    auto bigger = snapshot;
    bigger.records.resize(200, snapshot.records[0]);
    {
        testing::FileSizeLimit limit(before.size());
        EXPECT_THROW(file.write(bigger), UsageHistoryFile::WriteError);
    }
    EXPECT_EQ(platform::readFile(file.path()), before);
    // Counts the entries of the folder. A single one means the failed write left no partial file
    // beside the history.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "Statistics"), {}), 1);

    writeText(dir / "blocked", "a file where the folder should be");
    EXPECT_THROW(UsageHistoryFile(dir / "blocked/Statistics/history.json").write(snapshot),
                 UsageHistoryFile::WriteError);
}

TEST(UsageHistoryFileTest, RemovingDeletesTheFileAndToleratesItsAbsence) {
    testing::TempDir dir;
    UsageHistoryFile file(dir / "history.json");
    file.write(UsageStatisticsSnapshot{});
    file.remove();
    EXPECT_FALSE(std::filesystem::exists(file.path()));
    EXPECT_NO_THROW(file.remove());
    // The inner folder matters: std::filesystem::remove deletes an empty folder without complaint,
    // but fails on one that has contents.
    std::filesystem::create_directories(dir / "history.json/inner");
    EXPECT_THROW(file.remove(), UsageHistoryFile::WriteError);
}

}  // namespace
}  // namespace zavrino
