/*
 * Pins down how PlatformError renders itself as text and when two errors compare equal. Errors
 * form a chain: each may own an underlying error, which appears in the description and takes part
 * in equality.
 */
#include "foundation/PlatformError.hpp"

#include <gtest/gtest.h>

namespace zavrino::platform {
namespace {

TEST(PlatformErrorTest, DescribesItselfLikeThePlatformsErrorObjects) {
    // With no message given, the localized text is built from domain and code, and description()
    // then quotes that fallback.
    const PlatformError plain("NSOSStatusErrorDomain", -67050);
    EXPECT_EQ(plain.localizedDescription(),
              "The operation couldn’t be completed. (NSOSStatusErrorDomain error -67050.)");
    EXPECT_EQ(plain.description(),
              "Error Domain=NSOSStatusErrorDomain Code=-67050 \"The operation couldn’t be completed. "
              "(NSOSStatusErrorDomain error -67050.)\"");
    EXPECT_EQ(plain.underlying(), nullptr);

    const PlatformError wrapped("SMAppServiceErrorDomain", 1, "Operation not permitted",
                                PlatformError("NSPOSIXErrorDomain", 1, "Not permitted"));
    EXPECT_EQ(wrapped.localizedDescription(), "Operation not permitted");
    EXPECT_EQ(wrapped.description(),
              "Error Domain=SMAppServiceErrorDomain Code=1 \"Operation not permitted\" "
              "UserInfo={NSUnderlyingError=Error Domain=NSPOSIXErrorDomain Code=1 \"Not permitted\"}");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(wrapped.underlying(), nullptr);
    EXPECT_EQ(wrapped.underlying()->domain(), "NSPOSIXErrorDomain");
    EXPECT_STREQ(wrapped.what(), wrapped.description().c_str());
}

TEST(PlatformErrorTest, EqualityFollowsTheWholeChain) {
    const PlatformError inner("B", 2);
    EXPECT_EQ(PlatformError("A", 1, "x", inner), PlatformError("A", 1, "x", inner));
    // Outer domain, code and message match here; the inner codes 2 and 3 alone make the errors
    // unequal.
    EXPECT_NE(PlatformError("A", 1, "x", inner), PlatformError("A", 1, "x", PlatformError("B", 3)));
    EXPECT_NE(PlatformError("A", 1, "x", inner), PlatformError("A", 1, "x"));
    EXPECT_NE(PlatformError("A", 1, "x"), PlatformError("A", 1, "y"));
    EXPECT_NE(PlatformError("A", 1), PlatformError("A", 2));
    // Copies share the chain and stay equal.
    const PlatformError copy = PlatformError("A", 1, "x", inner);
    // The copy holds its own outer error, so equality has to compare contents, not object
    // identity.
    EXPECT_EQ(PlatformError(copy), copy);
}

}  // namespace
}  // namespace zavrino::platform
