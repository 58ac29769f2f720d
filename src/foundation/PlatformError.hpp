#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Error.hpp"

namespace zavrino::platform {

/// The platform's error domains that the stand-ins' errors carry.
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view kOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view kServiceManagementErrorDomain = "SMAppServiceErrorDomain";

/// An error as the platform's error objects carry it: a domain, an integer code, a localized description
/// for people, a description for logs and an optional underlying error, which may have its own. Callers
/// that record or classify an error (the background-service setup) read errors in this shape; a thrown
/// error of any type is brought into it by `presentAsPlatformError`. A plain value: copies share the
/// immutable underlying chain.
///
/// `description()` is the object's description: `Error Domain=<domain> Code=<code> "<localized>"`,
/// followed by ` UserInfo={NSUnderlyingError=<the underlying error's description>}` when there is one.
class PlatformError : public Error {
  public:
    /// Without a localized description the platform's generic one is used: "The operation couldn’t be
    /// completed. (<domain> error <code>.)".
    PlatformError(std::string domain, std::int64_t code,
                  std::optional<std::string> localizedDescription = std::nullopt,
                  std::optional<PlatformError> underlying = std::nullopt);

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const std::string& localizedDescription() const { return localizedDescription_; }
    /// The next error of the chain, or null.
    const PlatformError* underlying() const { return underlying_.get(); }

    /// Same domain, code and localized description, and equal underlying chains.
    friend bool operator==(const PlatformError& a, const PlatformError& b);

  private:
    std::string domain_;
    std::int64_t code_;
    std::string localizedDescription_;
    std::shared_ptr<const PlatformError> underlying_;
};

}  // namespace zavrino::platform
