/*
 * Builds errors of the service manager's domain from a numeric code. One constructor looks up a
 * fixed English text for the code, the other takes the caller's text; both hand domain, code and
 * description to PlatformError, which is all such an error carries.
 */
#include "platform/ServiceManagementError.hpp"

#include <string>
#include <utility>

namespace zavrino::platform {

namespace {

// Takes a plain int, not the enumeration, since codes outside it are allowed. Each named code
// returns directly, and the rest reach the default.
std::string describe(int code) {
    switch (code) {
        case ServiceManagementError::internalFailure:
            return "An internal failure has occurred.";
        case ServiceManagementError::invalidSignature:
            return "The app's code signature doesn't meet the requirements to perform the operation.";
        case ServiceManagementError::authorizationFailure:
            return "The authorization requested failed.";
        case ServiceManagementError::toolNotValid:
            return "The specified path doesn't exist or the helper tool at the specified path isn't valid.";
        case ServiceManagementError::jobNotFound:
            return "The system can't find the specified job.";
        case ServiceManagementError::serviceUnavailable:
            return "The service necessary to perform this operation is unavailable or is no longer accepting "
                   "requests.";
        case ServiceManagementError::jobPlistNotFound:
            return "The system can't find the specified property list.";
        case ServiceManagementError::jobMustBeEnabled:
            return "The job must be enabled.";
        case ServiceManagementError::invalidPlist:
            return "The app's property list is invalid.";
        case ServiceManagementError::launchDeniedByUser:
            return "The user denied the app's launch request.";
        case ServiceManagementError::alreadyRegistered:
            return "The application is already registered.";
        default:
            // The number goes into the text so that an unnamed code can still be told apart: 1
            // ends in "(SMAppServiceErrorDomain error 1.)".
            return "The operation couldn\u2019t be completed. (SMAppServiceErrorDomain error " +
                   std::to_string(code) + ".)";
    }
}

}  // namespace

ServiceManagementError::ServiceManagementError(int code)
    : PlatformError(std::string(kServiceManagementErrorDomain), code, describe(code)) {}

// The code is not checked against the description, so callers must pass a pair that belongs
// together.
ServiceManagementError::ServiceManagementError(int code, std::string description)
    : PlatformError(std::string(kServiceManagementErrorDomain), code, std::move(description)) {}

}  // namespace zavrino::platform
