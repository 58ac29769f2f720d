#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Paths.hpp"
#include "foundation/PlatformError.hpp"
#include "platform/xpc/CodeRequirement.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/RootServiceCheck.hpp"
#include "platform/xpc/XpcMessage.hpp"
#include "runtime/Error.hpp"

namespace zavrino::platform {

/// Why an XPC call got no reply, as the platform's connection reports it: a platform error of
/// "NSCocoaErrorDomain" with the connection's code, and for some the code-signing status beneath it (its
/// underlying error, of "NSOSStatusErrorDomain").
class XpcError : public PlatformError {
  public:
    /// The platform's connection codes.
    static constexpr int kInterruptedCode = 4097;
    static constexpr int kInvalidCode = 4099;
    static constexpr int kRequirementFailedCode = 4102;

    enum class Kind {
        /// Nothing listens on the service (4099), or the service's executable cannot be identified
        /// (4099 over the status `CodeSigningStatus::noSuchCode`).
        connectionInvalid,
        /// The service ended the connection without replying, or its reply could not be read (4097).
        connectionInterrupted,
        /// The service does not satisfy the connection's code-signing requirement (4102 over the
        /// check's status).
        requirementFailed,
        /// No reply within the call's time (4097: the platform knows no time-out of its own).
        timedOut,
    };
    explicit XpcError(Kind kind, std::optional<std::int32_t> underlyingStatus = std::nullopt);
    Kind kind() const { return kind_; }
    /// The code-signing status beneath the error.
    const std::optional<std::int32_t>& underlyingStatus() const { return underlyingStatus_; }

  private:
    Kind kind_;
    std::optional<std::int32_t> underlyingStatus_;
};

/// The calling end of a Mach service on the XPC stand-in. Every call opens its own connection, checks
/// the service against the requirement (when one is set) before sending anything, sends one request and
/// waits for one reply. Blocking; safe to use from any thread; copies are independent.
class XpcConnection {
  public:
    /// The service `serviceName` of the machine under `paths`.
    XpcConnection(const Paths& paths, std::string_view serviceName);
    /// The service that listens on the socket at `socket`.
    explicit XpcConnection(std::filesystem::path socket);

    /// The service's process must run a program that satisfies `requirement` (read through
    /// /proc/<pid>/exe). Throws CodeSigningError when the text is no requirement.
    void setServiceCodeSigningRequirement(const std::string& requirement, CodeSigning verifier);
    /// The service must be one that root runs from a program that satisfies `requirement`, as
    /// RootServiceCheck tells; for a service whose process is closed to the caller. Throws
    /// CodeSigningError when the text is no requirement.
    void setRootServiceRequirement(const std::string& requirement, CodeSigning verifier,
                                   ServiceProgramLocator program);

    /// Ends within `timeoutSeconds`, also while the service takes no connections and its queue of them is
    /// full: the call waits for its turn until then. Throws XpcError.
    PropertyArray call(const XpcRequest& request, double timeoutSeconds) const;

  private:
    std::filesystem::path socket_;
    std::optional<CodeRequirement> requirement_;
    std::optional<CodeSigning> verifier_;
    std::optional<RootServiceCheck> rootService_;
};

}  // namespace zavrino::platform
