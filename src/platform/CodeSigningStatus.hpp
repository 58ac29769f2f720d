#pragma once

#include <cstdint>

namespace zavrino::platform {

/// The platform's documented code-signing statuses (its "OSStatus" values in "NSOSStatusErrorDomain")
/// that the static checks and the XPC stand-in report.
struct CodeSigningStatus {
    static constexpr std::int32_t success = 0;
    static constexpr std::int32_t invalidFlags = -67070;
    static constexpr std::int32_t staticCodeNotFound = -67068;
    /// The code's identity (its executable) could not be established.
    static constexpr std::int32_t noSuchCode = -67065;
    static constexpr std::int32_t unsigned_ = -67062;
    static constexpr std::int32_t signatureFailed = -67061;
    static constexpr std::int32_t signatureNotVerifiable = -67060;
    static constexpr std::int32_t requirementInvalid = -67052;
    static constexpr std::int32_t requirementFailed = -67050;
    static constexpr std::int32_t badBundleFormat = -67028;
};

}  // namespace zavrino::platform
