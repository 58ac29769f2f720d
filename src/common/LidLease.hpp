#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Json.hpp"
#include "runtime/Date.hpp"
#include "runtime/Error.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

/// The lid-closed protection lease: the application asks the daemon to keep system sleep disabled
/// for one keep-awake session, under these end times and stop rules, and renews it while the session
/// lasts. Both programs build and read it; it travels as a JSON object.
///
/// JSON keys are the field names. "sessionID", "thermalProtection" and "stopOnBattery" are required;
/// an absent optional is left out (never written as null), and a null reads as absent. Unknown keys
/// are ignored. `absoluteDeadline` is written as seconds since 2001-01-01 00:00:00 UTC.
struct LidLease {
    /// Encoding refused: a deadline that JSON cannot carry (NaN or an infinity). Writing it as null
    /// would turn an invalid lease into one without that deadline.
    class EncodingError : public Error {
      public:
        EncodingError();
    };

    Uuid sessionID;
    /// When the session ends, in seconds of continuous time (since boot, sleep included).
    std::optional<double> continuousDeadline;
    /// When the session ends on the wall clock.
    std::optional<Date> absoluteDeadline;
    /// Battery level in whole percent at or below which the lease stops while on battery.
    std::optional<std::int64_t> lowBatteryThreshold;
    /// Stop on serious or critical thermal pressure.
    bool thermalProtection = false;
    /// Stop when the machine switches from mains power to battery.
    bool stopOnBattery = false;

    /// Threshold within 0...100, continuous deadline finite and positive, wall-clock deadline finite;
    /// checked in that order.
    bool isValid() const;

    /// Throws `EncodingError` for a non-finite deadline.
    json::Json toJson() const;
    std::string encode() const;
    /// Throws `json::DecodingError` with the platform decoder's texts.
    static LidLease fromJson(const json::Json& object);
    static LidLease decode(std::string_view text);

    /// All six fields equal; deadlines compare exactly.
    bool operator==(const LidLease&) const = default;
};

}  // namespace zavrino
