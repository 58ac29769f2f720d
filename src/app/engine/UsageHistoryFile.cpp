/*
 * Converts the usage history to and from JSON text and moves that text to and from disk. Reading
 * loads the text, decodes it field by field and then validates the values, and any refusal becomes
 * a result with a reason instead of an exception. Writing encodes the whole snapshot in memory
 * before the file is replaced. The key names and outcome names used by the encoder and the decoder
 * must stay in step, or the next read refuses what was just written.
 */
#include "app/engine/UsageHistoryFile.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "foundation/FileSystem.hpp"
#include "foundation/Json.hpp"

namespace zavrino {

namespace fs = std::filesystem;
using Json = json::Json;

namespace {

// Owner-only access, for the folder and for the file.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
/// Below the application's data folder.
constexpr const char* kRelativeLocation = "Statistics/history.json";

// Throws on the first required value that is absent or of the wrong type, so one bad record
// refuses the whole history rather than being skipped. The three optional fields match those
// writeRecord leaves out when they are empty.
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

// Checks what the types alone cannot rule out. It runs once the whole snapshot is decoded and
// throws at the first bad value, with the version tested first. Zero is accepted everywhere, since
// a new record starts with 0 seconds.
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

// The document is written directly rather than through a JSON tree: every accounting step rewrites the
// whole history, and building a tree of a thousand records costs several times the writing itself.
class Writer {
  public:
    // Reserves 163,840 bytes once, about 163 for each of 1000 records, to avoid repeated growth.
    // Longer text still fits, because the string grows as usual.
    Writer() { text_.reserve(160 * 1024); }

    Writer& raw(std::string_view text) {
        text_ += text;
        return *this;
    }
    Writer& key(std::string_view name) {
        string(name);
        text_ += ':';
        return *this;
    }
    // NaN and infinity have no JSON form; to_chars would write them as words and spoil the
    // document, so they are stopped here.
    Writer& number(double value) {
        if (!std::isfinite(value))
            throw UsageHistoryFile::WriteError("A value of the history is not a finite number");
        return digits(value);
    }
    Writer& integer(std::int64_t value) { return digits(value); }
    Writer& string(std::string_view value) {
        text_ += '"';
        for (char c : value) {
            // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the
            // control-character test below. As unsigned values they are copied unchanged.
            auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                text_ += '\\';
                text_ += c;
            } else if (byte < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                text_ += escaped;
            } else {
                text_ += c;
            }
        }
        text_ += '"';
        return *this;
    }

    // Moves the text out, so the writer is finished after this call.
    std::string take() { return std::move(text_); }

  private:
    // to_chars ignores the locale and gives the shortest text that reads back as the same double.
    // A whole number loses its decimal point: 1800.0 becomes 1800. The longest double takes 24
    // characters and a 64-bit integer 20, so 32 are enough and the error code needs no check.
    template <class T>
    Writer& digits(T value) {
        char buffer[32];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        text_.append(buffer, result.ptr);
        return *this;
    }

    std::string text_;
};

// Empty optional fields are left out rather than written as null. Dates are stored as plain
// numbers, their reference seconds.
void writeRecord(Writer& out, const UsageRecord& record) {
    out.raw("{").key("id").string(record.id.toString());
    out.raw(",").key("startedAt").number(record.startedAt.referenceSeconds());
    out.raw(",").key("seconds").number(record.seconds);
    if (record.preset)
        out.raw(",").key("preset").integer(*record.preset);
    if (record.customSeconds)
        out.raw(",").key("customSeconds").number(*record.customSeconds);
    if (record.endDate)
        out.raw(",").key("endDate").number(record.endDate->referenceSeconds());
    out.raw(",").key("outcome").string(record.outcome.toString()).raw("}");
}

}  // namespace

fs::path UsageHistoryFile::defaultLocation(const platform::Paths& paths) {
    return paths.applicationData() / kRelativeLocation;
}

// Only builds the path; whether a file exists there is not checked.
std::optional<fs::path> UsageHistoryFile::earlierLocation(const platform::Paths& paths) {
    const auto folder = paths.earlierApplicationData();
    if (!folder)
        return std::nullopt;
    return *folder / kRelativeLocation;
}

// Throws on any problem and returns only a complete, validated snapshot. read relies on this to
// tell an accepted history from a refused one.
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
    Writer out;
    out.raw("{").key("version").integer(snapshot.version);
    out.raw(",").key("totalSeconds").number(snapshot.totalSeconds);
    out.raw(",").key("totalSessions").integer(snapshot.totalSessions);
    out.raw(",").key("days").raw("{");
    const char* separator = "";
    for (const auto& [day, seconds] : snapshot.days) {
        out.raw(separator).key(day).number(seconds);
        separator = ",";
    }
    out.raw("},").key("records").raw("[");
    separator = "";
    for (const auto& record : snapshot.records) {
        out.raw(separator);
        writeRecord(out, record);
        separator = ",";
    }
    out.raw("]}");
    return out.take();
}

// The result starts as noFile with an empty snapshot, and each path changes only what differs. A
// missing file is kept apart from an unreadable one because the store goes on recording after the
// first but blocks recording after the second.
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
        // If decode throws, the assignment does not happen, so a refused file leaves the snapshot
        // empty.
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
        // A folder that already existed may have other permissions, so the mode is set separately
        // from creation.
        platform::setPermissions(folder, kFolderMode);
        // Encoding comes before the file is touched: a value that cannot be written throws here
        // and the old file remains.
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
    // The error_code overload does not throw for file system errors and reports none when the file
    // is absent, so only a real failure reaches the throw.
    fs::remove(path_, error);
    if (error)
        throw WriteError("remove " + path_.string() + ": " + error.message());
}

}  // namespace zavrino
