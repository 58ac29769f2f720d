#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/ThermalState.hpp"

namespace zavrino::platform {

/// The thermal state of this Linux system, derived from the kernel's thermal zones, since Linux has no
/// thermal-pressure service: for each zone "thermal_zone*" of the folder (normally /sys/class/thermal),
/// its "temp" against its trip points ("trip_point_<n>_type" and "trip_point_<n>_temp", millidegrees):
///
///   at or above a "critical" trip                  critical (3)
///   at or above a "hot" or a "passive" trip         serious (2)
///   otherwise                                      nominal (0)
///
/// The machine's state is its hottest zone's. Trips at or below 0 are switched off and count for nothing;
/// a zone whose temperature cannot be read (a sensor that is powered down) is left out. A machine without
/// zones reports nominal; one whose zones all fail to read reports `unreadable`. Read afresh on every call.
///
/// Thread-safe (no state of its own).
class LinuxThermalState final : public ThermalState {
  public:
    static constexpr const char* kThermalFolder = "/sys/class/thermal";

    explicit LinuxThermalState(std::filesystem::path folder = kThermalFolder);

    std::int64_t thermalState() const override;
    /// The kernel announces no change of these readings to a program: none.
    std::unique_ptr<NoticeSubscription> watchChanges(std::function<void()> onChange) override;

    /// One zone's state; none when its temperature cannot be read.
    static std::optional<std::int64_t> zoneState(const std::filesystem::path& zone);

  private:
    std::filesystem::path folder_;
};

}  // namespace zavrino::platform
