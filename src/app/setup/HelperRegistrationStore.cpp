/*
 * Keeps one registration record in memory and mirrors it to a user defaults key as JSON.
 * Construction runs `load`, which takes the stored record, marks the store read-only if the value
 * is unusable, or builds a record from two older keys. The changing methods edit the record first
 * and then call `save`, which encodes, writes and reads back. The writable flag links the two:
 * `load` or a failed read-back clears it, and `save` then returns without writing. The helpers at
 * the top come in encode and decode pairs that must agree on member names.
 */
#include "app/setup/HelperRegistrationStore.hpp"

#include <utility>
#include <vector>

#include "foundation/Json.hpp"

namespace zavrino {

namespace {

using json::Json;

/// The case named by a required text member; an unknown name makes the record unreadable.
template <class Enum>
Enum requireCase(const Json& object, std::string_view key) {
    // The name must match a case of `Enum`; otherwise the error below carries the member's key,
    // not the offending text.
    if (auto value = Enum::fromString(json::requireString(object, key)))
        return *value;
    throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, std::string(key));
}

/// The member's object, or none when it is absent or null.
const Json* optionalObject(const Json& object, std::string_view key) {
    if (!object.is_object())
        throw json::DecodingError(json::DecodingError::Kind::typeMismatch, std::string(key));
    auto found = object.find(key);
    // Absent and null both mean none, but a member of another type goes on to `requireObject` and
    // is not treated as absent.
    if (found == object.end() || found->is_null())
        return nullptr;
    // The pointer refers into `object`, so the parsed document has to outlive its use.
    return &json::requireObject(object, key);
}

Json encodeStamp(const InstallationStamp& stamp) {
    // These three names are required by `decodeStamp`. Renaming one here alone would make records
    // written from then on unreadable.
    return Json{{"appBuild", stamp.appBuild},
                {"helperDeployment", stamp.helperDeployment},
                {"bundlePath", stamp.bundlePath}};
}

InstallationStamp decodeStamp(const Json& object) {
    return InstallationStamp{json::requireString(object, "appBuild"),
                             json::requireString(object, "helperDeployment"),
                             json::requireString(object, "bundlePath")};
}

std::optional<InstallationStamp> optionalStamp(const Json& object, std::string_view key) {
    if (const Json* stamp = optionalObject(object, key))
        return decodeStamp(*stamp);
    return std::nullopt;
}

Json encodePending(const HelperRegistrationStore::Pending& pending) {
    return Json{{"target", encodeStamp(pending.target)},
                {"phase", pending.phase.toString()},
                {"intent", pending.intent.toString()},
                {"operationID", pending.operationID.toString()}};
}

// All four members are required, so a pending operation with one missing fails the whole record
// instead of loading in part.
HelperRegistrationStore::Pending decodePending(const Json& object) {
    return HelperRegistrationStore::Pending{decodeStamp(json::requireObject(object, "target")),
                                            requireCase<HelperRegistrationPhase>(object, "phase"),
                                            requireCase<HelperRegistrationIntent>(object, "intent"),
                                            json::requireUuid(object, "operationID")};
}

Json encodeIssue(const SetupIssue& issue) {
    // `underlying` is written even when empty, because `decodeIssue` requires the array. The three
    // optional members below are added only when set and read back as none when absent.
    Json object{
        {"kind", issue.kind.toString()}, {"stage", issue.stage.toString()}, {"underlying", issue.underlying}};
    if (issue.domain)
        object["domain"] = *issue.domain;
    if (issue.code)
        object["code"] = *issue.code;
    if (issue.detail)
        object["detail"] = *issue.detail;
    return object;
}

SetupIssue decodeIssue(const Json& object) {
    std::vector<std::string> underlying;
    // One entry that is not text rejects the whole issue, and with it the record.
    for (const Json& entry : json::requireArray(object, "underlying"))
        underlying.push_back(json::asString(entry, "underlying"));
    return SetupIssue{
        requireCase<SetupIssueKind>(object, "kind"), requireCase<SetupIssueStage>(object, "stage"),
        json::optionalString(object, "domain"),      json::optionalInt(object, "code"),
        json::optionalString(object, "detail"),      std::move(underlying)};
}

}  // namespace

std::string HelperRegistrationStore::Record::encode() const {
    Json object{{"schemaVersion", schemaVersion}};
    if (lastHealthyStamp)
        object["lastHealthyStamp"] = encodeStamp(*lastHealthyStamp);
    if (confirmation)
        object["confirmation"] = confirmation->toString();
    if (pending)
        object["pending"] = encodePending(*pending);
    if (automaticAttemptedStamp)
        object["automaticAttemptedStamp"] = encodeStamp(*automaticAttemptedStamp);
    if (failure)
        object["failure"] = encodeIssue(*failure);
    return json::compact(object);
}

HelperRegistrationStore::Record HelperRegistrationStore::Record::decode(std::string_view text) {
    const Json object = json::parseObject(text);
    Record record;
    // The version is only read here; `load` compares it with the supported one after the rest has
    // decoded.
    record.schemaVersion = json::requireInt(object, "schemaVersion");
    record.lastHealthyStamp = optionalStamp(object, "lastHealthyStamp");
    // The member may be absent, so `requireCase` does not fit. Absence leaves the field empty,
    // while an unknown name throws, so the two cases stay distinct.
    if (const auto confirmation = json::optionalString(object, "confirmation")) {
        record.confirmation = HelperRegistrationConfirmation::fromString(*confirmation);
        if (!record.confirmation)
            throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, "confirmation");
    }
    if (const Json* pending = optionalObject(object, "pending"))
        record.pending = decodePending(*pending);
    record.automaticAttemptedStamp = optionalStamp(object, "automaticAttemptedStamp");
    if (const Json* failure = optionalObject(object, "failure"))
        record.failure = decodeIssue(*failure);
    return record;
}

InstallationStamp HelperRegistrationStore::storedForm(const InstallationStamp& stamp) {
    // Takes the stamp through the same encoding, text and parsing steps as a saved record, so the
    // result equals what a later load would yield.
    return decodeStamp(json::parseObject(json::compact(encodeStamp(stamp))));
}

HelperRegistrationStore::HelperRegistrationStore(platform::UserDefaultsAccess& defaults,
                                                 const InstallationStamp& stamp)
    : defaults_(defaults) {
    load(stamp);
}

void HelperRegistrationStore::load(const InstallationStamp& stamp) {
    // A value of whatever type under this key ends the load in this branch, so the older keys are
    // read only when the key holds nothing.
    if (const auto stored = defaults_.objectForKey(kDefaultsKey)) {
        if (const platform::PropertyData* data = stored->asData()) {
            try {
                // Decoding fills a local, so an error halfway through leaves `record_` with its
                // defaults.
                Record decoded = Record::decode(
                    std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
                // A record that decodes but has another version, such as 2, falls through to the
                // same failure as damaged data.
                if (decoded.schemaVersion == kSchemaVersion) {
                    record_ = std::move(decoded);
                    return;
                }
            } catch (const json::DecodingError&) {
            }
        }
        // Possibly another version's record: it stays as it is, and so does this failure, since
        // nothing may be written over it.
        record_.failure =
            SetupIssue::make(SetupIssueKind::unknown, SetupIssueStage::inspecting, kUnusableRecordDetail);
        // From here on `save` returns at once; changes to the record last only in memory.
        writable_ = false;
        return;
    }

    if (const auto step = defaults_.stringForKey(kLegacyPendingKey)) {
        // Only the exact text "unregistering" selects that phase; other text counts as
        // registering. The older key held just the step, so the target is the running installation
        // and the identifier is new.
        record_.pending = Pending{stamp,
                                  *step == "unregistering" ? HelperRegistrationPhase::unregistering
                                                           : HelperRegistrationPhase::registering,
                                  HelperRegistrationIntent::automaticUpdate, Uuid::random()};
    }
    if (const auto failure = defaults_.stringForKey(kLegacyFailureKey))
        record_.failure = SetupIssue::make(SetupIssueKind::unknown, SetupIssueStage::registering, *failure);
    // The older keys stay until the service is next confirmed healthy or the record is cleared.
    if (record_.pending || record_.failure)
        save();
}

void HelperRegistrationStore::save() {
    // This check makes the read-only state permanent: the only later assignment to the flag is at
    // the end of this method, which is then out of reach.
    if (!writable_)
        return;
    std::string text;
    try {
        text = record_.encode();
    } catch (const std::exception&) {
        // A record that cannot be encoded leaves the stored bytes and the flag as they were, so a
        // later save can try again.
        return;
    }
    const platform::PropertyData bytes(text.begin(), text.end());
    defaults_.set(bytes, kDefaultsKey);
    const auto readBack = defaults_.dataForKey(kDefaultsKey);
    // A missing value or a single differing byte turns writing off.
    writable_ = readBack && *readBack == bytes;
}

void HelperRegistrationStore::setPhase(HelperRegistrationPhase phase) {
    if (!record_.pending)
        return;
    record_.pending->phase = phase;
    save();
}

bool HelperRegistrationStore::hasAttemptedAutomatically(const InstallationStamp& stamp) const {
    // An empty optional equals no stamp, so the answer is false until an attempt is recorded. All
    // three fields must match, so a new build, deployment or path counts as not yet attempted.
    return record_.automaticAttemptedStamp == stamp;
}

void HelperRegistrationStore::markHealthy(const InstallationStamp& stamp,
                                          HelperRegistrationConfirmation confirmation) {
    record_.lastHealthyStamp = stamp;
    record_.confirmation = confirmation;
    // Pending work and failure go together with the new stamp in one save, so the stored record
    // does not show a healthy state beside an old failure.
    record_.pending.reset();
    record_.failure.reset();
    removeLegacyKeys();
    save();
}

void HelperRegistrationStore::clear() {
    // Fields are reset one by one so that `schemaVersion` keeps its value. The saved record still
    // occupies the key, so the next load finds it and does not look for the older keys.
    record_.lastHealthyStamp.reset();
    record_.confirmation.reset();
    record_.pending.reset();
    record_.automaticAttemptedStamp.reset();
    record_.failure.reset();
    removeLegacyKeys();
    save();
}

void HelperRegistrationStore::removeLegacyKeys() {
    defaults_.removeObject(kLegacyPendingKey);
    defaults_.removeObject(kLegacyFailureKey);
}

}  // namespace zavrino
