/*
 * Builds the set from one reading per target over a single connection, so it holds successive
 * answers and not one snapshot. A DBusError from any reading leaves before the return, so a caller
 * never gets a partial set.
 */
#include "platform/linux/LinuxSleepTargetMasks.hpp"

#include <string_view>
#include <utility>

#include "platform/linux/DBusConnection.hpp"
#include "platform/linux/LinuxSleepSetting.hpp"

namespace zavrino::platform {

LinuxSleepTargetMasks::LinuxSleepTargetMasks(DBusAddress systemBus, double callTimeoutSeconds)
    : systemBus_(std::move(systemBus)), callTimeoutSeconds_(callTimeoutSeconds) {}

std::set<std::string> LinuxSleepTargetMasks::masked() const {
    DBusConnection bus = DBusConnection::open(systemBus_, callTimeoutSeconds_);
    std::set<std::string> found;
    for (std::string_view target : LinuxSleepSetting::kTargets) {
        if (LinuxSleepSetting::isMasked(LinuxSleepSetting::unitFileState(bus, target)))
            found.emplace(target);
    }
    return found;
}

}  // namespace zavrino::platform
