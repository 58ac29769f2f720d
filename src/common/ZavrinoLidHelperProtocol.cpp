/*
 * Turns one incoming request into at most one call on the daemon's object, choosing the method by
 * name and checking the arguments before it touches them. The callbacks it passes on hold their
 * own copy of the reply handle, so the object may answer after this function has returned. A
 * request that fails its checks returns with nothing sent from here.
 */
#include "common/ZavrinoLidHelperProtocol.hpp"

#include "common/LidReasonCode.hpp"

namespace zavrino {

using platform::PropertyArray;
using platform::PropertyValue;

void dispatchLidHelperRequest(ZavrinoLidHelperProtocol& object, const platform::XpcRequest& request,
                              platform::XpcReplyHandle reply) {
    const auto& arguments = request.arguments;
    auto textReply = [reply](const std::string& text) { reply.send(PropertyArray{PropertyValue(text)}); };
    // Only a lease body or a session text can make a request that large, and either is refused.
    if (request.oversized) {
        textReply(std::string(LidReasonCode::invalidRequest));
        return;
    }
    const std::optional<std::uint32_t>& caller = request.senderUserID;
    if (request.method == ZavrinoLidHelperProtocol::kApplyLease) {
        // The size test has to come first, as it guards arguments[0]; the dereferences of the data
        // and of the caller below rely on this line.
        if (arguments.size() != 1 || !arguments[0].asData() || !caller)
            return;
        const auto& data = *arguments[0].asData();
        // The bytes are copied as they are, with no look at whether they form valid JSON.
        object.applyLease(*caller, std::string(data.begin(), data.end()), textReply);
    } else if (request.method == ZavrinoLidHelperProtocol::kStopLease) {
        if (arguments.size() != 1 || !arguments[0].asString() || !caller)
            return;
        object.stopLease(*caller, *arguments[0].asString(), textReply);
    } else if (request.method == ZavrinoLidHelperProtocol::kPowerStatus) {
        if (!arguments.empty() || !caller)
            return;
        object.powerStatus(*caller, [reply](const std::string& active, const std::string& stopped,
                                            bool pending, const std::string& reason) {
            reply.send(PropertyArray{PropertyValue(active), PropertyValue(stopped), PropertyValue(pending),
                                     PropertyValue(reason)});
        });
    } else if (request.method == ZavrinoLidHelperProtocol::kCheckStatus) {
        if (!arguments.empty())
            return;
        object.checkStatus([reply](std::int64_t version, std::uint32_t uid, const std::string& deployment) {
            // Widening the unsigned 32-bit id to 64 bits keeps large ids positive: 4294967294
            // stays 4294967294.
            reply.send(PropertyArray{PropertyValue(version), PropertyValue(static_cast<std::int64_t>(uid)),
                                     PropertyValue(deployment)});
        });
    }
}

}  // namespace zavrino
