#pragma once

#include <cstdint>
#include <optional>

#include "app/engine/PowerSource.hpp"
#include "platform/PowerSources.hpp"

namespace zavrino {

/// The power facts the automatic stops depend on. Equal when all three fields are equal.
struct PowerStatus {
    PowerSource source = PowerSource::unknown;
    /// Charge of the first present built-in battery, 0 to 100; none when there is no such battery or
    /// its capacities are unusable.
    std::optional<std::int64_t> batteryPercent;
    /// A present built-in battery was found (Macs without one hide the battery settings).
    bool hasInternalBattery = false;

    /// A fresh reading of `sources`; keeps nothing, never fails (what is missing reads as unknown).
    static PowerStatus current(const platform::PowerSources& sources);
    /// The status a power-source reading describes; none is a machine without power-source information.
    static PowerStatus from(const std::optional<platform::PowerSourcesSnapshot>& snapshot);

    friend bool operator==(const PowerStatus&, const PowerStatus&) = default;
};

}  // namespace zavrino
