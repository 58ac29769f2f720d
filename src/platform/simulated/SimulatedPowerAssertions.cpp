/*
 * Keeps power assertions as one JSON file each in a shared folder, so the file system is the state
 * that separate processes have in common. Creating checks the request, asks for an injected fault,
 * then publishes a complete entry by hard-linking it under a random identifier; releasing reads
 * that entry back and unlinks it only for the owner that made it. Listing skips what is not a
 * valid entry and deletes entries whose process or boot is gone. An owner is a pid together with a
 * start time, and both releasing and listing compare the two.
 */
#include "platform/simulated/SimulatedPowerAssertions.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <system_error>

#include "foundation/FileSystem.hpp"
#include "foundation/Json.hpp"
#include "platform/KernelInfo.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

// Bounds both the entry files and the faults file: 65536 bytes.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr const char* kFaultsFile = "faults.json";

fs::path entryPath(const fs::path& directory, std::uint32_t id) {
    return directory / (std::to_string(id) + ".json");
}

/// The identifier an entry file is named after, or none for any other file.
std::optional<std::uint32_t> idOfFileName(const std::string& name) {
    constexpr std::string_view suffix = ".json";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    std::string_view digits(name.data(), name.size() - suffix.size());
    std::uint32_t id = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole stem must be a nonzero number that fits 32 bits. "12.json" gives 12; "12a.json"
    // stops early, "4294967296.json" overflows, and "faults.json" fails at its first character.
    if (error != std::errc() || end != digits.data() + digits.size() || id == 0)
        return std::nullopt;
    return id;
}

// The ten keys must stay in step with decode, which reads the same ten back.
json::Json encode(const SimulatedPowerAssertions::Entry& entry) {
    return json::Json{
        {"id", entry.id},
        {"type", entry.type},
        {"name", entry.name},
        {"details", entry.details},
        {"timeoutSeconds", entry.timeoutSeconds},
        {"timeoutAction", entry.timeoutAction},
        {"pid", entry.owner.pid},
        {"processStart", entry.owner.startTime},
        {"boot", entry.boot},
        {"createdAt", entry.createdAt},
    };
}

SimulatedPowerAssertions::Entry decode(const std::string& text) {
    json::Json object = json::parseObject(text);
    SimulatedPowerAssertions::Entry entry;
    entry.id = static_cast<std::uint32_t>(json::requireInt(object, "id"));
    entry.type = json::requireString(object, "type");
    entry.name = json::requireString(object, "name");
    entry.details = json::requireString(object, "details");
    entry.timeoutSeconds = json::requireDouble(object, "timeoutSeconds");
    entry.timeoutAction = json::requireString(object, "timeoutAction");
    entry.owner.pid = static_cast<pid_t>(json::requireInt(object, "pid"));
    entry.owner.startTime = static_cast<std::uint64_t>(json::requireInt(object, "processStart"));
    entry.boot = json::requireInt(object, "boot");
    entry.createdAt = json::requireDouble(object, "createdAt");
    return entry;
}

// Turns an Error from reading or decoding into none, so one bad file does not end a listing and
// release can treat it like a missing one.
std::optional<SimulatedPowerAssertions::Entry> readEntry(const fs::path& path) {
    try {
        return decode(readFile(path, kMaxFileBytes));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Going through the unsigned type keeps the low 32 bits, so 3758097084 and -536870212 give the
// same status.
std::int32_t asStatus(const json::Json& value) {
    // Written either as the signed value or as its unsigned 32-bit pattern (0xe00002bc = 3758097084).
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(json::asInt(value, "status")));
}

/// The status the machine is told to fail a call with, or success. A missing or unreadable faults file
/// injects nothing.
std::int32_t injectedFault(const fs::path& directory, std::string_view call, std::string_view type) {
    try {
        json::Json faults = json::parseObject(readFile(directory / kFaultsFile, kMaxFileBytes));
        auto it = faults.find(call);
        if (it == faults.end())
            return ioreturn::success;
        // A bare number under the call's name applies whatever the type is.
        if (!it->is_object())
            return asStatus(*it);
        // The exact type goes before "*". A status of 0 does not end the search, so {"A": 0, "*":
        // 5} gives 5 for type A.
        for (std::string_view key : {type, std::string_view("*")}) {
            auto match = it->find(key);
            if (match != it->end() && asStatus(*match) != ioreturn::success)
                return asStatus(*match);
        }
    } catch (const Error&) {
    }
    return ioreturn::success;
}

// A running pid is not enough: the start time must match too, or a new process that got the same
// pid would keep an ended owner's entries alive.
bool ownerRuns(const SimulatedPowerAssertions::Owner& owner) {
    auto start = processStartTime(owner.pid);
    return start && *start == owner.startTime;
}

std::uint32_t randomID(std::mt19937& generator) {
    // IOKit identifiers are positive 32-bit numbers; 0 is "no assertion".
    return std::uniform_int_distribution<std::uint32_t>(1, 0x7fffffffu)(generator);
}

}  // namespace

SimulatedPowerAssertions::Owner SimulatedPowerAssertions::Owner::current() {
    pid_t pid = ::getpid();
    return Owner{pid, processStartTime(pid).value_or(0)};
}

// The limit itself counts as passed: created at 100 with a time-out of 60, the entry is timed out
// from 160 on. Zero seconds means no time-out.
bool SimulatedPowerAssertions::Entry::timedOut(double now) const {
    return timeoutSeconds > 0 && now >= createdAt + timeoutSeconds;
}

// Only the turn-off action ends an assertion; with another action it stays in force after its
// time-out.
bool SimulatedPowerAssertions::Entry::inForce(double now) const {
    return !(timedOut(now) && timeoutAction == kTimeoutActionTurnOff);
}

SimulatedPowerAssertions::SimulatedPowerAssertions(Paths paths, std::function<double()> continuousNow,
                                                   Owner owner)
    : paths_(std::move(paths)), continuousNow_(std::move(continuousNow)), owner_(owner) {}

fs::path SimulatedPowerAssertions::directory(const Paths& paths) {
    return paths.simulatedMachine() / "assertions";
}

PowerAssertions::Created SimulatedPowerAssertions::create(const PowerAssertionRequest& request) {
    // Finiteness is tested separately because NaN would pass the < 0 comparison. Zero is accepted
    // and means no time-out.
    if (request.type.empty() || request.name.empty() || !std::isfinite(request.timeoutSeconds) ||
        request.timeoutSeconds < 0) {
        return {ioreturn::badArgument, 0};
    }
    fs::path folder = directory(paths_);
    // Asked before anything is written, so an injected failure leaves no entry behind.
    if (std::int32_t fault = injectedFault(folder, "create", request.type); fault != ioreturn::success)
        return {fault, 0};

    Entry entry;
    entry.type = request.type;
    entry.name = request.name;
    entry.details = request.details;
    entry.timeoutSeconds = request.timeoutSeconds;
    entry.timeoutAction = request.timeoutAction;
    entry.owner = owner_;
    // The creation time counts from boot, so it has a meaning only together with the boot it was
    // taken in.
    entry.boot = bootTime();
    entry.createdAt = continuousNow_();

    std::random_device entropy;
    std::mt19937 generator(entropy());
    try {
        createDirectories(folder, 0755);
        // Only an identifier already in use leads to another round, with a fresh identifier and
        // pending name. Sixteen collisions, another link failure or a FileError end in the general
        // error with identifier 0.
        for (int attempt = 0; attempt < 16; ++attempt) {
            entry.id = randomID(generator);
            // The entry is written completely under a name no reader looks at, then linked to its own
            // name, which fails when another assertion already has that identifier.
            char pendingName[48];
            // The leading dot makes idOfFileName reject the name, and the random part keeps
            // creators in different processes from writing to the same pending file.
            std::snprintf(pendingName, sizeof pendingName, ".pending-%08x.json", randomID(generator));
            fs::path pending = folder / pendingName;
            atomicWrite(pending, json::compact(encode(entry)), 0644);
            // A rename would replace an existing entry of another process; a hard link refuses
            // with EEXIST.
            int linked = ::link(pending.c_str(), entryPath(folder, entry.id).c_str());
            // Saved at once, because the unlink that follows can overwrite errno.
            int code = errno;
            ::unlink(pending.c_str());
            if (linked == 0)
                return {ioreturn::success, entry.id};
            if (code != EEXIST)
                return {ioreturn::error, 0};
        }
    } catch (const FileError&) {
    }
    return {ioreturn::error, 0};
}

std::int32_t SimulatedPowerAssertions::release(std::uint32_t id) {
    fs::path folder = directory(paths_);
    fs::path path = entryPath(folder, id);
    auto entry = readEntry(path);
    // An assertion of another process answers notFound just like a missing one, so a process can
    // release only what belongs to its own owner.
    if (id == 0 || !entry || entry->owner != owner_)
        return ioreturn::notFound;
    // The fault is chosen by the stored type, which is why the entry is read first. A fault leaves
    // the file in place, so the assertion stays held and a later release can succeed.
    if (std::int32_t fault = injectedFault(folder, "release", entry->type); fault != ioreturn::success)
        return fault;
    // The file may have been removed between reading and unlinking, by another release or by a
    // listing; that counts as not found, not as an error.
    if (::unlink(path.c_str()) != 0)
        return errno == ENOENT ? ioreturn::notFound : ioreturn::error;
    return ioreturn::success;
}

std::vector<SimulatedPowerAssertions::Entry> SimulatedPowerAssertions::held(const Paths& paths) {
    std::vector<Entry> entries;
    std::error_code error;
    fs::directory_iterator it(directory(paths), error);
    // A folder that does not exist yet means that nothing is held.
    if (error)
        return entries;
    std::int64_t boot = bootTime();
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const fs::directory_entry& file = *it;
        auto id = idOfFileName(file.path().filename().string());
        if (!id)
            continue;
        auto entry = readEntry(file.path());
        // The content must agree with the name: a file "5.json" that holds identifier 7 is skipped
        // but not deleted.
        if (!entry || entry->id != *id)
            continue;
        // Start times count from boot, so a pid and start time could match by chance after a
        // restart; the boot comparison rules that out. When the current boot time is 0 the
        // comparison is left out and the owner check decides alone.
        if ((boot != 0 && entry->boot != boot) || !ownerRuns(entry->owner)) {
            // The machine drops what an ended process held.
            ::unlink(file.path().c_str());
            continue;
        }
        entries.push_back(std::move(*entry));
    }
    // Directory iteration has no defined order, so the order by identifier is made here.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    return entries;
}

}  // namespace zavrino::platform
