/*
 * Maps session outcomes to their stored names and display titles, and picks the title of a history
 * row. Both texts come from one table indexed by the enum value, so the enum, the table and
 * allCases must change together.
 */
#include "app/engine/UsageRecord.hpp"

#include "app/engine/AwakeDuration.hpp"
#include "app/engine/CaseLookup.hpp"
#include "foundation/Localized.hpp"

namespace zavrino {

using Outcome = UsageRecord::Outcome;

namespace {

// The stored name goes into the history file; renaming one makes decoding refuse files that
// contain the old name. The title is the text handed to localized.
struct OutcomeText {
    std::string_view stored;
    const char* title;
};

// Indexed by the outcome's value, in declaration order.
constexpr std::array<OutcomeText, 12> kTexts{{
    {"running", "Recording in progress"},
    {"suspended", "Paused during system sleep"},
    {"manual", "Stopped manually"},
    {"expired", "Duration ended"},
    {"battery", "Switched to battery power"},
    {"lowBattery", "Low battery"},
    {"thermal", "Thermal Protection"},
    {"quit", "App quit"},
    {"replaced", "Replaced by another session"},
    {"interrupted", "Session interrupted"},
    {"failed", "Session failed"},
    {"recordingOff", "Recording turned off"},
}};

}  // namespace

const std::array<Outcome, 12>& Outcome::allCases() {
    static constexpr std::array<Outcome, 12> cases{running,  suspended,   manual,  expired,
                                                   battery,  lowBattery,  thermal, quit,
                                                   replaced, interrupted, failed,  recordingOff};
    return cases;
}

// Searches allCases, so a value left out there could be written but not read back. Matching is
// case-sensitive: "lowBattery" is found, "LowBattery" is not.
std::optional<Outcome> Outcome::fromString(std::string_view text) {
    return findCase(allCases(), [&](Outcome outcome) { return outcome.toString() == text; });
}

std::string_view Outcome::toString() const {
    return kTexts[value_].stored;
}

std::string Outcome::outcomeTitle() const {
    return localized(kTexts[value_].title);
}

// The end date wins over the custom countdown, and both win over the preset.
std::string UsageRecord::recordTitle() const {
    if (endDate)
        return localized("Specified end time");
    if (customSeconds)
        return localized("Custom countdown");
    // Both an absent preset and a number that matches no duration end up as the indefinite title.
    auto duration = AwakeDuration::fromRawValue(preset.value_or(AwakeDuration::indefinitely));
    return duration.value_or(AwakeDuration::indefinitely).durationTitle();
}

}  // namespace zavrino
