#include "platform/linux/LinuxSleepSetting.hpp"

#include <algorithm>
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

bool isTarget(std::string_view name) {
    return std::find(LinuxSleepSetting::kTargets.begin(), LinuxSleepSetting::kTargets.end(), name) !=
           LinuxSleepSetting::kTargets.end();
}

bool isMasked(std::string_view state) {
    return state == "masked" || state == "masked-runtime";
}

/// Fails the way sd-bus does, for a reply that does not hold what it should.
void check(int result, const char* what) {
    if (result < 0)
        throw DBusError::from(nullptr, result, what);
}

}  // namespace

LinuxSleepSetting::LinuxSleepSetting(DBusAddress systemBus, fs::path record, double callTimeoutSeconds)
    : systemBus_(std::move(systemBus)), record_(std::move(record)), callTimeoutSeconds_(callTimeoutSeconds) {}

std::string LinuxSleepSetting::unitFileState(DBusConnection& bus, std::string_view target) const {
    const std::string name(target);
    DBusMessage reply = bus.call(kSystemd, kSystemdPath, kManager, "GetUnitFileState", "s", name.c_str());
    const char* state = nullptr;
    check(sd_bus_message_read(reply.get(), "s", &state), "GetUnitFileState reply");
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
    std::string text;
    try {
        text = readFile(record_, kMaxRecordBytes);
    } catch (const FileError&) {
        return {};
    }
    std::set<std::string> targets;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (isTarget(line))
            targets.emplace(line);
        start = end + 1;
    }
    return targets;
}

void LinuxSleepSetting::record(const std::set<std::string>& targets) const {
    if (targets.empty()) {
        std::error_code ignored;
        fs::remove(record_, ignored);
        return;
    }
    std::string text;
    for (const std::string& target : targets)
        text += target + "\n";
    createDirectories(record_.parent_path(), 0700);
    atomicWrite(record_, text, 0600);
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

std::set<std::string> LinuxSleepSetting::stillMasked(DBusConnection& bus,
                                                     const std::set<std::string>& targets) const {
    std::set<std::string> masked;
    for (const std::string& target : targets) {
        if (isMasked(unitFileState(bus, target)))
            masked.insert(target);
    }
    return masked;
}

void LinuxSleepSetting::write(bool sleepDisabled) const {
    DBusConnection bus = DBusConnection::open(systemBus_, callTimeoutSeconds_);
    std::set<std::string> ours = recorded();
    if (!sleepDisabled) {
        if (ours.empty())
            return;
        try {
            change(bus, "UnmaskUnitFiles", ours);
        } catch (const DBusError&) {
            // The call may have failed after systemd removed the masks: what is still masked is still
            // owed, and only that. A systemd that cannot say leaves everything owed.
            const std::set<std::string> owed = stillMasked(bus, ours);
            record(owed);
            if (!owed.empty())
                throw;
        }
        // Cleared before the reload, so that nothing makes a restore that is done run again.
        record({});
        reload(bus);
        return;
    }
    std::set<std::string> toMask;
    for (std::string_view target : kTargets) {
        if (!isMasked(unitFileState(bus, target)))
            toMask.emplace(target);
    }
    if (toMask.empty())
        return;
    std::set<std::string> owed = ours;
    owed.insert(toMask.begin(), toMask.end());
    record(owed);
    try {
        change(bus, "MaskUnitFiles", toMask);
    } catch (const DBusError&) {
        // Keep owing only what did get masked; the rest was never ours.
        for (const std::string& target : toMask) {
            try {
                if (!isMasked(unitFileState(bus, target)))
                    owed.erase(target);
            } catch (const DBusError&) {
            }
        }
        record(owed);
        throw;
    }
    reload(bus);
}

}  // namespace zavrino::platform
