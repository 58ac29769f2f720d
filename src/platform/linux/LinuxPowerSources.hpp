#pragma once

#include <mutex>
#include <optional>

#include "platform/PowerSources.hpp"
#include "platform/linux/DBusAddress.hpp"
#include "platform/linux/DBusConnection.hpp"

namespace zavrino::platform {

/// This Linux system's power sources, as UPower tells them on the system bus:
///
///   providing type   "Battery Power" while UPower's OnBattery is true, "AC Power" while it is false
///   descriptions     UPower's display device (the machine's batteries taken together) when its Type is
///                    a battery: {"Type": "InternalBattery", "Is Present": IsPresent,
///                    "Current Capacity": Percentage in hundredths, "Max Capacity": 10000}; a display
///                    device of another type (an attached UPS) is described under its own type name
///
/// Capacities in hundredths of a percent keep the readers' rounding up to a whole percent faithful to
/// UPower's fractional percentage. Without a bus or without UPower the machine has no power-source
/// information (none). Change notices: UPower's property changes and UPower appearing or going away.
///
/// Thread-safe: readings share one connection under a lock; each watch has its own connection and thread.
class LinuxPowerSources final : public PowerSources {
  public:
    static constexpr const char* kService = "org.freedesktop.UPower";
    static constexpr const char* kPath = "/org/freedesktop/UPower";
    static constexpr const char* kDisplayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";
    static constexpr std::int64_t kMaxCapacity = 10000;

    explicit LinuxPowerSources(DBusAddress bus = DBusAddress::system());

    std::optional<PowerSourcesSnapshot> snapshot() const override;
    std::unique_ptr<NoticeSubscription> watchChanges(std::function<void()> onChange) override;

  private:
    /// Throws `DBusError`.
    PowerSourcesSnapshot read(DBusConnection& connection) const;

    DBusAddress bus_;
    mutable std::mutex mutex_;
    mutable std::optional<DBusConnection> connection_;
};

}  // namespace zavrino::platform
