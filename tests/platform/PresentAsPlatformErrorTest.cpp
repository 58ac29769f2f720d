/*
 * Turns errors of many kinds into the platform's form and compares domain, code and localized
 * text. Errors that already have that form must pass through unchanged; the others get a domain
 * and code derived from their type.
 */
#include "platform/PresentAsPlatformError.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "foundation/EnumerationError.hpp"
#include "foundation/FoundationError.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino::platform {
namespace {

class SampleOutcome : public EnumerationError {
  public:
    // The position is what becomes the code: position 4 is presented as code 4.
    explicit SampleOutcome(int position) : EnumerationError("SampleOutcome", position, "Sample text.") {}
};

// Nests an error in another type, to show that the domain keeps the outer name too.
struct Outer {
    class NestedError : public Error {
      public:
        NestedError() : Error("Nested went wrong.") {}
    };
};

TEST(PresentAsPlatformErrorTest, BridgesEveryKindOfError) {
    struct Case {
        std::exception_ptr error;
        std::string domain;
        std::int64_t code;
        std::string localized;
    };
    // Types without a code of their own get 1. Their domain is "Zavrino." and the type's name
    // without its namespaces, so std::runtime_error becomes "Zavrino.runtime_error". The thrown 42
    // is no exception class and has neither name nor text to offer, so it gets the general domain
    // and sentence.
    const Case cases[] = {
        {std::make_exception_ptr(PlatformError("SMAppServiceErrorDomain", 1, "Refused")),
         "SMAppServiceErrorDomain", 1, "Refused"},
        {std::make_exception_ptr(SampleOutcome(0)), "Zavrino.SampleOutcome", 0, "Sample text."},
        {std::make_exception_ptr(SampleOutcome(4)), "Zavrino.SampleOutcome", 4, "Sample text."},
        {std::make_exception_ptr(FoundationError(FoundationError::Code::propertyListReadCorrupt)),
         "NSCocoaErrorDomain", 3840, "The data couldn’t be read because it isn’t in the correct format."},
        {std::make_exception_ptr(std::system_error(ENOMEM, std::generic_category())), "NSPOSIXErrorDomain",
         ENOMEM, std::generic_category().message(ENOMEM)},
        {std::make_exception_ptr(runtime::CancellationError()), "Zavrino.CancellationError", 1,
         "CancellationError()"},
        {std::make_exception_ptr(Outer::NestedError()), "Zavrino.Outer.NestedError", 1, "Nested went wrong."},
        {std::make_exception_ptr(std::runtime_error("boom")), "Zavrino.runtime_error", 1, "boom"},
        {std::make_exception_ptr(42), "Zavrino.Error", 1,
         "The operation couldn’t be completed. (Zavrino.Error error 1.)"},
    };
    for (const auto& c : cases) {
        const PlatformError presented = presentAsPlatformError(c.error);
        EXPECT_EQ(presented.domain(), c.domain);
        EXPECT_EQ(presented.code(), c.code) << c.domain;
        EXPECT_EQ(presented.localizedDescription(), c.localized) << c.domain;
    }
}

TEST(PresentAsPlatformErrorTest, KeepsThePlatformErrorsChain) {
    // Here the error itself is passed, not an exception_ptr, and it carries a second error as its
    // cause.
    const PlatformError error("NSCocoaErrorDomain", 4099, "Invalid",
                              PlatformError("NSOSStatusErrorDomain", -67065));
    EXPECT_EQ(presentAsPlatformError(error), error);
}

}  // namespace
}  // namespace zavrino::platform
