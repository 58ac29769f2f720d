/*
 * Backs the duration presets with one fixed list, which serves both as the menu order and as the
 * set that a stored number of seconds is matched against. Titles are derived from the seconds, so
 * they follow the enumeration values.
 */
#include "app/engine/AwakeDuration.hpp"

#include "app/engine/CaseLookup.hpp"
#include "foundation/Localized.hpp"

namespace zavrino {

const std::array<AwakeDuration, 8>& AwakeDuration::allCases() {
    static constexpr std::array<AwakeDuration, 8> cases{indefinitely, tenMinutes, thirtyMinutes, oneHour,
                                                        twoHours,     fourHours,  eightHours,    twelveHours};
    return cases;
}

// 1800 gives thirtyMinutes and 0 gives indefinitely, while 1801 or a negative number matches no
// case and gives none.
std::optional<AwakeDuration> AwakeDuration::fromRawValue(std::int64_t seconds) {
    return findCase(allCases(), [&](AwakeDuration d) { return d.rawValue() == seconds; });
}

std::string AwakeDuration::durationTitle() const {
    switch (value_) {
        case indefinitely:
            return localized("Indefinitely");
        case tenMinutes:
        case thirtyMinutes:
            return localizedFormat(
                "%lld Minutes", "Keep-awake duration preset, in minutes. Use plural variants where needed.",
                static_cast<long long>(rawValue() / 60));
        case oneHour:
        case twoHours:
        case fourHours:
        case eightHours:
        case twelveHours:
            // Whole hours come out exactly because these cases are multiples of 3600: 43200 / 3600
            // is 12.
            return localizedFormat("%lld Hours",
                                   "Keep-awake duration preset, in hours. Use plural variants where needed.",
                                   static_cast<long long>(rawValue() / 3600));
    }
    return {};
}

}  // namespace zavrino
