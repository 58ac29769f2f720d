#pragma once

#include "common/PowerEnvironment.hpp"
#include "platform/PowerSources.hpp"
#include "platform/ThermalState.hpp"

namespace zavrino {

/// The daemon's reading of the power state: whether the providing source is the battery ("Battery
/// Power") or mains ("AC Power"), the charge of the last internal battery with usable capacities, and
/// the raw thermal state. Never fails: what cannot be read is unknown. Synchronous; thread-safe as its
/// sources are.
PowerEnvironment readPowerEnvironment(const platform::PowerSources& sources,
                                      const platform::ThermalState& thermal);

}  // namespace zavrino
