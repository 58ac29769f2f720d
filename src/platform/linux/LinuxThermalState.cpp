/*
 * Derives one thermal level by comparing the temperature of each thermal zone in a folder with
 * that zone's own trip points. thermalState walks the zones and keeps the worst level zoneState
 * reports, which in turn is the worst trip that zone has reached. A failed temperature read
 * travels up as an empty optional, so one unreadable zone is skipped and does not hide the others.
 * Nothing is cached: each call reads the files again.
 */
#include "platform/linux/LinuxThermalState.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "foundation/FileSystem.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute is one short line; anything longer is not one of these.
constexpr std::size_t kMaxAttributeBytes = 64;

std::optional<std::string> readAttribute(const fs::path& file) {
    try {
        std::string text = readFile(file, kMaxAttributeBytes);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    } catch (const FileError&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> readMillidegrees(const fs::path& file) {
    const std::optional<std::string> text = readAttribute(file);
    if (!text || text->empty())
        return std::nullopt;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    // The whole text must be a number: "45000" passes, while "45000x" stops early and is refused.
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

std::int64_t tripState(const std::string& type) {
    if (type == "critical")
        return ThermalState::critical;
    if (type == "hot" || type == "passive")
        return ThermalState::serious;
    return ThermalState::nominal;
}

}  // namespace

LinuxThermalState::LinuxThermalState(fs::path folder) : folder_(std::move(folder)) {}

std::optional<std::int64_t> LinuxThermalState::zoneState(const fs::path& zone) {
    const std::optional<std::int64_t> temperature = readMillidegrees(zone / "temp");
    if (!temperature)
        return std::nullopt;
    std::int64_t state = nominal;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(zone, error)) {
        // "trip_point_<n>_type" names a trip; its temperature lies beside it.
        const std::string name = entry.path().filename().string();
        constexpr std::string_view prefix = "trip_point_";
        constexpr std::string_view suffix = "_type";
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::int64_t kind = tripState(readAttribute(entry.path()).value_or(""));
        if (kind == nominal)
            continue;
        // "trip_point_0_type" is cut to "trip_point_0", which leads to "trip_point_0_temp".
        const std::string stem = name.substr(0, name.size() - suffix.size());
        const std::optional<std::int64_t> trip = readMillidegrees(zone / (stem + "_temp"));
        // A trip at zero or below is passed over, as an ordinary temperature would already exceed
        // it. At 95000, with a passive trip at 90000 and a critical one at 105000, the state is
        // serious.
        if (trip && *trip > 0 && *temperature >= *trip)
            state = std::max(state, kind);
    }
    return state;
}

std::int64_t LinuxThermalState::thermalState() const {
    std::error_code error;
    bool zones = false;
    std::optional<std::int64_t> hottest;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_, error)) {
        if (entry.path().filename().string().rfind("thermal_zone", 0) != 0)
            continue;
        zones = true;
        if (const auto state = zoneState(entry.path()))
            hottest = std::max(hottest.value_or(nominal), *state);
    }
    if (hottest)
        return *hottest;
    // Zones that exist but gave no temperature are unreadable; a folder that holds none, or cannot
    // be opened, counts as nominal.
    return zones ? unreadable : nominal;
}

// The callback is dropped and no subscription is made, so a change shows only when thermalState is
// called again.
std::unique_ptr<NoticeSubscription> LinuxThermalState::watchChanges(std::function<void()> /*onChange*/) {
    return nullptr;
}

}  // namespace zavrino::platform
