#pragma once

#include <string_view>

namespace zavrino {

/// The daemon's reason codes: the text of a refused or failed lease or stop request, and the reason
/// it records when it ends a lease by itself. The application interprets them, so they are exact.
struct LidReasonCode {
    /// Reply only: the lease fails its validity check, or the request itself is malformed.
    static constexpr std::string_view invalidRequest = "invalidRequest";
    /// Reply only: a lease of another session is held (or a stop names no session or another one).
    static constexpr std::string_view busy = "busy";
    /// Reply and status: the held lease was not renewed in time.
    static constexpr std::string_view leaseExpired = "leaseExpired";
    /// Reply only: a renewal carries other deadlines than the held lease.
    static constexpr std::string_view deadlineChanged = "deadlineChanged";
    /// Reply and status: the continuous or wall-clock deadline has been reached.
    static constexpr std::string_view expired = "expired";
    /// Reply and status: serious or critical thermal pressure with thermal protection on.
    static constexpr std::string_view thermalPressure = "thermalPressure";
    /// Reply and status: a rule that is on needs a value of the power environment that is unknown;
    /// also every failure to read the system sleep setting.
    static constexpr std::string_view readingUnavailable = "readingUnavailable";
    /// Reply and status: on battery at or below the lease's threshold.
    static constexpr std::string_view lowBattery = "lowBattery";
    /// Reply and status: switched from mains power to battery with stop-on-battery on.
    static constexpr std::string_view battery = "battery";
    /// Reply only: system sleep is already disabled by somebody else.
    static constexpr std::string_view externalOwner = "externalOwner";
    /// Reply only: after disabling sleep the setting did not read back as disabled.
    static constexpr std::string_view verificationFailed = "verificationFailed";
    /// Reply only: after re-enabling sleep the setting did not read back as enabled.
    static constexpr std::string_view cleanupFailed = "cleanupFailed";
    /// Reply only: a restore was asked for again before its back-off time.
    static constexpr std::string_view cleanupDeferred = "cleanupDeferred";
    /// Status only: the sleep setting could not be read while a lease was held.
    static constexpr std::string_view sleepSettingUnavailable = "sleepSettingUnavailable";
    /// Status only: somebody else re-enabled sleep while a lease was held.
    static constexpr std::string_view settingChanged = "settingChanged";
};

}  // namespace zavrino
