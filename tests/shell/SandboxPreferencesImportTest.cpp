/*
 * Checks the import of settings from a sandbox container's preferences file into the program's own
 * defaults. Tests write a legacy file and some existing values into a simulated home folder, run
 * the import as a launch would, then read the domain back. A successful run copies the known keys
 * that are not yet set and records a version number as a guard, which stops later runs. A failed
 * run logs one error and leaves both values and guard alone, so the next launch tries again.
 */
#include "app/shell/SandboxPreferencesImport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"

namespace zavrino {
namespace {

using platform::PropertyArray;
using platform::PropertyData;
using platform::PropertyDictionary;
using platform::PropertyValue;

constexpr std::string_view kDomain = "com.quillmarsh.zavrino";

// Turns each pair of digits into one byte, so "4a4b" gives "JK". A single digit left at the end is
// dropped, and a pair that doesn't start with a hex digit makes std::stoi throw.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// A container preferences file as an earlier build left it, written by Python's plistlib: five
// settings the import knows and three it must leave behind.
constexpr std::string_view kLegacyXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AppleLanguages</key>
	<array>
		<string>fr-CH</string>
		<string>en</string>
	</array>
	<key>defaultDuration</key>
	<integer>3600</integer>
	<key>globalShortcut.toggleZavrino</key>
	<data>
	AQI=
	</data>
	<key>lidWakeRequested</key>
	<true/>
	<key>menuBarIconStyle</key>
	<string>pill</string>
	<key>recordUsageStatistics</key>
	<true/>
	<key>sessionRecoveryV1</key>
	<data>
	e30=
	</data>
	<key>softwareUpdateAutomaticChecks</key>
	<true/>
</dict>
</plist>
)";

// The same file in binary form.
constexpr std::string_view kLegacyBinaryHex =
    "62706c6973743030d80102030405060708090c0d0e0f0e100e5e4170706c654c616e6775616765735f100f64656661756c74"
    "4475726174696f6e5f101c676c6f62616c53686f72746375742e746f67676c655a617672696e6f5f10106c696457616b6552"
    "65717565737465645f10106d656e7542617249636f6e5374796c655f10157265636f72645573616765537461746973746963"
    "735f101173657373696f6e5265636f7665727956315f101d736f6674776172655570646174654175746f6d61746963436865"
    "636b73a20a0b5566722d434852656e110e10420102095470696c6c427b7d0819283a596c7f97abcbced4d7dadddee3000000"
    "00000001010000000000000011000000000000000000000000000000e6";

// What either form of the legacy file must yield: types are kept, so the data entry arrives as
// bytes and the duration as an integer. lidWakeRequested, recordUsageStatistics and
// sessionRecoveryV1 are in the file but not here.
PropertyDictionary importedFromLegacy() {
    return {
        {"AppleLanguages", PropertyArray{"fr-CH", "en"}},
        {"defaultDuration", 3600},
        {"globalShortcut.toggleZavrino", PropertyData{0x01, 0x02}},
        {"menuBarIconStyle", "pill"},
        {"softwareUpdateAutomaticChecks", true},
    };
}

// On a shared key the second dictionary wins: the imported 3600 combined with an existing 600
// gives 600. The base is taken by value, so the caller's dictionary stays as it was.
PropertyDictionary with(PropertyDictionary base, const PropertyDictionary& more) {
    for (const auto& [k, v] : more)
        base.insert_or_assign(k, v);
    return base;
}

// The guard alone, as the integer 1. This is also the whole result when there was nothing to
// import.
const PropertyDictionary kDone = {{std::string(kSandboxPreferencesMigrationVersionKey), 1}};

// One simulated computer per case. Each method that needs the defaults opens its own UserDefaults,
// as a separate launch would, so values pass between steps through the simulated paths and not
// through a shared object. The folder is declared first because the paths are built from it.
struct Machine {
    testing::TempDir dir;
    platform::Paths paths = platform::Paths::simulated(dir.path());
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    platform::Logger logger{"com.quillmarsh.zavrino", "PreferencesMigration", sink};

    void writeLegacy(std::string_view bytes) {
        auto file = sandboxPreferencesFile(paths);
        platform::createDirectories(file.parent_path(), 0755);
        platform::atomicWrite(file, bytes);
    }
    // No value means that the domain is not written at all, which differs from writing an empty
    // dictionary.
    void setTarget(const std::optional<PropertyDictionary>& values) {
        if (!values)
            return;
        platform::UserDefaults defaults(std::string(kDomain), paths, logger);
        defaults.setPersistentDomain(*values, kDomain);
    }
    void launch() {
        platform::UserDefaults defaults(std::string(kDomain), paths, logger);
        importSandboxPreferences(paths, defaults, logger);
    }
    std::optional<PropertyDictionary> target() {
        platform::UserDefaults defaults(std::string(kDomain), paths, logger);
        return defaults.persistentDomain(kDomain);
    }
};

TEST(SandboxPreferencesImportTest, LegacyFileLivesInTheContainer) {
    auto paths = platform::Paths::simulated("/machine");
    EXPECT_EQ(sandboxPreferencesFile(paths),
              "/machine/home/Library/Containers/com.quillmarsh.zavrino/Data/Library/Preferences/"
              "com.quillmarsh.zavrino.plist");
}

TEST(SandboxPreferencesImportTest, ImportTable) {
    struct Case {
        const char* name;
        std::optional<std::string> legacy;
        std::optional<PropertyDictionary> before;
        std::optional<PropertyDictionary> after;
    };
    const std::string binary = fromHex(kLegacyBinaryHex);
    const PropertyDictionary unrelated = {{"lidWakeRequested", true}, {"recordUsageStatistics", false}};
    // Only an integer guard of exactly 1 counts as done. With 2, the text "1" or the real number
    // 1.0, the import runs again and ends with the guard at 1. In the row that is already done,
    // the legacy file holds settings but none are copied. Where 600 and "owl" were set before,
    // they stay, and the other three settings are filled in around them.
    const std::vector<Case> cases = {
        {"no legacy file: only the guard", std::nullopt, std::nullopt, kDone},
        {"no legacy file keeps what is there", std::nullopt, unrelated, with(unrelated, kDone)},
        {"XML legacy file", std::string(kLegacyXml), std::nullopt, with(importedFromLegacy(), kDone)},
        {"binary legacy file", binary, std::nullopt, with(importedFromLegacy(), kDone)},
        {"values already set are kept", binary,
         PropertyDictionary{{"defaultDuration", 600}, {"menuBarIconStyle", "owl"}},
         with(importedFromLegacy(), with({{"defaultDuration", 600}, {"menuBarIconStyle", "owl"}}, kDone))},
        {"done already: nothing more", binary, kDone, kDone},
        {"a guard of 2 runs again", binary,
         PropertyDictionary{{"ZavrinoSandboxPreferencesMigrationVersion", 2}},
         with(importedFromLegacy(), kDone)},
        {"a guard that is text runs again", binary,
         PropertyDictionary{{"ZavrinoSandboxPreferencesMigrationVersion", "1"}},
         with(importedFromLegacy(), kDone)},
        {"a guard of 1.0 runs again", binary,
         PropertyDictionary{{"ZavrinoSandboxPreferencesMigrationVersion", 1.0}},
         with(importedFromLegacy(), kDone)},
        {"empty legacy dictionary", std::string("<plist><dict/></plist>"), std::nullopt, kDone},
    };
    for (const auto& c : cases) {
        Machine m;
        if (c.legacy)
            m.writeLegacy(*c.legacy);
        m.setTarget(c.before);
        m.launch();
        EXPECT_EQ(m.target(), c.after) << c.name;
        // Success is silent, and so is a legacy file that doesn't exist.
        EXPECT_TRUE(m.sink->messages().empty()) << c.name;
    }
}

TEST(SandboxPreferencesImportTest, AFailedImportIsLoggedWritesNothingAndRunsAgainNextLaunch) {
    struct Case {
        const char* name;
        std::string legacy;
        std::string message;
    };
    const std::string corrupt =
        "Sandbox preferences import failed; will retry: The data couldn’t be read because it isn’t in the "
        "correct format.";
    // The second row keeps the first 200 bytes, which loses the trailer at the end that a binary
    // list is read from. The third is a well-formed list whose root has the wrong type, and it is
    // reported in the same way.
    const std::vector<Case> cases = {
        {"not a property list", "defaultDuration=3600", corrupt},
        {"truncated binary list", fromHex(kLegacyBinaryHex).substr(0, 200), corrupt},
        {"root is not a dictionary", "<plist><array><integer>1</integer></array></plist>", corrupt},
    };
    for (const auto& c : cases) {
        Machine m;
        m.writeLegacy(c.legacy);
        const PropertyDictionary before = {{"defaultDuration", 600}};
        m.setTarget(before);
        m.launch();
        // Equality with the earlier values also shows that no guard was written, which is what
        // allows the next attempt.
        EXPECT_EQ(m.target(), before) << c.name;
        auto lines = m.sink->lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, platform::LogLevel::error);
        EXPECT_EQ(lines[0].subsystem, "com.quillmarsh.zavrino");
        EXPECT_EQ(lines[0].category, "PreferencesMigration");
        EXPECT_EQ(lines[0].message, c.message) << c.name;

        // With a readable file in place, the second launch completes the import. The duration
        // stays at 600 and the other four settings come from the file.
        m.writeLegacy(kLegacyXml);
        m.launch();
        EXPECT_EQ(m.target(), with(importedFromLegacy(), with(before, kDone))) << c.name;
    }
}

TEST(SandboxPreferencesImportTest, AnUnreadableLegacyFileIsAFailureNotAnEmptyFile) {
    Machine m;
    // Something exists at the path but can't be read as a file. Treating that as "no legacy file"
    // would write the guard and give up the old settings for good.
    platform::createDirectories(sandboxPreferencesFile(m.paths), 0755);  // a folder where the file should be
    m.launch();
    // Not even the guard was written, so the domain still doesn't exist.
    EXPECT_EQ(m.target(), std::nullopt);
    EXPECT_EQ(m.sink->messages(),
              std::vector<std::string>{"Sandbox preferences import failed; will retry: The file "
                                       "“com.quillmarsh.zavrino.plist” couldn’t be opened."});
}

TEST(SandboxPreferencesImportTest, ImportsExactlyTheKnownSettings) {
    const auto& keys = sandboxPreferenceKeys();
    // The exact count makes the test fail when a key is added or removed, even one that is not
    // named below.
    EXPECT_EQ(keys.size(), 23u);
    for (const char* key : {"notifyOnAutomaticStop", "AppleLocale", "globalShortcut.toggleZavrino",
                            "softwareUpdateLastCheckDate", "softwareUpdateSkippedMajorSubreleaseVersion"})
        EXPECT_TRUE(keys.contains(key)) << key;
    // These must stay behind; the first three also appear in the legacy sample, where the import
    // table checks that they are not copied.
    for (const char* key : {"recordUsageStatistics", "sessionRecoveryV1", "lidWakeRequested",
                            "lidPossibleSession", "lidHelperRegistrationV1"})
        EXPECT_FALSE(keys.contains(key)) << key;
}

}  // namespace
}  // namespace zavrino
