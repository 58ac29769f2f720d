/*
 * Reads the sleep setting of the simulated or the Linux machine and passes either reading through
 * sleepDisabledOf, so both kinds report failure with the same exceptions.
 */
#include "common/ReadSleepDisabledProperty.hpp"

#include "common/SleepSettingReadError.hpp"
#include "platform/linux/LinuxSleepSetting.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"

namespace zavrino {

bool sleepDisabledOf(const platform::SleepSettingReading& reading) {
    using State = platform::SleepSettingReading::State;
    // The three failure states leave by throwing, so a failed reading cannot pass for a plain
    // false; sleepDisabled is looked at only after State::value.
    switch (reading.state) {
        case State::rootDomainUnavailable:
            throw SleepSettingReadError(SleepSettingReadError::Kind::rootDomainUnavailable);
        case State::propertyUnavailable:
            throw SleepSettingReadError(SleepSettingReadError::Kind::propertyUnavailable);
        case State::invalidType:
            throw SleepSettingReadError(SleepSettingReadError::Kind::invalidPropertyType);
        case State::value:
            break;
    }
    return reading.sleepDisabled;
}

bool readSleepDisabledProperty(const platform::Paths& paths) {
    if (paths.root())
        return sleepDisabledOf(SimulatedSleepSetting(paths).read());
    return sleepDisabledOf(platform::LinuxSleepSetting().read());
}

}  // namespace zavrino
