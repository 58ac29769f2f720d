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
        const std::string name(target);
        DBusMessage reply =
            bus.call(LinuxSleepSetting::kSystemd, "/org/freedesktop/systemd1",
                     "org.freedesktop.systemd1.Manager", "GetUnitFileState", "s", name.c_str());
        const char* state = nullptr;
        const int result = sd_bus_message_read(reply.get(), "s", &state);
        if (result <= 0 || state == nullptr)
            throw DBusError::from(nullptr, result < 0 ? result : -EBADMSG, "GetUnitFileState reply");
        const std::string_view text(state);
        if (text == "masked" || text == "masked-runtime")
            found.insert(name);
    }
    return found;
}

}  // namespace zavrino::platform
