/*
 * Reads typed values out of a power source's JSON description, checking the type before each
 * conversion, so that an odd value ends as false or none. The lookups share field(), whose pointer
 * leads into the referenced description.
 */
#include "platform/PowerSourceDescription.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace zavrino::platform {

const nlohmann::json* PowerSourceDescription::field(std::string_view key) const {
    if (!description_.is_object())
        return nullptr;
    auto value = description_.find(key);
    return value == description_.end() ? nullptr : &*value;
}

bool PowerSourceDescription::isInternalBattery() const {
    const nlohmann::json* type = field("Type");
    return type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "InternalBattery";
}

bool PowerSourceDescription::isPresent() const {
    const nlohmann::json* present = field("Is Present");
    return present != nullptr && present->is_boolean() && present->get<bool>();
}

std::optional<std::int64_t> PowerSourceDescription::integer(std::string_view key) const {
    const nlohmann::json* value = field(key);
    if (value == nullptr || !value->is_number_integer())
        return std::nullopt;
    // The library keeps large positive numbers as unsigned; one above the signed maximum would
    // turn negative in the conversion below.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return value->get<std::int64_t>();
}

std::optional<std::int64_t> PowerSourceDescription::chargePercent() const {
    const auto current = integer("Current Capacity");
    const auto max = integer("Max Capacity");
    if (!current || !max || *current < 0 || *max <= 0 || *current > *max)
        return std::nullopt;
    // Multiplying as double avoids integer overflow. Rounding up means that 1 of 300 gives 1 and
    // 4999 of 5000 gives 100, so only an empty battery reads 0.
    const double percent = std::ceil(static_cast<double>(*current) * 100.0 / static_cast<double>(*max));
    if (percent < 0 || percent > 100)
        return std::nullopt;
    return static_cast<std::int64_t>(percent);
}

}  // namespace zavrino::platform
