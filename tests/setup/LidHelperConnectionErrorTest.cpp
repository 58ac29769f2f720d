/*
 * Checks how connection failures to the background service are worded, numbered and recognised.
 * One test walks a table of the kinds and compares the texts, names and codes seen directly with
 * those seen through the platform error made from the same value. The other two feed classify:
 * first with synthetic error chains built by chainOf from domain and code pairs, then with plain
 * exceptions. Together they fix which failures become a LidHelperConnectionError and which yield
 * no value.
 */
#include "app/setup/LidHelperConnectionError.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ErrorChain.hpp"
#include "platform/PresentAsPlatformError.hpp"

namespace zavrino {
namespace {

using Kind = LidHelperConnectionError::Kind;

TEST(LidHelperConnectionErrorTest, CasesCarryTheirTextsAndCodes) {
    struct Case {
        Kind kind;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {Kind::unavailable, "unavailable", "The background service could not be reached."},
        {Kind::incompatible, "incompatible", "The background service needs to be reinstalled."},
        {Kind::timedOut, "timedOut", "The background service did not respond in time."},
        {Kind::signatureRejected, "signatureRejected", "The background service needs to be reinstalled."},
        {Kind::identityUnavailable, "identityUnavailable", "The background service needs to be reinstalled."},
        {Kind::invalidIdentity, "invalidIdentity",
         "The background service needs attention. Please try again."},
        {Kind::invalidInstallation, "invalidInstallation",
         "The background service needs attention. Please try again."},
    };
    // Expected codes follow the row order of the table, from 0 for unavailable to 6 for
    // invalidInstallation. Reordering the rows, or inserting one in the middle, changes the code
    // expected of those after it.
    std::int64_t code = 0;
    for (const auto& c : cases) {
        const LidHelperConnectionError error(c.kind);
        EXPECT_EQ(error.description(), c.text);
        EXPECT_EQ(LidHelperConnectionError::toString(c.kind), c.name);
        const platform::PlatformError presented = platform::presentAsPlatformError(error);
        EXPECT_EQ(presented.domain(), "Zavrino.LidHelperConnectionError");
        EXPECT_EQ(presented.code(), code++) << c.name;
        EXPECT_EQ(presented.localizedDescription(), c.text);
        EXPECT_EQ(presented.underlying(), nullptr);
    }
    // Texts repeat across kinds, for instance in incompatible and signatureRejected, so equality
    // and hashing have to tell errors apart by more than their description for seven entries to
    // remain.
    std::unordered_set<LidHelperConnectionError> distinct;
    for (const auto& c : cases)
        distinct.insert(LidHelperConnectionError(c.kind));
    EXPECT_EQ(distinct.size(), 7u);
}

TEST(LidHelperConnectionErrorTest, ClassifyRecognisesConnectionAndSigningFailures) {
    const ChainLink cocoa4102{"NSCocoaErrorDomain", 4102};
    const ChainLink noSuchCode{"NSOSStatusErrorDomain", -67065};
    const ChainLink interrupted{"NSCocoaErrorDomain", 4097};
    const ChainLink invalid{"NSCocoaErrorDomain", 4099};
    const ChainLink other{"SMAppServiceErrorDomain", 1};
    const ChainLink filler{"NSPOSIXErrorDomain", 5};

    // Depth counts from zero at the top: at(3, noSuchCode) gives four links, three fillers and
    // then the link under test.
    auto at = [&](std::size_t depth, ChainLink link) {
        std::vector<ChainLink> links(depth + 1, filler);
        links[depth] = std::move(link);
        return links;
    };

    struct Case {
        const char* what;
        std::vector<ChainLink> chain;
        std::optional<Kind> expected;
    };
    // Signing failures count anywhere in the first eight links, and the one nearest the top wins.
    // Codes 4097 and 4099 count only at the top, and yield to a signing failure below: {invalid,
    // filler, noSuchCode} gives identityUnavailable, not unavailable. Domain and signed code must
    // both match exactly, so 67065 without its minus sign gives no value.
    const Case cases[] = {
        {"requirement failure at the top", {cocoa4102}, Kind::signatureRejected},
        {"no such code at the top", {noSuchCode}, Kind::identityUnavailable},
        {"the third underlying error has no such code", at(3, noSuchCode), Kind::identityUnavailable},
        {"the eighth error of the chain is still examined", at(7, cocoa4102), Kind::signatureRejected},
        {"only the ninth level carries it", at(8, noSuchCode), std::nullopt},
        {"requirement failure above no such code", {cocoa4102, noSuchCode}, Kind::signatureRejected},
        {"no such code above requirement failure", {noSuchCode, cocoa4102}, Kind::identityUnavailable},
        {"interrupted at the top", {interrupted}, Kind::unavailable},
        {"invalidated at the top", {invalid}, Kind::unavailable},
        {"invalidated with a signing failure below",
         {invalid, filler, noSuchCode},
         Kind::identityUnavailable},
        {"invalidated only below the top", {other, invalid}, std::nullopt},
        {"interrupted only below the top", {filler, interrupted}, std::nullopt},
        {"the domain must match as a whole", {{"NSCocoaErrorDomainX", 4102}}, std::nullopt},
        {"the code must match exactly", {{"NSOSStatusErrorDomain", 67065}}, std::nullopt},
        {"service management error", {other}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto classified = LidHelperConnectionError::classify(chainOf(c.chain));
        // Must be an ASSERT: it leaves the test on a mismatch, so the dereference below never
        // meets an empty result.
        ASSERT_EQ(classified.has_value(), c.expected.has_value()) << c.what;
        if (c.expected) {
            EXPECT_EQ(classified->kind(), *c.expected) << c.what;
        }
    }
}

TEST(LidHelperConnectionErrorTest, ClassifyKeepsItsOwnErrorsAndIgnoresOthers) {
    // No chain in the previous test produces timedOut or invalidInstallation, so these show that
    // an error already of this type keeps its kind.
    for (Kind kind : {Kind::unavailable, Kind::timedOut, Kind::invalidInstallation}) {
        const auto classified = LidHelperConnectionError::classify(LidHelperConnectionError(kind));
        ASSERT_TRUE(classified.has_value());
        EXPECT_EQ(classified->kind(), kind);
    }
    EXPECT_FALSE(LidHelperConnectionError::classify(std::runtime_error("boom")).has_value());
}

}  // namespace
}  // namespace zavrino
