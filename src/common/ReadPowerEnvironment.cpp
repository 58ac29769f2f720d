#include "common/ReadPowerEnvironment.hpp"

#include "platform/PowerSourceDescription.hpp"

namespace zavrino {

PowerEnvironment readPowerEnvironment(const platform::PowerSources& sources,
                                      const platform::ThermalState& thermal) {
    PowerEnvironment environment;
    if (const auto snapshot = sources.snapshot()) {
        if (snapshot->providingType == "Battery Power")
            environment.onBattery = true;
        else if (snapshot->providingType == "AC Power")
            environment.onBattery = false;
        // Unlike the application's status, which stops at the first present battery, the daemon takes
        // the last internal battery whose capacities are usable, present or not.
        for (const nlohmann::json& description : snapshot->descriptions) {
            const platform::PowerSourceDescription source(description);
            if (!source.isInternalBattery())
                continue;
            if (const auto percent = source.chargePercent())
                environment.batteryPercent = percent;
        }
    }
    environment.thermalState = thermal.thermalState();
    return environment;
}

}  // namespace zavrino
