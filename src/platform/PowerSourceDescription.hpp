#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zavrino::platform {

/// One power source's description (an entry of `PowerSourcesSnapshot::descriptions`) read with the
/// typing rules both programs apply: a value of the wrong type reads as absent, and a description that
/// is not an object describes nothing. Holds a reference: use it while the description lives.
class PowerSourceDescription {
  public:
    explicit PowerSourceDescription(const nlohmann::json& description) : description_(description) {}

    /// "Type" is the text "InternalBattery".
    bool isInternalBattery() const;
    /// "Is Present" is the Boolean true.
    bool isPresent() const;
    /// A whole-number value (not a Boolean, not a fraction, not text, within 64 bits).
    std::optional<std::int64_t> integer(std::string_view key) const;
    /// "Current Capacity" × 100 ÷ "Max Capacity", rounded up to a whole percent, when both are whole
    /// numbers, the maximum is above 0 and the current charge lies within 0 and the maximum.
    std::optional<std::int64_t> chargePercent() const;

  private:
    const nlohmann::json* field(std::string_view key) const;

    const nlohmann::json& description_;
};

}  // namespace zavrino::platform
