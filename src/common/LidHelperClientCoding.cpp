/*
 * Translates between typed values and the daemon protocol's positional property arrays. Requests
 * pair a method name with its arguments. The reply readers check the count and then the kind of
 * each value before dereferencing it.
 */
#include "common/LidHelperClientCoding.hpp"

#include <limits>

#include "common/ZavrinoLidHelperProtocol.hpp"

namespace zavrino {

using platform::PropertyArray;
using platform::PropertyData;
using platform::PropertyValue;
using platform::XpcRequest;

XpcRequest LidHelperClientCoding::applyLease(const std::string& lease) {
    // The lease is sent as data rather than as a text value, byte for byte.
    return {ZavrinoLidHelperProtocol::kApplyLease, {PropertyValue(PropertyData(lease.begin(), lease.end()))}};
}

XpcRequest LidHelperClientCoding::stopLease(const std::string& session) {
    return {ZavrinoLidHelperProtocol::kStopLease, {PropertyValue(session)}};
}

XpcRequest LidHelperClientCoding::powerStatus() {
    return {ZavrinoLidHelperProtocol::kPowerStatus, {}};
}

XpcRequest LidHelperClientCoding::checkStatus() {
    return {ZavrinoLidHelperProtocol::kCheckStatus, {}};
}

std::optional<std::string> LidHelperClientCoding::textReply(const PropertyArray& values) {
    if (values.size() != 1 || !values[0].asString())
        return std::nullopt;
    return *values[0].asString();
}

std::optional<LidHelperClientCoding::PowerStatusReply> LidHelperClientCoding::powerStatusReply(
    const PropertyArray& values) {
    // Position alone tells the values apart: the first two are both text, so swapping them would
    // pass this test unnoticed.
    if (values.size() != 4 || !values[0].asString() || !values[1].asString() || !values[2].asBool() ||
        !values[3].asString())
        return std::nullopt;
    return PowerStatusReply{*values[0].asString(), *values[1].asString(), *values[2].asBool(),
                            *values[3].asString()};
}

std::optional<LidHelperClientCoding::HealthReply> LidHelperClientCoding::healthReply(
    const PropertyArray& values) {
    if (values.size() != 3 || !values[0].asInteger() || !values[1].asInteger() || !values[2].asString())
        return std::nullopt;
    const std::int64_t userID = *values[1].asInteger();
    // The range test has to come before the narrowing cast, which would turn 4294967296 into 0,
    // the id of root.
    if (userID < 0 || userID > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return HealthReply{*values[0].asInteger(), static_cast<std::uint32_t>(userID), *values[2].asString()};
}

}  // namespace zavrino
