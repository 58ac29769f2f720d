#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/xpc/XpcMessage.hpp"
#include "platform/xpc/XpcReplyHandle.hpp"

namespace zavrino {

/// The daemon's one Mach service.
inline constexpr char kLidHelperMachServiceName[] = "com.quillmarsh.zavrino.lid-helper";

/// The interface between the application and the daemon, the same in both programs. Each reply is
/// called exactly once, from any thread. `caller` is the user whose process sent the request, as the
/// kernel names it: what a call may do or see depends on whose it is.
class ZavrinoLidHelperProtocol {
  public:
    using TextReply = std::function<void(const std::string& reason)>;
    using PowerStatusReply =
        std::function<void(const std::string& activeSession, const std::string& stoppedSession,
                           bool cleanupPending, const std::string& lastStopReason)>;
    using CheckStatusReply = std::function<void(std::int64_t protocolVersion, std::uint32_t effectiveUserID,
                                                const std::string& deployment)>;

    static constexpr char kApplyLease[] = "applyLease:reply:";
    static constexpr char kStopLease[] = "stopLease:reply:";
    static constexpr char kPowerStatus[] = "powerStatusWithReply:";
    static constexpr char kCheckStatus[] = "checkStatusWithReply:";

    virtual ~ZavrinoLidHelperProtocol() = default;

    /// `lease`: one lease as JSON bytes. Replies empty on success, else a reason text.
    virtual void applyLease(std::uint32_t caller, std::string lease, TextReply reply) = 0;
    /// `session`: a session identifier, empty for none. Replies empty on success, else a reason text.
    virtual void stopLease(std::uint32_t caller, std::string session, TextReply reply) = 0;
    virtual void powerStatus(std::uint32_t caller, PowerStatusReply reply) = 0;
    /// The health check.
    virtual void checkStatus(CheckStatusReply reply) = 0;
};

/// The exported side: calls the method a request names on `object`, its reply going back through
/// `reply`. A request that names no method of the interface, carries arguments of the wrong kinds, or
/// (but for the health check) has no known sender, is dropped unanswered (the caller sees the connection
/// end). An oversized request is answered
/// "invalidRequest" without reaching `object`.
void dispatchLidHelperRequest(ZavrinoLidHelperProtocol& object, const platform::XpcRequest& request,
                              platform::XpcReplyHandle reply);

}  // namespace zavrino
