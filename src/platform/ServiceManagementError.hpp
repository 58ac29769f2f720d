#pragma once

#include <string>

#include "foundation/PlatformError.hpp"

namespace zavrino::platform {

/// An error of the service manager: a platform error of its domain "SMAppServiceErrorDomain" with its
/// numeric code. A code the service manager does not name is kept as it is.
class ServiceManagementError : public PlatformError {
  public:
    /// The codes the service manager names.
    enum Code : int {
        internalFailure = 2,
        invalidSignature = 3,
        authorizationFailure = 4,
        toolNotValid = 5,
        jobNotFound = 6,
        serviceUnavailable = 7,
        jobPlistNotFound = 8,
        jobMustBeEnabled = 9,
        invalidPlist = 10,
        launchDeniedByUser = 11,
        alreadyRegistered = 12,
    };

    explicit ServiceManagementError(int code);
    /// With what went wrong in this system's own terms as the description, in place of the code's.
    ServiceManagementError(int code, std::string description);
};

}  // namespace zavrino::platform
