/*
 * Saves the running session as one JSON record in the user defaults and later judges whether it
 * can be resumed. Recording builds a fresh record, while marking or unmarking an update restart
 * loads the stored one, changes only its update time and writes it back. The decision changes
 * nothing in the defaults: it checks the version, the boot, the clock and the preset in turn, then
 * branches into custom, timed and indefinite sessions. Deadlines are stored as wall-clock dates,
 * so the time left is worked out afresh from the current date.
 */
#include "app/engine/SessionRecoveryStore.hpp"

#include <cmath>
#include <utility>

#include "foundation/Json.hpp"

namespace zavrino {

namespace {

/// The longest custom countdown: 999 hours 59 minutes.
constexpr double kMaxCustomSeconds = 3'599'940;
// A record with a shorter custom countdown is discarded by decision.
constexpr double kMinCustomSeconds = 60;
/// How long after an update relaunch started an indefinite session is resumed without asking.
constexpr double kUpdateRelaunchWindow = 600;

// An absent date passes, because encode leaves its key out of the object.
bool finite(const std::optional<Date>& date) {
    return !date || std::isfinite(date->referenceSeconds());
}

}  // namespace

std::optional<std::string> SessionRecoveryStore::Record::encode() const {
    // JSON has no infinities or NaN; such a record cannot be written.
    if (!std::isfinite(savedAt.referenceSeconds()) || !finite(deadline) || !finite(updateAt) ||
        !finite(absoluteEnd) || (customSeconds && !std::isfinite(*customSeconds))) {
        return std::nullopt;
    }
    json::Json object = json::Json::object();
    object["version"] = version;
    object["duration"] = duration;
    object["savedAt"] = json::encodeDate(savedAt);
    if (deadline)
        object["deadline"] = json::encodeDate(*deadline);
    object["boot"] = boot;
    if (updateAt)
        object["updateAt"] = json::encodeDate(*updateAt);
    if (customSeconds)
        object["customSeconds"] = *customSeconds;
    if (absoluteEnd)
        object["absoluteEnd"] = json::encodeDate(*absoluteEnd);
    return json::compact(object);
}

// The required reads cover the keys encode always writes, the optional ones those it may leave
// out. Version, preset and lengths are not judged here; decision does that.
SessionRecoveryStore::Record SessionRecoveryStore::Record::decode(std::string_view text) {
    json::Json object = json::parseObject(text);
    Record record;
    record.version = json::requireInt(object, "version");
    record.duration = json::requireInt(object, "duration");
    record.savedAt = json::requireDate(object, "savedAt");
    record.deadline = json::optionalDate(object, "deadline");
    record.boot = json::requireInt(object, "boot");
    record.updateAt = json::optionalDate(object, "updateAt");
    record.customSeconds = json::optionalDouble(object, "customSeconds");
    record.absoluteEnd = json::optionalDate(object, "absoluteEnd");
    // A time no clock of this program can place (1e300, say) cannot be the time of a session it ran:
    // the record is damaged, rather than a session whose countdown and time-outs cannot be computed.
    const std::pair<const char*, std::optional<Date>> dates[] = {{"savedAt", record.savedAt},
                                                                 {"deadline", record.deadline},
                                                                 {"updateAt", record.updateAt},
                                                                 {"absoluteEnd", record.absoluteEnd}};
    // The key of the first date that fails goes into the error.
    for (const auto& [key, date] : dates) {
        if (date && !date->isPlaceable())
            throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, key);
    }
    return record;
}

// No remaining time goes with the indefinite preset; a timed preset comes with the seconds left.
SessionRecoveryStore::Decision SessionRecoveryStore::Decision::restore(AwakeDuration preset,
                                                                       std::optional<double> remaining) {
    Decision decision(Kind::restore);
    decision.preset_ = preset;
    decision.remaining_ = remaining;
    return decision;
}

// decision passes either customSeconds or endDate, never both.
SessionRecoveryStore::Decision SessionRecoveryStore::Decision::restoreCustom(
    std::optional<double> customSeconds, std::optional<Date> endDate, double remaining) {
    Decision decision(Kind::restoreCustom);
    decision.customSeconds_ = customSeconds;
    decision.endDate_ = endDate;
    decision.remaining_ = remaining;
    return decision;
}

SessionRecoveryStore::SessionRecoveryStore(platform::UserDefaults& defaults, std::function<Date()> date,
                                           std::function<std::int64_t()> boot)
    : defaults_(defaults), date_(std::move(date)), boot_(std::move(boot)) {}

void SessionRecoveryStore::recordSession(AwakeDuration preset, std::optional<double> remaining,
                                         std::optional<double> customSeconds, std::optional<Date> endDate) {
    Record record;
    record.savedAt = date_();
    // An end date wins over remaining, so deadline and absoluteEnd then hold the same moment.
    // Otherwise the deadline counts from the savedAt just taken: 3600 seconds remaining put it
    // 3600 seconds after savedAt, the distance decision checks later. With neither, the record has
    // no deadline, as an indefinite session requires.
    if (endDate)
        record.deadline = endDate;
    else if (remaining)
        record.deadline = record.savedAt.adding(*remaining);
    record.version = 1;
    record.duration = preset.rawValue();
    record.boot = boot_();
    record.customSeconds = customSeconds;
    record.absoluteEnd = endDate;
    save(record);
}

void SessionRecoveryStore::save(const Record& record) {
    // A record that cannot be encoded leaves the earlier entry in place.
    auto text = record.encode();
    if (!text)
        return;
    defaults_.set(platform::PropertyData(text->begin(), text->end()), kDefaultsKey);
    defaults_.synchronize();
}

// Answers none both for a missing entry and for one that does not decode; decision tells the two
// apart by asking for the key first.
std::optional<SessionRecoveryStore::Record> SessionRecoveryStore::load() const {
    auto data = defaults_.dataForKey(kDefaultsKey);
    if (!data)
        return std::nullopt;
    try {
        return Record::decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

void SessionRecoveryStore::clear() {
    defaults_.removeObject(kDefaultsKey);
    defaults_.synchronize();
}

void SessionRecoveryStore::markUpdateRestart() {
    auto record = load();
    if (!record)
        return;
    // savedAt and deadline stay as they were, so the checks in decision still measure from the
    // original save.
    record->updateAt = date_();
    save(*record);
}

void SessionRecoveryStore::unmarkUpdateRestart() {
    auto record = load();
    if (!record)
        return;
    record->updateAt.reset();
    save(*record);
}

SessionRecoveryStore::Decision SessionRecoveryStore::decision() const {
    if (!defaults_.objectForKey(kDefaultsKey))
        return Decision::none();
    auto record = load();
    if (!record || record->version != 1)
        return Decision::discard();
    // A record from another boot, or one that cannot be placed in this boot, is never restored.
    const std::int64_t boot = boot_();
    // Two zeros would compare equal, so a boot value of 0 is refused on its own.
    if (boot == 0 || record->boot != boot)
        return Decision::discard();
    // A save time ahead of the clock shows that the wall clock has moved back, which would make
    // the time left come out too long.
    if (record->savedAt > date_())
        return Decision::discard();
    // Checked before the custom branch, so a custom record needs a known preset number too.
    auto preset = AwakeDuration::fromRawValue(record->duration);
    if (!preset)
        return Decision::discard();

    // Either field makes the session a custom one. A record with both is discarded below, because
    // the countdown check requires absoluteEnd to be absent.
    if (record->customSeconds || record->absoluteEnd) {
        if (!record->deadline)
            return Decision::discard();
        double remaining = record->deadline->secondsSince(date_());
        if (!(std::isfinite(remaining) && remaining > 0))
            return Decision::discard();
        if (!record->customSeconds)
            return Decision::restoreCustom(std::nullopt, record->absoluteEnd, remaining);
        double custom = *record->customSeconds;
        // One second of slack is allowed over the full length: a 90-second countdown accepts 91
        // seconds left and refuses 92. Both length limits are inclusive.
        if (!(std::isfinite(custom) && custom >= kMinCustomSeconds && custom <= kMaxCustomSeconds &&
              remaining <= custom + 1 && !record->absoluteEnd)) {
            return Decision::discard();
        }
        return Decision::restoreCustom(custom, std::nullopt, remaining);
    }

    if (*preset != AwakeDuration::indefinitely) {
        if (!record->deadline)
            return Decision::discard();
        const double length = static_cast<double>(preset->rawValue());
        double remaining = record->deadline->secondsSince(date_());
        // No slack here: for a length of 3600, exactly 3600 seconds left passes and 3600.5 does
        // not. The negated form also refuses NaN.
        if (!(remaining > 0 && remaining <= length))
            return Decision::discard();
        // Compares the deadline with the save time instead of the present. A deadline saved 7200
        // seconds ahead for a 3600-second preset is refused even once less than 3600 seconds are
        // left.
        if (!(record->deadline->secondsSince(record->savedAt) <= length + 1))
            return Decision::discard();
        return Decision::restore(*preset, remaining);
    }

    // An indefinite session has no end, so a deadline contradicts the preset.
    if (record->deadline)
        return Decision::discard();
    if (!record->updateAt)
        return Decision::offerIndefinite();
    double elapsed = date_().secondsSince(*record->updateAt);
    // Exactly 600 seconds after the mark still restores, while 601 only offers. A mark later than
    // the current date gives a negative elapsed time and also only offers.
    if (elapsed >= 0 && elapsed <= kUpdateRelaunchWindow)
        return Decision::restore(AwakeDuration::indefinitely, std::nullopt);
    return Decision::offerIndefinite();
}

}  // namespace zavrino
