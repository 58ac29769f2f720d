/*
 * Checks that text keys come back as their English text, and that keys with placeholders are
 * filled in and agree in number. The key is itself the plural English sentence: when a count is
 * exactly one, the word it governs is turned into the singular as the text is formatted. The
 * comment argument never shows up in the result.
 */
#include "foundation/Localized.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zavrino {
namespace {

TEST(LocalizedTest, TextIsTheEnglishDevelopmentText) {
    EXPECT_EQ(localized("Quit and Stop", "Button of the quit alert"), "Quit and Stop");
    EXPECT_EQ(localized("Stopped \u00b7 Timer ended"), "Stopped \u00b7 Timer ended");
}

TEST(LocalizedTest, CountedKeysTakeTheSingularForExactlyOne) {
    struct Case {
        const char* key;
        long long count;
        std::string expected;
    };
    // Zero and -1 keep the plural. The singular depends on the ending: "Entries" gives "Entry",
    // "Boxes" gives "Box", "Classes" gives "Class". "Status" and "is" end in s too but are left
    // alone, and in "Sessions left" only the word next to the number changes.
    const Case cases[] = {
        {"%lld Minutes", 10, "10 Minutes"},
        {"%lld Minutes", 1, "1 Minute"},
        {"%lld Minutes", 0, "0 Minutes"},
        {"%lld Minutes", -1, "-1 Minutes"},
        {"%lld Hours", 1, "1 Hour"},
        {"%lld Hours", 12, "12 Hours"},
        {"%lld Days", 1, "1 Day"},
        {"%lld Entries", 1, "1 Entry"},
        {"%lld ENTRIES", 1, "1 ENTRY"},
        {"%lld Matches", 1, "1 Match"},
        {"%lld Boxes", 1, "1 Box"},
        {"%lld Classes", 1, "1 Class"},
        {"%lld Sessions left", 1, "1 Session left"},
        {"%lld of 5", 1, "1 of 5"},
        {"%lld is running", 1, "1 is running"},
        {"%lld Status", 1, "1 Status"},
        {"Every %lld Hours", 1, "Every 1 Hour"},
        {"%d Hours", 1, "1 Hour"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(localizedFormat(c.key, "comment", c.count), c.expected);
    }
}

TEST(LocalizedTest, EachCountChoosesItsOwnWord) {
    EXPECT_EQ(localizedFormat("%lld Hours %lld Minutes", "", 1, 5), "1 Hour 5 Minutes");
    EXPECT_EQ(localizedFormat("%lld Hours %lld Minutes", "", 2, 1), "2 Hours 1 Minute");
    // The word follows the argument its placeholder names, not the order in the text: the second
    // argument is 1, so "Minute" is singular though it comes first.
    EXPECT_EQ(localizedFormat("%2$lld Minutes, %1$lld Hours", "", 3, 1), "1 Minute, 3 Hours");
    EXPECT_EQ(localizedFormat("%lld Hours", "", std::uint64_t{1}), "1 Hour");
    // A fraction is never singular in English, nor is a Boolean a count.
    EXPECT_EQ(localizedFormat("%.1f Hours", "", 1.0), "1.0 Hours");
    // The Boolean prints as 1, yet the word stays plural.
    EXPECT_EQ(localizedFormat("%d Hours", "", true), "1 Hours");
}

TEST(LocalizedTest, OtherKeysFormatTheirArguments) {
    EXPECT_EQ(localizedFormat("%@ remaining", "countdown", std::string("1:05:30")), "1:05:30 remaining");
    EXPECT_EQ(localizedFormat("Previous session restored. Ends at %@.", "", "10:30"),
              "Previous session restored. Ends at 10:30.");
    EXPECT_EQ(localizedFormat("Updates are unavailable: %@", "", std::string_view("no feed")),
              "Updates are unavailable: no feed");
    // The doubled sign prints one percent sign and takes no argument.
    EXPECT_EQ(localizedFormat("%lld%%", "", 20), "20%");
}

}  // namespace
}  // namespace zavrino
