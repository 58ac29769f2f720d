/*
 * Gives each connection error kind its user text and case name, and maps foreign errors onto these
 * kinds. Classification converts the error to a platform error, searches its chain for
 * code-signing failures and only then checks the outermost error for a broken connection.
 */
#include "app/setup/LidHelperConnectionError.hpp"

#include <string>

#include "foundation/Localized.hpp"
#include "platform/PresentAsPlatformError.hpp"

namespace zavrino {

namespace {

/// How many errors of a chain the classification looks at, the error itself included.
constexpr int kExaminedErrors = 8;

/// The connection's code-signing requirement was not satisfied.
constexpr std::int64_t kCodeSigningRequirementFailed = 4102;
/// The code signing could not find the code it was asked about.
constexpr std::int64_t kCodeSigningNoSuchCode = -67065;
constexpr std::int64_t kConnectionInterrupted = 4097;
constexpr std::int64_t kConnectionInvalid = 4099;

// Several kinds share one text, so the text cannot tell them apart; `kind` or the case name can.
std::string text(LidHelperConnectionError::Kind kind) {
    using Kind = LidHelperConnectionError::Kind;
    switch (kind) {
        case Kind::unavailable:
            return localized("The background service could not be reached.");
        case Kind::incompatible:
        case Kind::signatureRejected:
        case Kind::identityUnavailable:
            return localized("The background service needs to be reinstalled.");
        case Kind::timedOut:
            return localized("The background service did not respond in time.");
        case Kind::invalidIdentity:
        case Kind::invalidInstallation:
            return localized("The background service needs attention. Please try again.");
    }
    // Reached only by a value outside the enumeration. The switch has no default, which lets
    // compilers warn when a new kind is not handled.
    return localized("The background service needs attention. Please try again.");
}

}  // namespace

LidHelperConnectionError::LidHelperConnectionError(Kind kind)
    : EnumerationError(std::string(kTypeName), static_cast<int>(kind), text(kind)), kind_(kind) {}

std::string_view LidHelperConnectionError::toString(Kind kind) {
    switch (kind) {
        case Kind::unavailable:
            return "unavailable";
        case Kind::incompatible:
            return "incompatible";
        case Kind::timedOut:
            return "timedOut";
        case Kind::signatureRejected:
            return "signatureRejected";
        case Kind::identityUnavailable:
            return "identityUnavailable";
        case Kind::invalidIdentity:
            return "invalidIdentity";
        case Kind::invalidInstallation:
            return "invalidInstallation";
    }
    return "unavailable";
}

std::optional<LidHelperConnectionError> LidHelperConnectionError::classify(const std::exception& error) {
    // An error already of this type keeps its kind and skips the conversion and the search.
    if (const auto* own = dynamic_cast<const LidHelperConnectionError*>(&error))
        return *own;
    // A named local, because the walk below starts with a pointer to it.
    const platform::PlatformError top = platform::presentAsPlatformError(error);
    const platform::PlatformError* examined = &top;
    // The walk ends after eight errors or at the end of the chain. Both tests run on each error
    // before moving inward, so the outermost match decides.
    for (int count = 0; examined && count < kExaminedErrors; ++count, examined = examined->underlying()) {
        if (examined->domain() == platform::kCocoaErrorDomain &&
            examined->code() == kCodeSigningRequirementFailed)
            return LidHelperConnectionError(Kind::signatureRejected);
        if (examined->domain() == platform::kOSStatusErrorDomain &&
            examined->code() == kCodeSigningNoSuchCode)
            return LidHelperConnectionError(Kind::identityUnavailable);
    }
    // Checked after the walk so that a more specific cause wins: 4097 wrapping a 4102 gives
    // `signatureRejected`, while 4097 alone gives `unavailable`. A 4097 found only deeper in the
    // chain is not recognised.
    if (top.domain() == platform::kCocoaErrorDomain &&
        (top.code() == kConnectionInterrupted || top.code() == kConnectionInvalid))
        return LidHelperConnectionError(Kind::unavailable);
    return std::nullopt;
}

}  // namespace zavrino
