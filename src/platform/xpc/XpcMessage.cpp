/*
 * Turns requests and replies into payloads and back by way of a property dictionary. Each encoder
 * and its decoder must agree on the keys: "method" and "arguments" for a request, "reply" for a
 * reply. A payload that does not decode, lacks a key or holds the wrong kind of value under it
 * gives none, not a partial result.
 */
#include "platform/xpc/XpcMessage.hpp"

#include "foundation/UserDefaultsCoding.hpp"

namespace zavrino::platform {

// Messages use the user-defaults file coding, which keeps every property-list kind (data, dates,
// integers apart from doubles) through JSON.

std::string encodeXpcRequest(const XpcRequest& request) {
    return userdefaults::encodeDomain(
        PropertyDictionary{{"method", request.method}, {"arguments", request.arguments}});
}

std::optional<XpcRequest> decodeXpcRequest(std::string_view payload) {
    auto dictionary = userdefaults::decodeDomain(payload);
    if (!dictionary)
        return std::nullopt;
    auto method = dictionary->find("method");
    auto arguments = dictionary->find("arguments");
    if (method == dictionary->end() || arguments == dictionary->end() || !method->second.asString() ||
        !arguments->second.asArray()) {
        return std::nullopt;
    }
    // The oversized flag and the sender's user ID are not in the payload, so they keep their
    // defaults here.
    return XpcRequest{*method->second.asString(), *arguments->second.asArray()};
}

std::string encodeXpcReply(const PropertyArray& values) {
    return userdefaults::encodeDomain(PropertyDictionary{{"reply", values}});
}

std::optional<PropertyArray> decodeXpcReply(std::string_view payload) {
    auto dictionary = userdefaults::decodeDomain(payload);
    if (!dictionary)
        return std::nullopt;
    auto reply = dictionary->find("reply");
    if (reply == dictionary->end() || !reply->second.asArray())
        return std::nullopt;
    return *reply->second.asArray();
}

}  // namespace zavrino::platform
