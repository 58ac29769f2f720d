#pragma once

#include <memory>
#include <optional>

#include "platform/PowerSources.hpp"
#include "platform/linux/DBusAddress.hpp"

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
/// information (none).
///
/// Like the desktop, it reads UPower's properties once and then follows its PropertiesChanged signals and
/// its name's owner (read afresh when UPower starts, forgotten when it goes), on a connection and thread of
/// its own, so a snapshot is a copy of what is known and never waits for UPower; only the very first one
/// waits, at most `firstReadingWait`, for UPower's first answer. Change notices: every change followed.
///
/// Thread-safe.
class LinuxPowerSources final : public PowerSources {
  public:
    static constexpr const char* kService = "org.freedesktop.UPower";
    static constexpr const char* kPath = "/org/freedesktop/UPower";
    static constexpr const char* kDisplayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";
    static constexpr const char* kDeviceInterface = "org.freedesktop.UPower.Device";
    static constexpr std::int64_t kMaxCapacity = 10000;
    static constexpr double kFirstReadingWait = 1;

    explicit LinuxPowerSources(DBusAddress bus = DBusAddress::system(),
                               double firstReadingWait = kFirstReadingWait);
    ~LinuxPowerSources() override;
    LinuxPowerSources(const LinuxPowerSources&) = delete;
    LinuxPowerSources& operator=(const LinuxPowerSources&) = delete;

    std::optional<PowerSourcesSnapshot> snapshot() const override;
    /// None without a bus.
    std::unique_ptr<NoticeSubscription> watchChanges(std::function<void()> onChange) override;

  private:
    class Follower;

    /// None without a bus.
    std::shared_ptr<Follower> follower_;
};

}  // namespace zavrino::platform
