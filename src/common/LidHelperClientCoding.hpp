#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/PropertyValue.hpp"
#include "platform/xpc/XpcMessage.hpp"

namespace zavrino {

/// The application's side of `ZavrinoLidHelperProtocol`: the request each method sends and the reply
/// it expects, written and read exactly as the daemon's side (`dispatchLidHelperRequest`) reads and
/// writes them. A reply of another shape (values missing, extra or of the wrong kind, a user id out
/// of range) decodes to none. Pure; callable from any thread.
class LidHelperClientCoding {
  public:
    /// The health check's answer.
    struct HealthReply {
        std::int64_t protocolVersion = 0;
        std::uint32_t effectiveUserID = 0;
        std::string deployment;

        bool operator==(const HealthReply&) const = default;
    };
    /// The daemon's status, exactly as it sent it.
    struct PowerStatusReply {
        std::string activeID;
        std::string stoppedID;
        bool cleanupPending = false;
        std::string reason;

        bool operator==(const PowerStatusReply&) const = default;
    };

    /// `lease`: the lease's JSON bytes.
    static platform::XpcRequest applyLease(const std::string& lease);
    /// `session`: a session identifier's text, empty for none.
    static platform::XpcRequest stopLease(const std::string& session);
    static platform::XpcRequest powerStatus();
    static platform::XpcRequest checkStatus();

    /// The one text of an apply or stop reply (empty: success).
    static std::optional<std::string> textReply(const platform::PropertyArray& values);
    static std::optional<PowerStatusReply> powerStatusReply(const platform::PropertyArray& values);
    static std::optional<HealthReply> healthReply(const platform::PropertyArray& values);
};

}  // namespace zavrino
