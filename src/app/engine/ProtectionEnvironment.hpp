#pragma once

#include "app/engine/PowerStatus.hpp"
#include "app/engine/ThermalPressure.hpp"
#include "platform/PowerSources.hpp"
#include "platform/ThermalState.hpp"

namespace zavrino {

/// Everything the automatic-stop rules look at. Equal when both fields are equal. The default is
/// what the session controller holds before its first reading: nothing known.
struct ProtectionEnvironment {
    PowerStatus power;
    ThermalPressure thermal = ThermalPressure::unknown;

    /// A fresh reading of the power sources and the thermal state; keeps nothing, never fails.
    static ProtectionEnvironment current(const platform::PowerSources& sources,
                                         const platform::ThermalState& thermal);

    friend bool operator==(const ProtectionEnvironment&, const ProtectionEnvironment&) = default;
};

}  // namespace zavrino
