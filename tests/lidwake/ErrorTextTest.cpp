/*
 * Pins two ways of turning an error into text. The client's error gives its bare reason through
 * its own accessors and what(), while errorText takes an exception_ptr and yields a form naming
 * the type for the project's own errors, or the message of a standard exception.
 */
#include "app/lidwake/ErrorText.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/lidwake/LidPowerClientError.hpp"
#include "common/SleepSettingReadError.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {
namespace {

TEST(ErrorTextTest, TheClientsErrorIsDescribedByItsReasonAndLoggedWithItsType) {
    const LidPowerClientError error("externalOwner");
    EXPECT_EQ(error.reason(), "externalOwner");
    EXPECT_EQ(error.description(), "externalOwner");
    EXPECT_STREQ(error.what(), "externalOwner");

    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    // The last row throws an int, which has no what() to fall back on, so only the fixed text is
    // left for it.
    const Case cases[] = {
        {std::make_exception_ptr(error), "LidPowerClientError(reason: \"externalOwner\")"},
        {std::make_exception_ptr(LidPowerClientError("connectionTimedOut")),
         "LidPowerClientError(reason: \"connectionTimedOut\")"},
        {std::make_exception_ptr(SleepSettingReadError(SleepSettingReadError::Kind::propertyUnavailable)),
         "SleepSettingReadError.propertyUnavailable"},
        {std::make_exception_ptr(runtime::CancellationError()), "CancellationError()"},
        {std::make_exception_ptr(std::runtime_error("the process list is unreadable")),
         "the process list is unreadable"},
        {std::make_exception_ptr(42), "unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorText(c.error), c.text);
}

}  // namespace
}  // namespace zavrino
