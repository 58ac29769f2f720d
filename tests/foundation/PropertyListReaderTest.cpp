/*
 * Feeds XML and binary property lists to readPropertyList and compares the resulting value trees,
 * or checks that bad input ends in one particular error. Small builders make the expected values,
 * and binaryList assembles binary files by hand for shapes that ordinary writers don't produce.
 * Valid and invalid inputs sit in tables of named cases, so a failure message tells which row
 * broke.
 */
#include "foundation/PropertyListReader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/FoundationError.hpp"

namespace zavrino::platform {
namespace {

using Value = PropertyValue;

Value str(std::string s) {
    return Value{std::move(s)};
}
// The fixed parameter type turns a plain literal such as 3600 into a 64-bit integer before the
// value is built, so integer(2) and real(2) give different kinds.
Value integer(std::int64_t v) {
    return Value{v};
}
Value real(double v) {
    return Value{v};
}
Value boolean(bool v) {
    return Value{v};
}
Value data(std::vector<std::uint8_t> v) {
    return Value{std::move(v)};
}
// Counts seconds from 2001-01-01 00:00 UTC, not from 1970; earlier moments are negative.
Value date(double referenceSeconds) {
    return Value{Date::fromReferenceSeconds(referenceSeconds)};
}
Value array(std::vector<Value> items) {
    return Value{PropertyArray(std::move(items))};
}
Value dict(std::vector<std::pair<std::string, Value>> entries) {
    PropertyDictionary d;
    for (auto& [k, v] : entries)
        d.emplace(k, v);
    return Value{std::move(d)};
}

// Turns two hex digits into one byte, so "1003" gives the bytes 0x10 and 0x03. Writing the bound
// as i + 1 < size keeps an empty input from wrapping the unsigned size around, and an odd last
// digit is dropped.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// The same preferences, written by an independent writer (Python's plistlib) in both forms.
constexpr std::string_view kXmlFixture = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AppleLanguages</key>
	<array>
		<string>de-CH</string>
		<string>en</string>
	</array>
	<key>activateOnLeftClick</key>
	<true/>
	<key>blob</key>
	<data>
	AAH+
	</data>
	<key>defaultDuration</key>
	<integer>3600</integer>
	<key>menuBarIconStyle</key>
	<string>coffee</string>
	<key>nested</key>
	<dict>
		<key>big</key>
		<integer>-5000000000</integer>
		<key>uni</key>
		<string>Zürich ✓ 😀</string>
	</dict>
	<key>ratio</key>
	<real>0.5</real>
	<key>recordUsageStatistics</key>
	<false/>
	<key>when</key>
	<date>2024-03-01T12:30:15Z</date>
</dict>
</plist>
)";

constexpr std::string_view kBinaryFixtureHex =
    "62706c6973743030d90102030405060708090a0d0e0f10111617185e4170706c654c616e6775616765735f10136163746976"
    "6174654f6e4c656674436c69636b54626c6f625f100f64656661756c744475726174696f6e5f10106d656e7542617249636f"
    "6e5374796c65566e657374656455726174696f5f10157265636f7264557361676553746174697374696373547768656ea20b"
    "0c5564652d434852656e09430001fe110e1056636f66666565d2121314155362696753756e6913fffffffed5fa0e006b005a"
    "00fc0072006900630068002027130020d83dde00233fe0000000000000083341c5c900eb800000081b2a4045576a71778f94"
    "979da0a1a5a8afb4b8bcc5dce5e600000000000001010000000000000019000000000000000000000000000000ef";

// The date is 8460 days after 2001-01-01 plus 12:30:15, so 8460 * 86400 + 45015 = 730989015. The
// integer -5000000000 doesn't fit in 32 bits, which makes both readers prove that they keep 64.
Value expectedFixture() {
    return dict({
        {"AppleLanguages", array({str("de-CH"), str("en")})},
        {"activateOnLeftClick", boolean(true)},
        {"blob", data({0x00, 0x01, 0xFE})},
        {"defaultDuration", integer(3600)},
        {"menuBarIconStyle", str("coffee")},
        {"nested", dict({{"big", integer(-5'000'000'000)}, {"uni", str("Zürich ✓ 😀")}})},
        {"ratio", real(0.5)},
        {"recordUsageStatistics", boolean(false)},
        {"when", date(730989015)},
    });
}

TEST(PropertyListReaderTest, ReadsBothStoredFormsOfTheSameList) {
    EXPECT_EQ(readPropertyList(kXmlFixture), expectedFixture());
    // Both forms are held against the same tree, so a difference between the two readers shows up
    // as a failure of one line.
    EXPECT_EQ(readPropertyList(fromHex(kBinaryFixtureHex)), expectedFixture());
}

TEST(PropertyListReaderTest, XmlTextForms) {
    struct Case {
        const char* name;
        std::string xml;
        Value expected;
    };
    // The date row is 1970-01-01, which lies 978307200 seconds before the reference date. In the
    // first row, &#65; is decimal for A, while &#x263A; is hexadecimal. Numbers accept surrounding
    // spaces, but a string keeps its own.
    const std::vector<Case> cases = {
        {"entities and character references",
         "<plist><string>a&lt;b&gt;&amp;&quot;&apos;&#65;&#x263A;</string></plist>", str("a<b>&\"'A☺")},
        {"CDATA and comments inside text", "<plist><string>x<![CDATA[<y>]]><!-- no -->z</string></plist>",
         str("x<y>z")},
        {"empty elements", "<plist><array><string/><dict/><array/><data></data></array></plist>",
         array({str(""), dict({}), array({}), data({})})},
        {"whitespace in a string is kept", "<plist><string>  two  words </string></plist>",
         str("  two  words ")},
        {"no plist wrapper", "<dict><key>k</key><integer> -7 </integer></dict>", dict({{"k", integer(-7)}})},
        {"hexadecimal and extreme integers",
         "<array><integer>0x10</integer><integer>-9223372036854775808</integer></array>",
         array({integer(16), integer(INT64_MIN)})},
        {"reals", "<array><real>1e3</real><real>-0.25</real><real>+2</real></array>",
         array({real(1000), real(-0.25), real(2)})},
        {"a repeated key keeps its last value", "<dict><key>a</key><true/><key>a</key><false/></dict>",
         dict({{"a", boolean(false)}})},
        {"dates before the reference date", "<date>1970-01-01T00:00:00Z</date>", date(-978307200)},
        {"byte-order mark and comments around the root",
         "\xEF\xBB\xBF<!-- a -->\n<plist><true/></plist>\n<!-- b -->", boolean(true)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readPropertyList(c.xml), c.expected) << c.name;
}

// A small writer of binary lists with one-byte offsets and references, for cases no ordinary
// writer produces.
std::string binaryList(const std::vector<std::string>& objects, std::uint8_t top = 0) {
    // The layout is an 8-byte header, the objects, one offset byte per object and a 32-byte
    // trailer. A single one-byte object therefore starts at 8, the table at 9, and the file is 42
    // bytes long.
    std::string out = "bplist00";
    std::vector<std::uint8_t> offsets;
    for (const auto& object : objects) {
        // Taken before the object is appended, so it is the object's start counted from the
        // beginning of the file, header included.
        offsets.push_back(static_cast<std::uint8_t>(out.size()));
        out += object;
    }
    const std::size_t table = out.size();
    for (auto offset : offsets)
        out += static_cast<char>(offset);
    // Bytes 6 and 7 give the width of offsets and references. The object count, the top object and
    // the table position are 8-byte big-endian numbers ending at bytes 15, 23 and 31. Just their
    // lowest byte is written, so each must stay below 256.
    std::string trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = static_cast<char>(objects.size());
    trailer[23] = static_cast<char>(top);
    trailer[31] = static_cast<char>(table);
    return out + trailer;
}

TEST(PropertyListReaderTest, BinaryObjectKinds) {
    struct Case {
        const char* name;
        std::string bytes;
        Value expected;
    };
    // The high half of an object's first byte is its kind and the low half a size. 0x12 means an
    // integer of 2^2 = 4 bytes and 0x14 one of 2^4 = 16. For strings and containers the low half
    // is a count, and F there says that an integer object with the real count follows, as in 5F 10
    // 03. Containers then list object numbers: d1 01 02 pairs key object 1 with value object 2.
    const std::vector<Case> cases = {
        {"16-byte integer that fits",
         binaryList({fromHex("14"
                             "00000000000000000000000000000005")}),
         integer(5)},
        {"16-byte negative integer",
         binaryList({fromHex("14"
                             "ffffffffffffffff"
                             "fffffffffffffffe")}),
         integer(-2)},
        {"four-byte integers are unsigned", binaryList({fromHex("12ffffffff")}), integer(4294967295)},
        {"single-precision real", binaryList({fromHex("223fc00000")}), real(1.5)},
        {"UTF-16 string with a surrogate pair", binaryList({fromHex("63d83dde000041")}), str("😀A")},
        {"long count in a following integer",
         binaryList({"\x5F\x10\x03"
                     "abc"}),
         str("abc")},
        {"a set reads as an array", binaryList({fromHex("c10101"), fromHex("09")}), array({boolean(true)})},
        {"one object referenced twice", binaryList({fromHex("a20101"), fromHex("08")}),
         array({boolean(false), boolean(false)})},
        {"dictionary", binaryList({fromHex("d10102"), "\x51k", fromHex("1003")}), dict({{"k", integer(3)}})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readPropertyList(c.bytes), c.expected) << c.name;
}

TEST(PropertyListReaderTest, AnythingUnreadableIsCorrupt) {
    // A reader that recurses without a limit could run out of stack here; the input has to end in
    // an ordinary error instead.
    std::string deep;
    for (int i = 0; i < 2000; ++i)
        deep += "<array>";
    std::string fixture = fromHex(kBinaryFixtureHex);
    std::string badOffset = binaryList({fromHex("09")});
    // The trailer takes the last 32 bytes, so size - 33 is the byte just before it, which is the
    // one entry of the offset table.
    badOffset[badOffset.size() - 33] = 0x7F;  // the only offset points into the trailer
    // Each array holds the previous one twice: tiny file, astronomically large tree.
    std::vector<std::string> doubling = {fromHex("09")};
    // Object i refers twice to object i - 1, so object 59 would expand to 2^59 leaves. The objects
    // take 1 + 59 * 3 = 178 bytes, which puts the table at 186, still within binaryList's one-byte
    // limit. Appending a char keeps the zero byte that i = 1 produces.
    for (int i = 1; i < 60; ++i)
        doubling.push_back(std::string("\xA2") + static_cast<char>(i - 1) + static_cast<char>(i - 1));

    // 9223372036854775808 is one more than the largest 64-bit integer. In the hand-made files,
    // a105 names object 5 where there is just object 0, and a100 names itself. The row with the
    // cut object area keeps the whole trailer, so its positions no longer fit the shortened file.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"plain text", "defaultDuration = 3600;"},
        {"unclosed element", "<plist><dict><key>a</key><true/></plist>"},
        {"mismatched close", "<plist><string>a</integer></plist>"},
        {"unknown element", "<plist><number>1</number></plist>"},
        {"key without value", "<dict><key>a</key></dict>"},
        {"value without key", "<dict><true/></dict>"},
        {"element inside a string", "<string>a<b/></string>"},
        {"unknown entity", "<string>&nbsp;</string>"},
        {"two roots", "<true/><false/>"},
        {"integer overflow", "<integer>9223372036854775808</integer>"},
        {"integer with text", "<integer>12abc</integer>"},
        {"empty integer", "<integer></integer>"},
        {"bad date", "<date>2024-13-01T00:00:00Z</date>"},
        {"date with offset", "<date>2024-01-01T00:00:00+01:00</date>"},
        {"bad base64", "<data>AA*=</data>"},
        {"content in true", "<true>yes</true>"},
        {"nesting too deep", deep},
        {"unknown binary version", "bplist01" + fixture.substr(8)},
        {"binary truncated", fixture.substr(0, fixture.size() - 1)},
        {"binary object area cut", fixture.substr(0, 100) + fixture.substr(fixture.size() - 40)},
        {"offset outside the objects", badOffset},
        {"reference out of range", binaryList({fromHex("a105")})},
        {"array that contains itself", binaryList({fromHex("a100")})},
        {"dictionary with a number as key", binaryList({fromHex("d10101"), fromHex("1001")})},
        {"count larger than the file", binaryList({fromHex("af13ffffffff00000000")})},
        {"non-ASCII byte in an ASCII string", binaryList({"\x51\xE9"})},
        {"lone surrogate", binaryList({fromHex("61d83d")})},
        {"null object", binaryList({fromHex("00")})},
        {"exponential sharing", binaryList(doubling, 59)},
    };
    for (const auto& [name, bytes] : cases) {
        // EXPECT_THROW would check the type alone; catching the error by hand lets the code and
        // the text be compared too.
        try {
            readPropertyList(bytes);
            // Records the failure without throwing, so the remaining rows still run.
            ADD_FAILURE() << name << ": read without error";
        } catch (const FoundationError& error) {
            // The same code is required for every row, so callers can treat all kinds of damage
            // alike.
            EXPECT_EQ(error.code(), FoundationError::Code::propertyListReadCorrupt) << name;
            EXPECT_EQ(error.description(),
                      "The data couldn’t be read because it isn’t in the correct format.");
        }
    }
}

}  // namespace
}  // namespace zavrino::platform
