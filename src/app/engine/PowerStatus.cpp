#include "app/engine/PowerStatus.hpp"

#include <cmath>
#include <limits>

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

/// A description value that is a whole number (not a Boolean, not a fraction, not text).
std::optional<std::int64_t> integerValue(const Json& description, const char* key) {
    auto value = description.find(key);
    if (value == description.end() || !value->is_number_integer())
        return std::nullopt;
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return value->get<std::int64_t>();
}

bool isPresentInternalBattery(const Json& description) {
    auto type = description.find("Type");
    if (type == description.end() || !type->is_string() || type->get<std::string>() != "InternalBattery")
        return false;
    auto present = description.find("Is Present");
    return present != description.end() && present->is_boolean() && present->get<bool>();
}

std::optional<std::int64_t> percentOf(const Json& battery) {
    auto current = integerValue(battery, "Current Capacity");
    auto max = integerValue(battery, "Max Capacity");
    if (!current || !max || *current < 0 || *max <= 0 || *current > *max)
        return std::nullopt;
    double percent = std::ceil(static_cast<double>(*current) * 100.0 / static_cast<double>(*max));
    if (percent < 0 || percent > 100)
        return std::nullopt;
    return static_cast<std::int64_t>(percent);
}

}  // namespace

PowerStatus PowerStatus::from(const std::optional<platform::PowerSourcesSnapshot>& snapshot) {
    PowerStatus status;
    if (!snapshot)
        return status;
    // The providing type decides the source whatever the batteries say.
    status.source = sourceFromType(snapshot->providingType);
    for (const Json& description : snapshot->descriptions) {
        if (!description.is_object() || !isPresentInternalBattery(description))
            continue;
        // Only the first present built-in battery counts, even when its capacities are unusable.
        status.hasInternalBattery = true;
        status.batteryPercent = percentOf(description);
        break;
    }
    return status;
}

PowerStatus PowerStatus::current(const platform::PowerSources& sources) {
    return from(sources.snapshot());
}

}  // namespace zavrino
