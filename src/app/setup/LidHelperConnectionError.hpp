#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "foundation/EnumerationError.hpp"

namespace zavrino {

/// The typed errors of the background-service layer: the daemon could not be reached, answered for
/// another build, did not answer in time, or failed a signature, identity or installation check. Each
/// case's description is its user text, a localization key. Seen as a platform error it has the domain
/// "Zavrino.LidHelperConnectionError" and the case's position (0 to 6) as code.
class LidHelperConnectionError : public platform::EnumerationError {
  public:
    /// In declaration order; the order gives the codes.
    enum class Kind {
        /// The daemon could not be reached, the connection broke, or a local precondition failed.
        unavailable,
        /// The daemon answered with another protocol version or deployment stamp.
        incompatible,
        /// No answer within the time limit.
        timedOut,
        /// The daemon's code signature did not satisfy the requirement.
        signatureRejected,
        /// The signing identity of the code could not be established.
        identityUnavailable,
        /// The daemon does not run as root.
        invalidIdentity,
        /// The daemon's files are missing from the application bundle.
        invalidInstallation,
    };

    static constexpr std::string_view kTypeName = "LidHelperConnectionError";

    explicit LidHelperConnectionError(Kind kind);

    Kind kind() const { return kind_; }
    /// The case name, as log lines show it.
    static std::string_view toString(Kind kind);

    /// Recognises connection and code-signing failures inside any error: the error itself when it is one
    /// of these; `signatureRejected` for "NSCocoaErrorDomain" 4102 and `identityUnavailable` for
    /// "NSOSStatusErrorDomain" -67065 anywhere in the first eight errors of its chain (the error and its
    /// underlying errors, the first match deciding); `unavailable` for "NSCocoaErrorDomain" 4097 or 4099
    /// on the error itself only. None when nothing is recognised: the caller keeps the error as it is.
    static std::optional<LidHelperConnectionError> classify(const std::exception& error);

    friend bool operator==(const LidHelperConnectionError& a, const LidHelperConnectionError& b) {
        return a.kind_ == b.kind_;
    }

  private:
    Kind kind_;
};

}  // namespace zavrino

template <>
struct std::hash<zavrino::LidHelperConnectionError> {
    std::size_t operator()(const zavrino::LidHelperConnectionError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.kind()));
    }
};
