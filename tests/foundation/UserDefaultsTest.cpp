/*
 * Exercises UserDefaults, a key-value store that keeps each domain in a JSON file and answers from
 * memory. The tests cover the conversions done by the typed getters, exact round trips through the
 * file, file modes and locations, damaged or unwritable files, and stores sharing one file. Most
 * open a second store on the same domain to prove that a value reached the disk, or write raw
 * bytes to stand for damage. A capturing log sink shows which problems were reported and that
 * normal work logs nothing.
 */
#include "foundation/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;

// The file name derives from this domain, and the tests spell the result out as
// com.quillmarsh.zavrino.json.
constexpr std::string_view kDomain = "com.quillmarsh.zavrino";

// Gives each test its own directory tree and log sink. The stores made by open() share both, so
// they act like several processes working on one user's files.
class UserDefaultsTest : public ::testing::Test {
  protected:
    // Each call builds an independent store with its own memory. In a chain such as
    // open()->set(...), the store is destroyed at the end of the statement, so a later open() has
    // to get the value from the file.
    std::unique_ptr<UserDefaults> open(std::string_view domain = kDomain) {
        return std::make_unique<UserDefaults>(std::string(domain), paths,
                                              Logger("test", "UserDefaults", sink));
    }
    fs::path file(std::string_view domain = kDomain) const { return paths.userDefaultsFile(domain); }
    // Goes round the store to put arbitrary bytes in its file. The folder is made first, since no
    // store may have written yet. The stream is a temporary, so it is flushed and closed before
    // the next statement opens the file.
    void writeRaw(std::string_view text, std::string_view domain = kDomain) {
        createDirectories(file(domain).parent_path(), 0700);
        std::ofstream(file(domain), std::ios::binary) << text;
    }
    // Finds the copies of damaged files by their name prefix, for kDomain alone. The order is
    // whatever the directory gives, and the iterator throws if the preferences folder doesn't
    // exist.
    std::vector<fs::path> keptAside() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(paths.preferences())) {
            if (entry.path().filename().string().starts_with(std::string(kDomain) + ".json.corrupt-"))
                found.push_back(entry.path());
        }
        return found;
    }

    // Has to stay declared before paths, whose initializer calls root.path(); members are
    // initialized in declaration order.
    testing::TempDir root;
    Paths paths = Paths::simulated(root.path());
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
};

// Includes a zero byte and 0xFF, which would be lost or altered if data were handled as text. Its
// Base64 form is AP8Q, the text used further down to check that look-alikes aren't mistaken for
// data.
const PropertyData kBytes{0x00, 0xFF, 0x10};

/// One row of a getter's table: what is stored under the key (none: nothing) and what the getter reads.
template <class T>
struct ReadCase {
    const char* name;
    std::optional<PropertyValue> stored;
    T expected;
};

// Runs every row against one store and one key. That is why a row with nothing stored has to
// remove the key: otherwise it would read the previous row's value.
template <class T, std::size_t N, class Get>
void expectReads(UserDefaults& defaults, const ReadCase<T> (&cases)[N], Get get) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored)
            defaults.set(*c.stored, "key");
        else
            defaults.removeObject("key");
        EXPECT_EQ(get(defaults), c.expected);
        // The stored value itself is kept as it is (NaN, unequal to itself, aside).
        if (c.stored == c.stored) {
            // A getter converts just its result: after the text "600" was read as an integer, the
            // store must still hold text. For a missing key, both sides are nullopt.
            EXPECT_EQ(defaults.objectForKey("key"), c.stored);
        }
    }
}
// A quarter of a second is exact in binary, so the date can be compared with == after a trip
// through the file.
const Date kDate = Date::fromReferenceSeconds(812345678.25);

TEST_F(UserDefaultsTest, BoolForKeyFollowsThePlatformRules) {
    // Numbers are true when they aren't zero, so 0.25 is true, with NaN as the exception. Text
    // isn't turned into a number first: "0.5" is false although 0.5 as a real would be true. "007"
    // is true because its zeros are skipped before the 7 decides, and words such as "on" count as
    // false.
    const ReadCase<bool> cases[] = {
        {"missing", std::nullopt, false},
        {"true", true, true},
        {"false", false, false},
        {"integer 1", 1, true},
        {"integer 0", 0, false},
        {"integer -3", -3, true},
        {"double 1.0", 1.0, true},
        {"double 0.0", 0.0, false},
        {"double 0.25", 0.25, true},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), false},
        {"YES", "YES", true},
        {"yes", "yes", true},
        {"Y", "Y", true},
        {"true text", "true", true},
        {"TRUE text", "TRUE", true},
        {"1 text", "1", true},
        {"42 text", "42", true},
        {"-1 text", "-1", true},
        {"007 text", "007", true},
        {"leading space", "  yes", true},
        {"NO", "NO", false},
        {"no", "no", false},
        {"false text", "false", false},
        {"0 text", "0", false},
        {"0.5 text", "0.5", false},
        {"empty text", "", false},
        {"on", "on", false},
        {"data", kBytes, false},
        {"date", kDate, false},
        {"array", PropertyArray{true}, false},
        {"dictionary", PropertyDictionary{{"a", true}}, false},
    };
    expectReads(*open(), cases, [](UserDefaults& d) { return d.boolForKey("key"); });
}

TEST_F(UserDefaultsTest, IntegerForKeyFollowsThePlatformRules) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Reals lose their fraction toward zero, so -3.9 gives -3 and not -4. Values out of range stop
    // at the nearest limit instead of wrapping. Text is read up to the first character that
    // doesn't fit, so "12abc" gives 12 and "3.9" gives 3, while text without a leading number
    // gives 0.
    const ReadCase<std::int64_t> cases[] = {
        {"missing", std::nullopt, 0},
        {"true", true, 1},
        {"false", false, 0},
        {"integer", 3600, 3600},
        {"negative integer", -20, -20},
        {"largest integer", kMax, kMax},
        {"double 3.9", 3.9, 3},
        {"double -3.9", -3.9, -3},
        {"double too large", 1e300, kMax},
        {"double too small", -1e300, kMin},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), 0},
        {"text 600", "600", 600},
        {"text 12abc", "12abc", 12},
        {"text 3.9", "3.9", 3},
        {"text with space and sign", " -7", -7},
        {"text with plus", "+5", 5},
        {"text abc", "abc", 0},
        {"text too large", "99999999999999999999", kMax},
        {"text too small", "-99999999999999999999", kMin},
        {"text smallest", "-9223372036854775808", kMin},
        {"data", kBytes, 0},
        {"date", kDate, 0},
        {"array", PropertyArray{1}, 0},
    };
    expectReads(*open(), cases, [](UserDefaults& d) { return d.integerForKey("key"); });
}

TEST_F(UserDefaultsTest, DoubleForKeyFollowsThePlatformRules) {
    // As with integers, the longest leading number counts: "4e" is 4 because the exponent has no
    // digits. A number too large becomes infinity here rather than the largest finite value.
    const ReadCase<double> cases[] = {
        {"missing", std::nullopt, 0},
        {"true", true, 1},
        {"false", false, 0},
        {"integer", 7, 7},
        {"double", 2.5, 2.5},
        {"text", "2.5", 2.5},
        {"text with unit", " 2.5kg", 2.5},
        {"text with exponent", "1e3", 1000},
        {"text with bare exponent", "4e", 4},
        {"negative text", "-0.125", -0.125},
        {"text abc", "abc", 0},
        {"text too large", "1e999", std::numeric_limits<double>::infinity()},
        {"data", kBytes, 0},
        {"date", kDate, 0},
        {"dictionary", PropertyDictionary{}, 0},
    };
    expectReads(*open(), cases, [](UserDefaults& d) { return d.doubleForKey("key"); });
}

TEST_F(UserDefaultsTest, StringForKeyGivesTextAndNumbersAsText) {
    // Reals are written with as few digits as still identify the value: 0.1 stays "0.1", but 0.1 +
    // 0.2 is a different number and needs 17 digits. Booleans come out as "1" and "0", not as
    // words.
    const ReadCase<std::optional<std::string>> cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"text", "unregistering", "unregistering"},
        {"empty text", "", ""},
        {"integer", 42, "42"},
        {"negative integer", -5, "-5"},
        {"double", 3.5, "3.5"},
        {"whole double", 2.0, "2"},
        {"tenth", 0.1, "0.1"},
        {"double needing all digits", 0.1 + 0.2, "0.30000000000000004"},
        {"huge double", 1e21, "1e+21"},
        {"true", true, "1"},
        {"false", false, "0"},
        {"data", kBytes, std::nullopt},
        {"date", kDate, std::nullopt},
        {"array", PropertyArray{"a"}, std::nullopt},
        {"dictionary", PropertyDictionary{{"a", "b"}}, std::nullopt},
    };
    expectReads(*open(), cases, [](UserDefaults& d) { return d.stringForKey("key"); });
}

TEST_F(UserDefaultsTest, DataForKeyGivesDataOnly) {
    // Empty data is a value and must not be confused with a missing key. The text "AP8Q" is valid
    // Base64 but is not decoded.
    const ReadCase<std::optional<PropertyData>> cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"data", kBytes, kBytes},
        {"empty data", PropertyData{}, PropertyData{}},
        {"text", "AP8Q", std::nullopt},
        {"integer", 1, std::nullopt},
        {"array of bytes", PropertyArray{0, 255}, std::nullopt},
    };
    expectReads(*open(), cases, [](UserDefaults& d) { return d.dataForKey("key"); });
}

TEST_F(UserDefaultsTest, EveryKindComesBackFromTheFileAsItWasStored) {
    const PropertyDictionary nested{
        {"list", PropertyArray{1, 1.0, "one", PropertyArray{}, PropertyDictionary{}}},
        {"when", kDate},
    };
    // Covers the values that JSON can't express directly, such as data, dates and infinity, along
    // with the numeric extremes. The later rows use keys like $data and $date, with which the file
    // itself marks special values, so a user's dictionary of that shape has to be wrapped on
    // writing and unwrapped on reading.
    const PropertyDictionary values{
        {"bool", true},
        {"false", false},
        {"integer", 3},
        {"double", 3.0},
        {"fraction", 0.1},
        {"negativeZero", -0.0},
        {"largest", std::numeric_limits<std::int64_t>::max()},
        {"smallest", std::numeric_limits<std::int64_t>::min()},
        {"tiny", std::numeric_limits<double>::denorm_min()},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"text", "Zavrino \u2014 \u201cawake\u201d \U0001F989"},
        {"empty", ""},
        {"data", kBytes},
        {"emptyData", PropertyData{}},
        {"date", kDate},
        {"dateBeforeReference", Date::fromReferenceSeconds(-1.5)},
        {"array", PropertyArray{kBytes, kDate, nested}},
        {"dictionary", nested},
        // Shapes that look like the file's own markers must stay what they are.
        {"looksLikeData", PropertyDictionary{{"$data", "AP8Q"}}},
        {"looksLikeDate", PropertyDictionary{{"$date", 5}}},
        {"looksLikeWrapper", PropertyDictionary{{"$dictionary", PropertyDictionary{{"$data", kBytes}}}}},
        {"dollarKeys", PropertyDictionary{{"$data", 1}, {"$date", 2}}},
        {"$data", "top-level keys are never markers"},
    };
    {
        // The inner block destroys the writer before the reader opens, so whatever the reader
        // returns came from the file.
        auto writer = open();
        for (const auto& [key, value] : values)
            writer->set(value, key);
        // Kept out of the table because NaN differs from itself, and the comparison of whole
        // dictionaries below would fail with it.
        writer->set(std::numeric_limits<double>::quiet_NaN(), "nan");
    }
    auto reader = open();
    auto read = reader->dictionaryRepresentation();
    const double* nan = read.at("nan").asReal();
    // Stops the test before the null pointer is dereferenced, should NaN have come back as another
    // kind.
    ASSERT_NE(nan, nullptr);
    EXPECT_TRUE(std::isnan(*nan));
    read.erase("nan");
    EXPECT_EQ(read, values);
    // -0.0 == 0.0 holds, so the comparison above can't notice a lost sign.
    EXPECT_TRUE(std::signbit(*read.at("negativeZero").asReal()));
    // JSON has a single number type, so 3 and 3.0 would easily end up as the same kind; the file
    // has to keep them apart.
    EXPECT_EQ(read.at("integer").kind(), PropertyValue::Kind::integer);
    EXPECT_EQ(read.at("double").kind(), PropertyValue::Kind::real);
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(UserDefaultsTest, FileIsPrivateToTheUserWhateverTheUmask) {
    // With a mask of 0 the system takes no permission bits away, so the modes checked below are
    // those the store asked for itself. The mask belongs to the whole process and is put back
    // before the checks.
    mode_t previous = ::umask(0);
    {
        auto defaults = open();
        defaults->set(true, "activateAtLaunch");
    }
    ::umask(previous);
    EXPECT_EQ(permissions(file()), mode_t{0600});
    EXPECT_EQ(permissions(paths.preferences()), mode_t{0700});
}

TEST_F(UserDefaultsTest, OnThisSystemTheDomainLiesInTheConfigHomeAndNothingUnderLibrary) {
    // Takes the home, the configuration and the data directory separately. None of them exists
    // yet, so the store has to make the whole chain of folders, and their modes can be checked.
    const Paths thisSystem(root / "ada", root / "ada/.config", root / "ada/.local/share");
    const mode_t previous = ::umask(0);
    {
        UserDefaults defaults(std::string(kDomain), thisSystem, Logger("test", "UserDefaults", sink));
        defaults.set(true, "activateAtLaunch");
    }
    ::umask(previous);
    const fs::path written = root / "ada/.config/zavrino/com.quillmarsh.zavrino.json";
    EXPECT_EQ(permissions(written), mode_t{0600});
    // Every folder it made is the user's alone, as the base directory rules ask.
    for (const fs::path& folder : {root / "ada", root / "ada/.config", root / "ada/.config/zavrino"})
        EXPECT_EQ(permissions(folder), mode_t{0700}) << folder;
    EXPECT_FALSE(fs::exists(root / "ada/Library"));
    // A second store with the same paths confirms that the file is read from where it was written.
    UserDefaults again(std::string(kDomain), thisSystem, Logger("test", "UserDefaults", sink));
    EXPECT_TRUE(again.boolForKey("activateAtLaunch"));
}

TEST_F(UserDefaultsTest, OnThisSystemTheEarlierDomainFileIsTakenOverOnceAndNeverOverANewerOne) {
    // Earlier builds laid the home out as the simulated machine does, so a simulated machine's store
    // writes the earlier file.
    const Paths thisSystem(root / "home", root / "home/.config", root / "home/.local/share");
    // The two locations of one domain: the earlier one under Library and the current one under
    // .config.
    const fs::path earlier = root / "home/Library/Preferences/com.quillmarsh.zavrino.json";
    const fs::path current = root / "home/.config/zavrino/com.quillmarsh.zavrino.json";
    auto openThisSystem = [&] {
        return std::make_unique<UserDefaults>(std::string(kDomain), thisSystem,
                                              Logger("test", "UserDefaults", sink));
    };
    auto writeEarlier = [&] {
        // open() works on the fixture's simulated paths, whose preferences lie at the earlier
        // location under the same root.
        open()->setPersistentDomain({{"batteryThreshold", 20}, {"activateAtLaunch", true}}, kDomain);
        ASSERT_TRUE(fs::exists(earlier));
    };

    writeEarlier();
    // Merely opening the store takes the earlier file over: its values are there, the new file
    // gets private modes, and the old one is gone.
    EXPECT_EQ(openThisSystem()->dictionaryRepresentation(),
              (PropertyDictionary{{"batteryThreshold", 20}, {"activateAtLaunch", true}}));
    EXPECT_EQ(permissions(current), mode_t{0600});
    EXPECT_EQ(permissions(current.parent_path()), mode_t{0700});
    EXPECT_FALSE(fs::exists(earlier));
    // Each openThisSystem() is a fresh store, so the 30 has to survive in the new file, and the
    // takeover must not bring back the 20.
    openThisSystem()->set(30, "batteryThreshold");
    EXPECT_EQ(openThisSystem()->integerForKey("batteryThreshold"), 30);

    // An earlier file found beside a newer one is not taken, and not later either, once the newer
    // domain has been removed.
    writeEarlier();
    // The earlier file says 20 again, but a current file exists, so 30 stands and the earlier one
    // is renamed out of the way.
    EXPECT_EQ(openThisSystem()->integerForKey("batteryThreshold"), 30);
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_TRUE(fs::exists(earlier.string() + ".superseded"));
    openThisSystem()->removePersistentDomain(kDomain);
    // Without that renaming, this store would find no current file and take over the old settings
    // that were just meant to be removed.
    EXPECT_TRUE(openThisSystem()->dictionaryRepresentation().empty());
    EXPECT_FALSE(fs::exists(current));

    // A link at the earlier place is left there and logged, as an unreadable file is.
    fs::create_symlink(earlier.string() + ".superseded", earlier);
    // Drops what was logged so far, so that the count below covers the link alone.
    sink->clear();
    EXPECT_TRUE(openThisSystem()->dictionaryRepresentation().empty());
    EXPECT_TRUE(fs::is_symlink(earlier));
    EXPECT_FALSE(fs::exists(current));
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_EQ(sink->lines()[0].level, LogLevel::error);
    EXPECT_NE(sink->messages()[0].find("symbolic link"), std::string::npos);
}

TEST_F(UserDefaultsTest, DamagedFileIsKeptAsideLoggedAndTheStoreStartsEmpty) {
    // The second entry gives its length, 26 + 1 + 2 = 29 bytes, because a plain literal would end
    // at the zero byte and leave a valid file. Some entries aren't JSON, some have no dictionary
    // at the top, and the rest hold null or a marker whose content has the wrong type.
    const std::string damaged[] = {
        "not json at all",
        std::string("{\"activateAtLaunch\": true}\0{}", 29),
        "{\"activateAtLaunch\": true",
        "[true, false]",
        "\"text\"",
        "{\"activateAtLaunch\": null}",
        "{\"blob\": {\"$data\": \"not base64!\"}}",
        "{\"blob\": {\"$data\": 12}}",
        "{\"when\": {\"$date\": \"yesterday\"}}",
        "{\"odd\": {\"$real\": \"big\"}}",
        "{\"wrapped\": {\"$dictionary\": [1]}}",
    };
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        // A fresh directory per row keeps the copies of earlier rows out of keptAside(). Since
        // file() and open() go through paths, reassigning it redirects them too.
        testing::TempDir caseRoot;
        paths = Paths::simulated(caseRoot.path());
        sink->clear();
        writeRaw(text);

        auto defaults = open();
        EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
        // The damaged file is moved, not copied, so its place is free for a new one.
        EXPECT_FALSE(fs::exists(file()));
        auto aside = keptAside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readFile(aside[0]), text);
        auto lines = sink->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LogLevel::error);
        EXPECT_NE(lines[0].message.find("damaged"), std::string::npos);
        // The log has to name the copy, so that a user can find the old settings.
        EXPECT_NE(lines[0].message.find(aside[0].filename().string()), std::string::npos);

        // Writing starts a new file; the copy aside is left as it was.
        defaults->set(1, "batteryThreshold");
        EXPECT_EQ(open()->integerForKey("batteryThreshold"), 1);
        EXPECT_EQ(readFile(aside[0]), text);
    }
}

TEST_F(UserDefaultsTest, ASecondDamagedFileNeverReplacesTheFirstOneKeptAside) {
    // The first open() moves "first" away, so the next raw write creates a new damaged file. Both
    // copies are made in quick succession, and their names must still differ.
    writeRaw("first");
    open();
    writeRaw("second");
    open();
    auto aside = keptAside();
    ASSERT_EQ(aside.size(), 2u);
    // A set, because the directory lists the two copies in no particular order.
    std::set<std::string> contents{readFile(aside[0]), readFile(aside[1])};
    EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
}

TEST_F(UserDefaultsTest, AnUnreadableFileIsLoggedAndLeftAlone) {
    // A folder where the file should be cannot be read as one, not even by root.
    fs::create_directories(file() / "inside");
    auto defaults = open();
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_NE(sink->messages()[0].find("could not be read"), std::string::npos);
    // The value can't be saved, yet the store keeps serving it from memory, and synchronize()
    // reports the failure by returning false.
    defaults->set(5, "key");
    EXPECT_EQ(defaults->integerForKey("key"), 5);
    EXPECT_FALSE(defaults->synchronize());
    // The obstacle and its content are still there: what can't be read is not treated as damaged,
    // so nothing is replaced or set aside.
    EXPECT_TRUE(fs::exists(file() / "inside"));
    EXPECT_TRUE(keptAside().empty());
}

TEST_F(UserDefaultsTest, AFailedWriteKeepsTheValueAndIsWrittenBySynchronize) {
    // A file where the preferences folder belongs makes every write fail.
    createDirectories(paths.preferences().parent_path(), 0700);
    // A regular file at this path means that the folder can't be created and nothing can be
    // written beneath it.
    std::ofstream(paths.preferences()) << "in the way";
    auto defaults = open();
    defaults->set("coffee", "menuBarIconStyle");
    EXPECT_EQ(defaults->stringForKey("menuBarIconStyle"), "coffee");
    EXPECT_FALSE(sink->lines().empty());
    EXPECT_FALSE(defaults->synchronize());

    // With the obstacle gone, synchronize() writes the change that was still pending, without
    // another set(). The new store on the next lines proves it reached the disk.
    fs::remove(paths.preferences());
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(open()->stringForKey("menuBarIconStyle"), "coffee");
}

TEST_F(UserDefaultsTest, PersistentDomainsAreWholeDictionariesPerFile) {
    auto defaults = open();
    // nullopt means that the domain has no file, which is not the same as a domain with an empty
    // dictionary.
    EXPECT_EQ(defaults->persistentDomain(kDomain), std::nullopt);
    EXPECT_EQ(defaults->persistentDomain("com.example.other"), std::nullopt);

    defaults->set(600, "defaultDuration");
    EXPECT_EQ(defaults->persistentDomain(kDomain), (PropertyDictionary{{"defaultDuration", 600}}));

    // Replacing the own domain replaces what the getters see.
    defaults->setPersistentDomain(
        {{"ZavrinoSandboxPreferencesMigrationVersion", 1}, {"defaultDuration", 3600}}, kDomain);
    EXPECT_EQ(defaults->integerForKey("defaultDuration"), 3600);
    EXPECT_EQ(defaults->integerForKey("ZavrinoSandboxPreferencesMigrationVersion"), 1);
    // The replaced dictionary is also on disk, as a fresh store sees the same content.
    EXPECT_EQ(open()->dictionaryRepresentation(), defaults->dictionaryRepresentation());

    // Another domain has its own file and leaves this one alone.
    defaults->setPersistentDomain({{"other", "value"}}, "com.example.other");
    EXPECT_TRUE(fs::exists(file("com.example.other")));
    EXPECT_EQ(open("com.example.other")->stringForKey("other"), "value");
    EXPECT_EQ(defaults->stringForKey("other"), std::nullopt);

    // An empty domain exists; a removed one does not.
    defaults->setPersistentDomain({}, "com.example.empty");
    EXPECT_EQ(defaults->persistentDomain("com.example.empty"), PropertyDictionary{});
    defaults->removePersistentDomain("com.example.other");
    EXPECT_EQ(defaults->persistentDomain("com.example.other"), std::nullopt);
    EXPECT_FALSE(fs::exists(file("com.example.other")));

    // Removing the store's own domain empties its memory as well as deleting the file.
    defaults->removePersistentDomain(kDomain);
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(UserDefaultsTest, DomainNamesThatAreNotPlainFileNamesAreRefused) {
    auto defaults = open();
    // Domain names become file names, so a separator or a dot entry could lead outside the
    // preferences folder. Reading, replacing and removing must each refuse such names.
    for (std::string_view name : {"", ".", "..", "../escape", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(defaults->persistentDomain(name), std::invalid_argument);
        EXPECT_THROW(defaults->setPersistentDomain({}, name), std::invalid_argument);
        EXPECT_THROW(defaults->removePersistentDomain(name), std::invalid_argument);
    }
    EXPECT_FALSE(fs::exists(root.path() / "escape.json"));
}

TEST_F(UserDefaultsTest, TwoStoresOnOneFileSeeEachOthersWritesAfterSynchronize) {
    // Both stores open before anything is written, so both start with an empty memory.
    auto first = open();
    auto second = open();

    first->set(true, "activateAtLaunch");
    // Memory is what a store answers from until it synchronizes.
    EXPECT_FALSE(second->boolForKey("activateAtLaunch"));
    EXPECT_TRUE(second->synchronize());
    EXPECT_TRUE(second->boolForKey("activateAtLaunch"));

    // A write takes in the other store's changes instead of losing them.
    second->set(20, "batteryThreshold");
    // Two stores have each written a different key by now. The second one's write must have merged
    // with the file, or activateAtLaunch would be lost here.
    EXPECT_TRUE(first->synchronize());
    EXPECT_EQ(first->integerForKey("batteryThreshold"), 20);
    EXPECT_TRUE(first->boolForKey("activateAtLaunch"));
    first->set(false, "allowDisplaySleep");
    EXPECT_TRUE(second->synchronize());
    EXPECT_EQ(second->dictionaryRepresentation(),
              (PropertyDictionary{
                  {"activateAtLaunch", true}, {"batteryThreshold", 20}, {"allowDisplaySleep", false}}));

    // A removal has to spread like a change; the second store must not bring the key back from its
    // own memory.
    first->removeObject("activateAtLaunch");
    EXPECT_TRUE(second->synchronize());
    EXPECT_EQ(second->objectForKey("activateAtLaunch"), std::nullopt);

    first->removePersistentDomain(kDomain);
    EXPECT_TRUE(second->synchronize());
    EXPECT_TRUE(second->dictionaryRepresentation().empty());
    // The second store has nothing of its own to save, so synchronizing doesn't recreate the
    // removed file.
    EXPECT_EQ(second->persistentDomain(kDomain), std::nullopt);
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(UserDefaultsTest, ADamagedFileWrittenByAnotherProcessIsKeptAsideAtSynchronize) {
    auto defaults = open();
    defaults->set(true, "activateAtLaunch");
    writeRaw("{ broken");
    // Finding damage is not a failure of synchronize(): it returns true, the broken text is set
    // aside, and the value saved earlier is gone from memory too, because the file decides.
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
    ASSERT_EQ(keptAside().size(), 1u);
    EXPECT_EQ(readFile(keptAside()[0]), "{ broken");
}

}  // namespace
}  // namespace zavrino::platform
