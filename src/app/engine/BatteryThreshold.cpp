/*
 * Keeps the fixed list of selectable battery levels, matches stored percentages against it and
 * turns a level into display text.
 */
#include "app/engine/BatteryThreshold.hpp"

#include "app/engine/CaseLookup.hpp"

#include "app/engine/PercentText.hpp"

namespace zavrino {

const std::array<BatteryThreshold, 5>& BatteryThreshold::allCases() {
    static constexpr std::array<BatteryThreshold, 5> cases{ten, twenty, thirty, forty, fifty};
    return cases;
}

// Nothing is rounded to a neighbouring level: 20 gives twenty, 25 gives none.
std::optional<BatteryThreshold> BatteryThreshold::fromRawValue(std::int64_t percent) {
    return findCase(allCases(), [&](BatteryThreshold t) { return t.rawValue() == percent; });
}

std::string BatteryThreshold::thresholdTitle() const {
    return percentText(rawValue());
}

}  // namespace zavrino
