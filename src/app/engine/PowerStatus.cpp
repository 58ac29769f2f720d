#include "app/engine/PowerStatus.hpp"

#include "platform/PowerSourceDescription.hpp"

namespace zavrino {

namespace {

using Json = nlohmann::json;

PowerSource sourceFromType(const std::optional<std::string>& type) {
    if (type == "AC Power")
        return PowerSource::ac;
    if (type == "Battery Power")
        return PowerSource::battery;
    return PowerSource::unknown;
}

}  // namespace

PowerStatus PowerStatus::from(const std::optional<platform::PowerSourcesSnapshot>& snapshot) {
    PowerStatus status;
    if (!snapshot)
        return status;
    // The providing type decides the source whatever the batteries say.
    status.source = sourceFromType(snapshot->providingType);
    for (const Json& description : snapshot->descriptions) {
        const platform::PowerSourceDescription battery(description);
        if (!battery.isInternalBattery() || !battery.isPresent())
            continue;
        // Only the first present built-in battery counts, even when its capacities are unusable.
        status.hasInternalBattery = true;
        status.batteryPercent = battery.chargePercent();
        break;
    }
    return status;
}

PowerStatus PowerStatus::current(const platform::PowerSources& sources) {
    return from(sources.snapshot());
}

}  // namespace zavrino
