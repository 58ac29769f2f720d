#pragma once

#include <optional>
#include <string>

#include "foundation/Paths.hpp"
#include "platform/xpc/CodeRequirement.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/XpcMessage.hpp"
#include "runtime/Error.hpp"

namespace zavrino::platform {

/// Why an XPC call got no reply.
class XpcError : public Error {
  public:
    enum class Kind {
        /// No such service, or the service is not who the requirement says it must be.
        connectionInvalid,
        /// The service ended the connection without replying.
        connectionInterrupted,
        /// No reply within the call's time.
        timedOut,
    };
    explicit XpcError(Kind kind);
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

/// The calling end of a Mach service on the XPC stand-in. Every call opens its own connection, checks
/// the service's process against the requirement (when one is set) before sending anything, sends one
/// request and waits for one reply. Blocking; safe to use from any thread.
class XpcConnection {
  public:
    XpcConnection(Paths paths, std::string serviceName);

    /// Throws CodeSigningError when the text is no requirement.
    void setServiceCodeSigningRequirement(const std::string& requirement, CodeSigning verifier);

    /// Throws XpcError.
    PropertyArray call(const XpcRequest& request, double timeoutSeconds) const;

  private:
    Paths paths_;
    std::string serviceName_;
    std::optional<CodeRequirement> requirement_;
    std::optional<CodeSigning> verifier_;
};

}  // namespace zavrino::platform
