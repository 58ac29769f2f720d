#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/PropertyValue.hpp"

namespace zavrino::platform {

/// One call over the XPC stand-in: a method (its selector, e.g. "applyLease:reply:") and its arguments.
/// The reply is the list of values the reply block receives.
struct XpcRequest {
    std::string method;
    PropertyArray arguments;
    /// The request was larger than a frame may be: its method and arguments are unknown, and the service
    /// gets it only to refuse it with a reply.
    bool oversized = false;
    /// The user of the process that sent it, as the kernel names it on the request's messages; set by the
    /// listening end, never sent.
    std::optional<std::uint32_t> senderUserID = std::nullopt;

    bool operator==(const XpcRequest&) const = default;
};

std::string encodeXpcRequest(const XpcRequest& request);
std::optional<XpcRequest> decodeXpcRequest(std::string_view payload);
std::string encodeXpcReply(const PropertyArray& values);
std::optional<PropertyArray> decodeXpcReply(std::string_view payload);

}  // namespace zavrino::platform
