#include "platform/linux/LinuxSleepSetting.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "foundation/FileSystem.hpp"
#include "runtime/Error.hpp"
#include "runtime/SystemContinuousClock.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr std::size_t kMaxRecordBytes = 4096;
constexpr std::int64_t kBillion = 1'000'000'000;
/// The line that dates the ask of a target recorded by name alone: "asked <target> <nanoseconds>".
constexpr std::string_view kAsked = "asked";

bool isTarget(std::string_view name) {
    return std::find(LinuxSleepSetting::kTargets.begin(), LinuxSleepSetting::kTargets.end(), name) !=
           LinuxSleepSetting::kTargets.end();
}

/// Fails the way sd-bus does, for a reply that does not hold what it should.
void check(int result, const char* what) {
    if (result < 0)
        throw DBusError::from(nullptr, result, what);
}

/// systemd took the call but did not answer it in time: it may still act on it.
bool timedOut(const DBusError& error) {
    const std::string& name = error.name();
    return name == "org.freedesktop.DBus.Error.Timeout" || name == "org.freedesktop.DBus.Error.NoReply" ||
           name == "System.Error.ETIMEDOUT";
}

/// The call got no answer of systemd's at all (timed out, or failed on this side): systemd may have
/// acted on it, or still may.
bool unanswered(const DBusError& error) {
    return timedOut(error) || error.name().rfind("System.Error.", 0) == 0;
}

std::int64_t wallNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kBillion + now.tv_nsec;
}

/// Whether `now` lies in the time a mask asked for `at` may take to be made. A time ahead of `now` is
/// of another clock (the wall clock set back since, or another boot's), and no mask is still coming.
bool masking(std::int64_t at, std::int64_t now) {
    return at <= now && now <= at + LinuxSleepSetting::kMaskingSeconds * kBillion;
}

}  // namespace

LinuxSleepSetting::LinuxSleepSetting(DBusAddress systemBus, fs::path record, fs::path runtimeUnits,
                                     double callTimeoutSeconds,
                                     std::shared_ptr<const runtime::ContinuousClock> clock)
    : systemBus_(std::move(systemBus)),
      record_(std::move(record)),
      runtimeUnits_(std::move(runtimeUnits)),
      callTimeoutSeconds_(callTimeoutSeconds),
      clock_(clock ? std::move(clock) : std::make_shared<runtime::SystemContinuousClock>()) {}

bool LinuxSleepSetting::isMasked(std::string_view state) {
    return state == "masked" || state == "masked-runtime";
}

std::string LinuxSleepSetting::unitFileState(DBusConnection& bus, std::string_view target) {
    const std::string name(target);
    DBusMessage reply = bus.call(kSystemd, kSystemdPath, kManager, "GetUnitFileState", "s", name.c_str());
    const char* state = nullptr;
    const int result = sd_bus_message_read(reply.get(), "s", &state);
    // An empty reply reads as nothing at all rather than failing.
    check(result == 0 || state == nullptr ? -EBADMSG : result, "GetUnitFileState reply");
    return state;
}

SleepSettingReading LinuxSleepSetting::read() const {
    using State = SleepSettingReading::State;
    std::optional<DBusConnection> bus;
    try {
        bus = DBusConnection::open(systemBus_, callTimeoutSeconds_);
    } catch (const DBusError&) {
        return {State::rootDomainUnavailable, false};
    }
    bool allMasked = true;
    for (std::string_view target : kTargets) {
        const std::string name(target);
        DBusMessage reply;
        try {
            reply = bus->call(kSystemd, kSystemdPath, kManager, "GetUnitFileState", "s", name.c_str());
        } catch (const DBusError& error) {
            // No systemd, or one that does not answer, is no setting at all; a systemd that does not
            // know a target has no setting for it.
            const bool local = error.name().rfind("System.Error.", 0) == 0;
            if (error.serviceMissing() || local)
                return {State::rootDomainUnavailable, false};
            return {State::propertyUnavailable, false};
        }
        const char* state = nullptr;
        if (sd_bus_message_read(reply.get(), "s", &state) <= 0 || state == nullptr)
            return {State::invalidType, false};
        allMasked = isMasked(state) && allMasked;
    }
    return {State::value, allMasked};
}

std::set<std::string> LinuxSleepSetting::recorded() const {
    std::set<std::string> targets;
    for (const auto& [target, entry] : readRecord().entries)
        targets.insert(target);
    return targets;
}

LinuxSleepSetting::Record LinuxSleepSetting::readRecord() const {
    Record owed;
    std::string text;
    struct stat status {};
    try {
        text = readFile(record_, kMaxRecordBytes);
    } catch (const FileError&) {
        return owed;
    }
    if (::stat(record_.c_str(), &status) != 0)
        return owed;
    owed.written = static_cast<std::int64_t>(status.st_mtim.tv_sec) * kBillion + status.st_mtim.tv_nsec;
    std::map<std::string, std::int64_t, std::less<>> asked;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // "<target>", "<target> <mask>" or "asked <target> <nanoseconds>".
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        const std::size_t space = line.find(' ');
        const std::string_view first = line.substr(0, space);
        if (first == kAsked && space != std::string_view::npos) {
            const std::string_view rest = line.substr(space + 1);
            const std::string_view target = rest.substr(0, rest.find(' '));
            const std::string_view number = rest.substr(std::min(rest.size(), target.size() + 1));
            std::int64_t at = 0;
            const auto [last, error] = std::from_chars(number.data(), number.data() + number.size(), at);
            if (isTarget(target) && error == std::errc() && last == number.data() + number.size())
                asked.emplace(target, at);
        } else if (!isTarget(first)) {
            continue;
        } else if (space == std::string_view::npos) {
            owed.entries.emplace(first, Entry{});
        } else if (const std::optional<MaskLink> mask = MaskLink::parse(line.substr(space + 1))) {
            owed.entries.emplace(first, Entry{mask, std::nullopt});
        }
    }
    for (const auto& [target, at] : asked) {
        if (const auto entry = owed.entries.find(target); entry != owed.entries.end() && !entry->second.mask)
            entry->second.asked = at;
    }
    return owed;
}

void LinuxSleepSetting::record(const Record& owed) const {
    if (owed.entries.empty()) {
        std::error_code ignored;
        fs::remove(record_, ignored);
        return;
    }
    std::string text;
    for (const auto& [target, entry] : owed.entries) {
        text += target;
        if (entry.mask) {
            text += ' ';
            text += entry.mask->text();
        }
        text += '\n';
        // The name alone comes first, as earlier writers read it; they pass over the line of the ask.
        if (!entry.mask && entry.asked)
            text += std::string(kAsked) + ' ' + target + ' ' + std::to_string(*entry.asked) + '\n';
    }
    createDirectories(record_.parent_path(), 0700);
    // Given its time before it takes the record's place: the time dates the targets an earlier writer
    // recorded by name alone, and a rewrite must not make them younger.
    const fs::path next = record_.string() + ".next";
    atomicWrite(next, text, 0600);
    const timespec times[2] = {{0, UTIME_OMIT}, {owed.written / kBillion, owed.written % kBillion}};
    if (::utimensat(AT_FDCWD, next.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw FileError("set the time of", next, errno);
    if (std::rename(next.c_str(), record_.c_str()) != 0)
        throw FileError("rename", next, errno);
}

fs::path LinuxSleepSetting::link(const std::string& target) const {
    return runtimeUnits_ / target;
}

std::int64_t LinuxSleepSetting::continuousNow() const {
    return std::llround(clock_->continuousNow() * static_cast<double>(kBillion));
}

bool LinuxSleepSetting::madeHere(const MaskLink& now, const Entry& entry, const Record& record) {
    if (entry.mask)
        return now == *entry.mask;
    // Asked for, and not seen since: however late systemd made it, it made it for this writer.
    if (entry.asked)
        return true;
    // An earlier writer's, recorded just before it was masked: one made soon after is that writer's,
    // one made later somebody else's.
    return now.changed <= record.written + kMaskingSeconds * kBillion;
}

bool LinuxSleepSetting::mayStillBeMade(const Entry& entry, const Record& record) const {
    if (entry.mask)
        return false;
    return entry.asked ? masking(*entry.asked, continuousNow()) : masking(record.written, wallNow());
}

void LinuxSleepSetting::change(DBusConnection& bus, const char* method,
                               const std::set<std::string>& targets) const {
    DBusMessage call;
    check(sd_bus_message_new_method_call(bus.get(), call.out(), kSystemd, kSystemdPath, kManager, method),
          method);
    check(sd_bus_message_open_container(call.get(), 'a', "s"), method);
    for (const std::string& target : targets)
        check(sd_bus_message_append(call.get(), "s", target.c_str()), method);
    check(sd_bus_message_close_container(call.get()), method);
    // Runtime only; a mask never replaces a unit file somebody put there (no force).
    if (std::string_view(method) == "MaskUnitFiles")
        check(sd_bus_message_append(call.get(), "bb", 1, 0), method);
    else
        check(sd_bus_message_append(call.get(), "b", 1), method);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    DBusMessage reply;
    const int result = sd_bus_call(bus.get(), call.get(), 0, &error, reply.out());
    if (result < 0) {
        DBusError failure = DBusError::from(&error, result, method);
        sd_bus_error_free(&error);
        throw failure;
    }
}

void LinuxSleepSetting::reload(DBusConnection& bus) const {
    try {
        bus.call(kSystemd, kSystemdPath, kManager, "Reload", "");
    } catch (const DBusError& error) {
        // A reload slower than the time-out is still under way: systemd took the call and finishes it.
        // What counts is the masks, and those are already as they should be.
        if (!timedOut(error))
            throw;
    }
}

void LinuxSleepSetting::noteMasks(DBusConnection& bus, const std::set<std::string>& targets, bool answered,
                                  Entries& entries) const {
    for (const std::string& target : targets) {
        if (const std::optional<MaskLink> mask = MaskLink::at(link(target)))
            entries[target] = Entry{mask, std::nullopt};
        else if (answered && !isMasked(unitFileState(bus, target)))
            entries.erase(target);
        // Masked, but not where this writer can see its mask, or perhaps still to be masked: recorded by
        // name alone.
    }
}

void LinuxSleepSetting::disable(DBusConnection& bus, Record owed) const {
    std::set<std::string> toMask;
    for (std::string_view target : kTargets) {
        if (!isMasked(unitFileState(bus, target)))
            toMask.emplace(target);
    }
    if (toMask.empty())
        return;
    // What the record already holds keeps its time: only the new asks are dated now.
    if (owed.entries.empty())
        owed.written = wallNow();
    const std::int64_t asked = continuousNow();
    for (const std::string& target : toMask)
        owed.entries[target] = Entry{std::nullopt, asked};
    record(owed);
    try {
        change(bus, "MaskUnitFiles", toMask);
    } catch (const DBusError& error) {
        // Refused, the call masked at most some of them: only those stay owed, the rest was never ours.
        // Unanswered, systemd may still mask any of them, and all stay owed; so does everything when
        // systemd cannot say.
        try {
            noteMasks(bus, toMask, !unanswered(error), owed.entries);
        } catch (const DBusError&) {
        }
        record(owed);
        throw;
    }
    noteMasks(bus, toMask, true, owed.entries);
    record(owed);
    reload(bus);
}

std::set<std::string> LinuxSleepSetting::restore(DBusConnection& bus, const Record& owed) const {
    // The masks still made here, each as it is now; and what stays owed while the restore is not done:
    // those, the targets whose masks may still be made, and the masks of others, to be named once it is.
    std::map<std::string, MaskLink> ours;
    Entries owing;
    std::set<std::string> others;
    for (const auto& [target, entry] : owed.entries) {
        std::optional<MaskLink> now = MaskLink::at(link(target));
        bool maskedUnseen = false;
        if (!now) {
            // A busy systemd answers only once it has done what it was asked before, a late mask
            // included: what is there is looked at again after its answer.
            maskedUnseen = unitFileState(bus, target) == "masked-runtime";
            now = MaskLink::at(link(target));
        }
        if (now && madeHere(*now, entry, owed)) {
            ours.emplace(target, *now);
            owing.emplace(target, Entry{now, std::nullopt});
        } else if (now || maskedUnseen) {
            others.insert(target);
            owing.emplace(target, entry);
        } else if (mayStillBeMade(entry, owed)) {
            owing.emplace(target, entry);
        }
    }
    // Each mask about to go is recorded as the link it is, so that after a restore cut short once it went,
    // the next one finds it gone rather than waiting for it by name.
    if (owing != owed.entries)
        record({owing, owed.written});

    std::set<std::string> targets;
    for (const auto& [target, mask] : ours)
        targets.insert(target);
    std::exception_ptr failure;
    if (!targets.empty()) {
        try {
            change(bus, "UnmaskUnitFiles", targets);
        } catch (const DBusError&) {
            // The call may have failed after systemd removed the masks: what is still there counts.
            failure = std::current_exception();
        }
    }
    const std::size_t before = owing.size();
    std::erase_if(owing, [&](const auto& entry) {
        return ours.contains(entry.first) && MaskLink::at(link(entry.first)) != entry.second.mask;
    });
    const bool removed = owing.size() < before;
    std::string owedStill;
    for (const auto& [target, entry] : owing) {
        if (!others.contains(target))
            owedStill += (owedStill.empty() ? "" : ", ") + target;
    }
    if (!owedStill.empty()) {
        record({owing, owed.written});
        if (failure)
            std::rethrow_exception(failure);
        if (removed)
            reload(bus);
        throw Error("not restored yet: " + owedStill +
                    " (a mask the lid helper asked for is still there, or may still be made)");
    }
    // Cleared before the reload, so that nothing makes a restore that is done run again.
    record({});
    if (!targets.empty())
        reload(bus);
    return others;
}

std::set<std::string> LinuxSleepSetting::write(bool sleepDisabled) const {
    DBusConnection bus = DBusConnection::open(systemBus_, callTimeoutSeconds_);
    const Record owed = readRecord();
    if (!sleepDisabled)
        return restore(bus, owed);
    disable(bus, owed);
    return {};
}

}  // namespace zavrino::platform
