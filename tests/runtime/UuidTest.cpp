/*
 * Checks that Uuid accepts the hyphenated form in either case and writes it in upper case, and
 * that random identifiers differ and carry the version 4 bits.
 */
#include "runtime/Uuid.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zavrino {
namespace {

TEST(UuidTest, ParsesEitherCaseAndWritesUpperCase) {
    struct Case {
        const char* text;
        // Empty when the text must be refused.
        std::optional<std::string> canonical;
    };
    // The last four refused texts are 36 characters long like a valid one, so checking the length
    // alone would let them through. The plus sign matters because many number parsers accept one.
    const Case cases[] = {
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {"e621E1f8-C36c-495A-93fC-0c247A3e6E5f", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        {"", std::nullopt},
        {"E621E1F8C36C495A93FC0C247A3E6E5F", std::nullopt},
        {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", std::nullopt},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", std::nullopt},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F0", std::nullopt},
        {"E621E1F8C-36C-495A-93FC-0C247A3E6E5F", std::nullopt},
        {"G621E1F8-C36C-495A-93FC-0C247A3E6E5F", std::nullopt},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5 ", std::nullopt},
        {"E621E1F8-+36C-495A-93FC-0C247A3E6E5F", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = Uuid::parse(c.text);
        // An assertion that ends the test, so that an empty canonical value is not read below.
        ASSERT_EQ(id.has_value(), c.canonical.has_value());
        if (id) {
            EXPECT_EQ(id->toString(), *c.canonical);
            EXPECT_EQ(Uuid::parse(id->toString()), id);
        }
    }
}

TEST(UuidTest, RandomIdentifiersAreVersionFourAndDiffer) {
    Uuid first = Uuid::random();
    Uuid second = Uuid::random();
    EXPECT_NE(first, second);
    for (const Uuid& id : {first, second}) {
        // The upper half of byte 6 holds the version, and the top two bits of byte 8 hold the
        // variant, binary 10. In the text, byte 6 comes after twelve digits and two hyphens, hence
        // index 14.
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] >> 6, 2);
        EXPECT_EQ(id.toString()[14], '4');
    }
}

}  // namespace
}  // namespace zavrino
