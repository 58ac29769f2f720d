#include "app/engine/UsageHistoryFile.hpp"

#include <cmath>
#include <system_error>

#include "platform/FileSystem.hpp"
#include "platform/Json.hpp"

namespace zavrino {

namespace fs = std::filesystem;
using Json = json::Json;

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

UsageRecord decodeRecord(const Json& object) {
    UsageRecord record;
    record.id = json::requireUuid(object, "id");
    record.startedAt = json::requireDate(object, "startedAt");
    record.seconds = json::requireDouble(object, "seconds");
    record.preset = json::optionalInt(object, "preset");
    record.customSeconds = json::optionalDouble(object, "customSeconds");
    record.endDate = json::optionalDate(object, "endDate");
    auto outcome = UsageRecord::Outcome::fromString(json::requireString(object, "outcome"));
    if (!outcome)
        throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, "outcome");
    record.outcome = *outcome;
    return record;
}

// Seconds are never negative; -0 counts as 0.
bool validSeconds(double value) {
    return std::isfinite(value) && value >= 0;
}

void validate(const UsageStatisticsSnapshot& snapshot) {
    using ReadError = UsageHistoryFile::ReadError;
    if (snapshot.version != UsageStatisticsSnapshot::kCurrentVersion)
        throw ReadError("Unsupported history version " + std::to_string(snapshot.version));
    if (!validSeconds(snapshot.totalSeconds))
        throw ReadError("Invalid totalSeconds");
    if (snapshot.totalSessions < 0)
        throw ReadError("Invalid totalSessions");
    for (const auto& [key, seconds] : snapshot.days) {
        if (!validSeconds(seconds))
            throw ReadError("Invalid seconds for day " + key);
    }
    for (const auto& record : snapshot.records) {
        if (!validSeconds(record.seconds))
            throw ReadError("Invalid seconds for record " + record.id.toString());
    }
}

double finite(double value) {
    if (!std::isfinite(value))
        throw UsageHistoryFile::WriteError("A value of the history is not a finite number");
    return value;
}

Json encodeRecord(const UsageRecord& record) {
    Json object = Json::object();
    object["id"] = record.id.toString();
    object["startedAt"] = finite(record.startedAt.referenceSeconds());
    object["seconds"] = finite(record.seconds);
    if (record.preset)
        object["preset"] = *record.preset;
    if (record.customSeconds)
        object["customSeconds"] = finite(*record.customSeconds);
    if (record.endDate)
        object["endDate"] = finite(record.endDate->referenceSeconds());
    object["outcome"] = std::string(record.outcome.toString());
    return object;
}

}  // namespace

fs::path UsageHistoryFile::defaultLocation(const fs::path& applicationSupport) {
    return applicationSupport / "Zavrino" / "Statistics" / "history.json";
}

UsageStatisticsSnapshot UsageHistoryFile::decode(std::string_view text) {
    UsageStatisticsSnapshot snapshot;
    Json document = json::parseObject(text);
    snapshot.version = json::requireInt(document, "version");
    snapshot.totalSeconds = json::requireDouble(document, "totalSeconds");
    snapshot.totalSessions = json::requireInt(document, "totalSessions");
    for (const auto& [key, value] : json::requireObject(document, "days").items())
        snapshot.days.emplace(key, json::asDouble(value, key));
    const Json& records = json::requireArray(document, "records");
    snapshot.records.reserve(records.size());
    for (const Json& record : records)
        snapshot.records.push_back(decodeRecord(record));
    validate(snapshot);
    return snapshot;
}

std::string UsageHistoryFile::encode(const UsageStatisticsSnapshot& snapshot) {
    Json days = Json::object();
    for (const auto& [key, seconds] : snapshot.days)
        days[key] = finite(seconds);
    Json records = Json::array();
    for (const auto& record : snapshot.records)
        records.push_back(encodeRecord(record));
    Json document = Json::object();
    document["version"] = snapshot.version;
    document["totalSeconds"] = finite(snapshot.totalSeconds);
    document["totalSessions"] = snapshot.totalSessions;
    document["days"] = std::move(days);
    document["records"] = std::move(records);
    return json::compact(document);
}

UsageHistoryFile::Reading UsageHistoryFile::read() const {
    Reading reading;
    std::string text;
    try {
        text = platform::readFile(path_, kMaxBytes);
    } catch (const platform::FileError& error) {
        if (error.isNotFound())
            return reading;
        reading.kind = Reading::Kind::unreadable;
        reading.reason = error.description();
        return reading;
    }
    try {
        reading.snapshot = decode(text);
        reading.kind = Reading::Kind::accepted;
    } catch (const Error& error) {
        reading.kind = Reading::Kind::unreadable;
        reading.reason = error.description();
    }
    return reading;
}

void UsageHistoryFile::write(const UsageStatisticsSnapshot& snapshot) const {
    fs::path folder = path_.parent_path();
    try {
        platform::createDirectories(folder, kFolderMode);
        platform::setPermissions(folder, kFolderMode);
        std::string text = encode(snapshot);
        platform::atomicWrite(path_, text, kFileMode);
        platform::setPermissions(path_, kFileMode);
    } catch (const WriteError&) {
        throw;
    } catch (const Error& error) {
        throw WriteError(error.description());
    }
}

void UsageHistoryFile::remove() const {
    std::error_code error;
    fs::remove(path_, error);
    if (error)
        throw WriteError("remove " + path_.string() + ": " + error.message());
}

}  // namespace zavrino
