#include "foundation/UnicodeText.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zavrino::platform {
namespace {

// Characters a byte or code-point cut would split.
const std::string kAcute = "e\xCC\x81";                                // e + combining acute accent
const std::string kThumbsUpDark = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBF";  // thumbs up + skin tone
const std::string kFamily =                                            // man ZWJ woman ZWJ girl
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
const std::string kFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";        // regional indicators D E
const std::string kHangul = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";  // conjoining jamo of one syllable

TEST(UnicodeTextTest, PrefixKeepsWholeCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    const Case cases[] = {
        {"", 3, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"a" + kAcute + "b", 2, "a" + kAcute},
        {kAcute + kAcute, 1, kAcute},
        {"x" + kThumbsUpDark + "y", 2, "x" + kThumbsUpDark},
        {kFamily + kFamily, 1, kFamily},
        {kFlag + kFlag + kFlag, 2, kFlag + kFlag},
        {kHangul + "z", 1, kHangul},
        {"\r\nz", 1, "\r\n"},
        // Invalid bytes count one each and stay as they are.
        {"a\xFF\xFE"
         "b",
         3, "a\xFF\xFE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefixCharacters(c.text, c.count), c.expected) << c.text << " / " << c.count;
    }
}

TEST(UnicodeTextTest, CountsCharacters) {
    EXPECT_EQ(characterCount(""), 0u);
    EXPECT_EQ(characterCount("abc"), 3u);
    EXPECT_EQ(characterCount(kAcute + kFamily + kFlag + kThumbsUpDark + "\r\n"), 5u);
}

TEST(UnicodeTextTest, TrimsWhiteSpaceAndLineBreaksAtBothEnds) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {" 42\n", "42"},
        {"\t\r\n 1 2 \x0B\x0C", "1 2"},
        {"   ", ""},
        {"", ""},
        // No-break space, line separator, ideographic space, next line.
        {"\xC2\xA0"
         "7\xE2\x80\xA8",
         "7"},
        {"\xE3\x80\x80"
         "8\xC2\x85",
         "8"},
        // A zero-width space is not white space; invalid bytes are kept.
        {"\xE2\x80\x8B"
         "9",
         "\xE2\x80\x8B"
         "9"},
        {" \xFF ", "\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimmingWhitespaceAndNewlines(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace zavrino::platform
