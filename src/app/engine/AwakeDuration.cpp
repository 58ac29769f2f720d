#include "app/engine/AwakeDuration.hpp"

#include "app/engine/CaseLookup.hpp"

namespace zavrino {

const std::array<AwakeDuration, 8>& AwakeDuration::allCases() {
    static constexpr std::array<AwakeDuration, 8> cases{indefinitely, tenMinutes, thirtyMinutes, oneHour,
                                                        twoHours,     fourHours,  eightHours,    twelveHours};
    return cases;
}

std::optional<AwakeDuration> AwakeDuration::fromRawValue(std::int64_t seconds) {
    return findCase(allCases(), [&](AwakeDuration d) { return d.rawValue() == seconds; });
}

namespace {

/// The plural-aware count titles; English has a singular for one.
std::string countTitle(std::int64_t count, const char* singular, const char* plural) {
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

}  // namespace

std::string AwakeDuration::durationTitle() const {
    switch (value_) {
        case indefinitely:
            return "Indefinitely";
        case tenMinutes:
        case thirtyMinutes:
            return countTitle(rawValue() / 60, "Minute", "Minutes");
        case oneHour:
        case twoHours:
        case fourHours:
        case eightHours:
        case twelveHours:
            return countTitle(rawValue() / 3600, "Hour", "Hours");
    }
    return {};
}

}  // namespace zavrino
