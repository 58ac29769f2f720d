#pragma once

#include <exception>
#include <string_view>

#include "foundation/PlatformError.hpp"

namespace zavrino::platform {

/// The module name that prefixes the domains of the application's own errors.
inline constexpr std::string_view kApplicationModuleName = "Zavrino";

/// Any caught error as a platform error object, the way the platform bridges errors:
/// - a `PlatformError` (the stand-ins' errors with the platform's domains among them) as it is;
/// - one of the application's error enumerations (`EnumerationError`): domain "Zavrino." and the type
///   name, code the case's position, localized description the case's text;
/// - the foundation layer's file and property-list errors: "NSCocoaErrorDomain" with their codes; a
///   system error of the generic or system category: "NSPOSIXErrorDomain" with its errno;
/// - any other error: domain "Zavrino." and its type name (namespaces left out, nested types joined by
///   dots), code 1, its description as the localized description.
PlatformError presentAsPlatformError(const std::exception& error);
/// The same for an error held as an exception pointer (a non-null one); an error that is not a
/// `std::exception` becomes "Zavrino.Error" code 1.
PlatformError presentAsPlatformError(std::exception_ptr error);

}  // namespace zavrino::platform
