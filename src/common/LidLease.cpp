/*
 * Writes a lease as compact JSON and reads it back, with one set of key constants for both
 * directions. Decoding does not call isValid: a threshold of 150 is read without complaint, so
 * whoever receives a lease has to make that check separately.
 */
#include "common/LidLease.hpp"

#include <cmath>

namespace zavrino {

namespace {

constexpr std::string_view kSessionID = "sessionID";
constexpr std::string_view kContinuousDeadline = "continuousDeadline";
constexpr std::string_view kAbsoluteDeadline = "absoluteDeadline";
constexpr std::string_view kLowBatteryThreshold = "lowBatteryThreshold";
constexpr std::string_view kThermalProtection = "thermalProtection";
constexpr std::string_view kStopOnBattery = "stopOnBattery";

// Throwing here ends toJson at once, so no partly filled object reaches the caller.
double finiteOrRefuse(double value) {
    if (!std::isfinite(value))
        throw LidLease::EncodingError();
    return value;
}

}  // namespace

LidLease::EncodingError::EncodingError()
    : Error("The data couldn\u2019t be written because it isn\u2019t in the correct format.") {}

bool LidLease::isValid() const {
    // Both ends are allowed: 0 and 100 pass, -1 and 101 do not.
    if (lowBatteryThreshold && (*lowBatteryThreshold < 0 || *lowBatteryThreshold > 100))
        return false;
    // Zero is refused along with negative values, NaN and the infinities.
    if (continuousDeadline && !(std::isfinite(*continuousDeadline) && *continuousDeadline > 0))
        return false;
    // No sign test here: a wall-clock deadline in the past, even before 1970, still counts as
    // valid.
    if (absoluteDeadline && !std::isfinite(absoluteDeadline->unixSeconds()))
        return false;
    return true;
}

json::Json LidLease::toJson() const {
    json::Json object = json::Json::object();
    object[kSessionID] = sessionID.toString();
    if (continuousDeadline)
        object[kContinuousDeadline] = finiteOrRefuse(*continuousDeadline);
    // The JSON number counts from 2001, not from the Unix epoch: a deadline at Unix time 978307260
    // is written as 60.
    if (absoluteDeadline)
        object[kAbsoluteDeadline] = finiteOrRefuse(absoluteDeadline->referenceSeconds());
    if (lowBatteryThreshold)
        object[kLowBatteryThreshold] = *lowBatteryThreshold;
    object[kThermalProtection] = thermalProtection;
    object[kStopOnBattery] = stopOnBattery;
    return object;
}

std::string LidLease::encode() const {
    return json::compact(toJson());
}

LidLease LidLease::fromJson(const json::Json& object) {
    LidLease lease;
    lease.sessionID = json::requireUuid(object, kSessionID);
    lease.continuousDeadline = json::optionalDouble(object, kContinuousDeadline);
    lease.absoluteDeadline = json::optionalDate(object, kAbsoluteDeadline);
    lease.lowBatteryThreshold = json::optionalInt(object, kLowBatteryThreshold);
    lease.thermalProtection = json::requireBool(object, kThermalProtection);
    lease.stopOnBattery = json::requireBool(object, kStopOnBattery);
    return lease;
}

LidLease LidLease::decode(std::string_view text) {
    return fromJson(json::parseObject(text));
}

}  // namespace zavrino
