#include "platform/linux/LinuxPowerSources.hpp"

#include <cmath>

#include "platform/linux/DBusSignalWatch.hpp"

namespace zavrino::platform {

namespace {

constexpr const char* kDeviceInterface = "org.freedesktop.UPower.Device";
// UPower's device kinds.
constexpr std::uint32_t kKindBattery = 2;
constexpr std::uint32_t kKindUps = 3;

}  // namespace

LinuxPowerSources::LinuxPowerSources(DBusAddress bus) : bus_(std::move(bus)) {}

PowerSourcesSnapshot LinuxPowerSources::read(DBusConnection& connection) const {
    PowerSourcesSnapshot snapshot;
    // An error here (UPower missing, the bus gone) means no information at all.
    const int onBattery = connection.property<int>(kService, kPath, kService, "OnBattery", 'b');
    snapshot.providingType = onBattery != 0 ? "Battery Power" : "AC Power";
    try {
        const auto kind =
            connection.property<std::uint32_t>(kService, kDisplayDevice, kDeviceInterface, "Type", 'u');
        if (kind != kKindBattery && kind != kKindUps)
            return snapshot;
        nlohmann::json description = nlohmann::json::object();
        description["Type"] = kind == kKindBattery ? "InternalBattery" : "UPS";
        description["Is Present"] =
            connection.property<int>(kService, kDisplayDevice, kDeviceInterface, "IsPresent", 'b') != 0;
        const double percentage =
            connection.property<double>(kService, kDisplayDevice, kDeviceInterface, "Percentage", 'd');
        if (std::isfinite(percentage) && percentage >= 0 && percentage <= 100) {
            description["Current Capacity"] = static_cast<std::int64_t>(std::llround(percentage * 100));
            description["Max Capacity"] = kMaxCapacity;
        }
        snapshot.descriptions.push_back(std::move(description));
    } catch (const DBusError&) {
        // No display device: a machine whose batteries UPower cannot tell.
    }
    return snapshot;
}

std::optional<PowerSourcesSnapshot> LinuxPowerSources::snapshot() const {
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (!connection_ || !connection_->isOpen())
                connection_ = DBusConnection::open(bus_);
            return read(*connection_);
        } catch (const DBusError&) {
            // A connection that broke since the last reading gets one fresh try.
            const bool retry = connection_ && !connection_->isOpen();
            connection_.reset();
            if (!retry)
                return std::nullopt;
        }
    }
    return std::nullopt;
}

std::unique_ptr<NoticeSubscription> LinuxPowerSources::watchChanges(std::function<void()> onChange) {
    try {
        std::vector<DBusSignalWatch::Match> matches = {
            {kService, "", "org.freedesktop.DBus.Properties", "PropertiesChanged", ""},
            {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
             kService},
        };
        return std::make_unique<DBusSignalWatch>(
            DBusConnection::open(bus_), matches,
            [onChange](DBusConnection&, sd_bus_message*) { onChange(); });
    } catch (const DBusError&) {
        return nullptr;
    }
}

}  // namespace zavrino::platform
