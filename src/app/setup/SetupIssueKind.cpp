/*
 * Maps a caught error to the kind of setup issue it stands for. Connection errors are tried first
 * and the error's domain is consulted only after that, so a recognised connection error keeps its
 * more precise kind.
 */
#include "app/setup/SetupIssueKind.hpp"

#include "app/setup/LidHelperConnectionError.hpp"
#include "platform/PresentAsPlatformError.hpp"

namespace zavrino {

SetupIssueKind SetupIssueKindCases::fromError(const std::exception& error) {
    if (const auto classified = LidHelperConnectionError::classify(error)) {
        using Kind = LidHelperConnectionError::Kind;
        switch (classified->kind()) {
            case Kind::unavailable:
                return unavailable;
            case Kind::incompatible:
                return incompatible;
            case Kind::timedOut:
                return timedOut;
            case Kind::signatureRejected:
                return signatureRejected;
            case Kind::identityUnavailable:
                return identityUnavailable;
            // Both cases end in one kind, so the difference between them is lost from here on.
            case Kind::invalidIdentity:
            case Kind::invalidInstallation:
                return invalidInstallation;
        }
    }
    if (platform::presentAsPlatformError(error).domain() == platform::kServiceManagementErrorDomain)
        return registration;
    // The plain enumerator converts to the returned type through the implicit constructor of
    // `NamedCases`.
    return unknown;
}

}  // namespace zavrino
