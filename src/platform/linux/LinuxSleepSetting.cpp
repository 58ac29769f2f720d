#include "platform/linux/LinuxSleepSetting.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "foundation/FileSystem.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr std::size_t kMaxRecordBytes = 4096;
constexpr std::int64_t kBillion = 1'000'000'000;

bool isTarget(std::string_view name) {
    return std::find(LinuxSleepSetting::kTargets.begin(), LinuxSleepSetting::kTargets.end(), name) !=
           LinuxSleepSetting::kTargets.end();
}

/// Fails the way sd-bus does, for a reply that does not hold what it should.
void check(int result, const char* what) {
    if (result < 0)
        throw DBusError::from(nullptr, result, what);
}

}  // namespace

LinuxSleepSetting::LinuxSleepSetting(DBusAddress systemBus, fs::path record, fs::path runtimeUnits,
                                     double callTimeoutSeconds)
    : systemBus_(std::move(systemBus)),
      record_(std::move(record)),
      runtimeUnits_(std::move(runtimeUnits)),
      callTimeoutSeconds_(callTimeoutSeconds) {}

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
    for (const auto& [target, mask] : readRecord().masks)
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
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // "<target>" or "<target> <mask>".
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        const std::size_t space = line.find(' ');
        const std::string_view target = line.substr(0, space);
        if (!isTarget(target))
            continue;
        if (space == std::string_view::npos) {
            owed.masks.emplace(target, std::nullopt);
        } else if (const std::optional<MaskLink> mask = MaskLink::parse(line.substr(space + 1))) {
            owed.masks.emplace(target, mask);
        }
    }
    return owed;
}

void LinuxSleepSetting::record(const Masks& masks) const {
    if (masks.empty()) {
        std::error_code ignored;
        fs::remove(record_, ignored);
        return;
    }
    std::string text;
    for (const auto& [target, mask] : masks) {
        text += target;
        if (mask) {
            text += ' ';
            text += mask->text();
        }
        text += '\n';
    }
    createDirectories(record_.parent_path(), 0700);
    atomicWrite(record_, text, 0600);
}

fs::path LinuxSleepSetting::link(const std::string& target) const {
    return runtimeUnits_ / target;
}

bool LinuxSleepSetting::madeHere(const MaskLink& now, const std::optional<MaskLink>& recorded,
                                 const Record& record) {
    if (recorded)
        return now == *recorded;
    // Recorded just before it was masked, by a writer that did not get to note the mask: one made soon
    // after is that writer's, one made later somebody else's.
    return now.changed <= record.written + kMaskingSeconds * kBillion;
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
        const std::string& name = error.name();
        if (name != "org.freedesktop.DBus.Error.Timeout" && name != "org.freedesktop.DBus.Error.NoReply" &&
            name != "System.Error.ETIMEDOUT")
            throw;
    }
}

void LinuxSleepSetting::noteMasks(DBusConnection& bus, const std::set<std::string>& targets,
                                  Masks& masks) const {
    for (const std::string& target : targets) {
        if (const std::optional<MaskLink> mask = MaskLink::at(link(target)))
            masks[target] = mask;
        else if (!isMasked(unitFileState(bus, target)))
            masks.erase(target);
        // Masked, but not where this writer can see its mask: recorded by name alone.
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
    for (const std::string& target : toMask)
        owed.masks[target] = std::nullopt;
    record(owed.masks);
    try {
        change(bus, "MaskUnitFiles", toMask);
    } catch (const DBusError&) {
        // Keep owing only what did get masked; the rest was never ours. A systemd that cannot say
        // leaves everything owed.
        try {
            noteMasks(bus, toMask, owed.masks);
        } catch (const DBusError&) {
        }
        record(owed.masks);
        throw;
    }
    noteMasks(bus, toMask, owed.masks);
    record(owed.masks);
    reload(bus);
}

std::set<std::string> LinuxSleepSetting::restore(DBusConnection& bus, const Record& owed) const {
    // Masks that are still the ones made here, each as it is now.
    Masks ours;
    std::set<std::string> others;
    for (const auto& [target, recorded] : owed.masks) {
        const std::optional<MaskLink> now = MaskLink::at(link(target));
        if (now && madeHere(*now, recorded, owed))
            ours.emplace(target, now);
        else if (now || unitFileState(bus, target) == "masked-runtime")
            others.insert(target);
    }
    std::set<std::string> targets;
    for (const auto& [target, mask] : ours)
        targets.insert(target);
    if (!targets.empty()) {
        try {
            change(bus, "UnmaskUnitFiles", targets);
        } catch (const DBusError&) {
            // The call may have failed after systemd removed the masks: what is still there is still
            // owed, and only that.
            std::erase_if(ours,
                          [&](const auto& mask) { return MaskLink::at(link(mask.first)) != mask.second; });
            record(ours);
            if (!ours.empty())
                throw;
        }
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
