#pragma once

#include <cstdint>
#include <optional>

namespace zavrino {

/// The daemon's reading of the machine's power state, taken before every lease apply and check.
struct PowerEnvironment {
    /// True on battery, false on mains power, none when the providing source cannot be told.
    std::optional<bool> onBattery;
    /// The internal battery's charge in whole percent; none without a usable reading.
    std::optional<std::int64_t> batteryPercent;
    /// The thermal state as its raw number: 0 nominal, 1 fair, 2 serious, 3 critical; any other number
    /// is a state the lease engine does not know.
    std::int64_t thermalState = 0;

    bool operator==(const PowerEnvironment&) const = default;
};

}  // namespace zavrino
