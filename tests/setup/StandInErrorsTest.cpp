/*
 * Checks that errors thrown by the simulated platform look like the real platform's to the setup
 * code. Each one is converted to a platform error to compare domain, code and nested status, then
 * thrown again and classified as a connection error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/setup/LidHelperConnectionError.hpp"
#include "platform/PresentAsPlatformError.hpp"
#include "platform/ServiceManagementError.hpp"
#include "platform/xpc/XpcConnection.hpp"

namespace zavrino {
namespace {

using platform::XpcError;
using Kind = LidHelperConnectionError::Kind;

/// The stand-ins' errors as the setup sees them: the platform's domains and codes, and what the
/// classification recognises in them.
TEST(StandInErrorsTest, CarryThePlatformsDomainsAndCodesAndClassifyAsTheSetupExpects) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string domain;
        std::int64_t code;
        // A signing status, when given, is expected one level down, as a nested error in the
        // OSStatus domain and not as the error's own code.
        std::optional<std::int64_t> underlyingStatus;
        // Empty means that the classification must decline the error, as it does for the service
        // manager's.
        std::optional<Kind> classified;
    };
    // The first two rows share domain and code 4099. Just the nested -67065 turns unavailable into
    // identityUnavailable, so losing the nested error would change what the user is told.
    const std::vector<Case> cases{
        {"nothing listening", std::make_exception_ptr(XpcError(XpcError::Kind::connectionInvalid)),
         "NSCocoaErrorDomain", 4099, std::nullopt, Kind::unavailable},
        {"no identity", std::make_exception_ptr(XpcError(XpcError::Kind::connectionInvalid, -67065)),
         "NSCocoaErrorDomain", 4099, -67065, Kind::identityUnavailable},
        {"requirement failed", std::make_exception_ptr(XpcError(XpcError::Kind::requirementFailed, -67050)),
         "NSCocoaErrorDomain", 4102, -67050, Kind::signatureRejected},
        {"interrupted", std::make_exception_ptr(XpcError(XpcError::Kind::connectionInterrupted)),
         "NSCocoaErrorDomain", 4097, std::nullopt, Kind::unavailable},
        {"service manager", std::make_exception_ptr(platform::ServiceManagementError(1)),
         "SMAppServiceErrorDomain", 1, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const platform::PlatformError seen = platform::presentAsPlatformError(c.error);
        EXPECT_EQ(seen.domain(), c.domain) << c.name;
        EXPECT_EQ(seen.code(), c.code) << c.name;
        if (c.underlyingStatus) {
            // An assertion, because the next two lines follow the pointer.
            ASSERT_NE(seen.underlying(), nullptr) << c.name;
            EXPECT_EQ(seen.underlying()->domain(), "NSOSStatusErrorDomain") << c.name;
            EXPECT_EQ(seen.underlying()->code(), *c.underlyingStatus) << c.name;
        } else {
            EXPECT_EQ(seen.underlying(), nullptr) << c.name;
        }
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            const auto classified = LidHelperConnectionError::classify(error);
            // The result is reduced to its kind, so that a declined error and an expected empty
            // value compare equal.
            EXPECT_EQ(classified ? std::optional(classified->kind()) : std::nullopt, c.classified) << c.name;
        }
    }
}

}  // namespace
}  // namespace zavrino
