/*
 * Takes one power reading and then one thermal reading, and combines them into a single value.
 */
#include "app/engine/ProtectionEnvironment.hpp"

namespace zavrino {

ProtectionEnvironment ProtectionEnvironment::current(const platform::PowerSources& sources,
                                                     const platform::ThermalState& thermal) {
    return {PowerStatus::current(sources), ThermalPressure::fromThermalState(thermal.thermalState())};
}

}  // namespace zavrino
