/*
 * Checks the base64 encoder and decoder against one table in both directions, then lists near-miss
 * inputs for which decoding must give nothing at all instead of a best guess.
 */
#include "foundation/Base64.hpp"

#include <gtest/gtest.h>

namespace zavrino::platform {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(Base64Test, EncodesAndDecodesTheStandardAlphabetWithPadding) {
    struct Case {
        std::vector<std::uint8_t> plain;
        const char* encoded;
    };
    const Case cases[] = {
        {bytes(""), ""},
        {bytes("f"), "Zg=="},
        {bytes("fo"), "Zm8="},
        {bytes("foo"), "Zm9v"},
        {bytes("foob"), "Zm9vYg=="},
        {bytes("fooba"), "Zm9vYmE="},
        {bytes("foobar"), "Zm9vYmFy"},
        {{0xFF, 0xFE}, "//4="},
        {{0x00, 0x00, 0x00}, "AAAA"},
        {{0xFB, 0xEF, 0xBE}, "++++"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded), c.plain);
    }
}

TEST(Base64Test, RefusesAnythingButTheCanonicalForm) {
    // "Zh==" carries the same first eight bits as "Zg==", but h is 33, binary 100001, so its
    // unused low bits are not zero; accepting it would give one byte two spellings.
    for (const char* text : {"Zg=", "Zg", "Zh==", "Zm9=", "Zm9v\n", " Zm9v",
                             "Z===", "====", "=Zg=", "Zg==Zg==", "Zm9-", "Zm9_"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64Decode(text), std::nullopt);
    }
}

}  // namespace
}  // namespace zavrino::platform
