#include "common/ReadSleepDisabledProperty.hpp"

#include "common/SleepSettingReadError.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"

namespace zavrino {

bool readSleepDisabledProperty(const platform::Paths& paths) {
    const SimulatedSleepSetting::Reading reading = SimulatedSleepSetting(paths).read();
    switch (reading.state) {
        case SimulatedSleepSetting::State::rootDomainUnavailable:
            throw SleepSettingReadError(SleepSettingReadError::Kind::rootDomainUnavailable);
        case SimulatedSleepSetting::State::propertyUnavailable:
            throw SleepSettingReadError(SleepSettingReadError::Kind::propertyUnavailable);
        case SimulatedSleepSetting::State::invalidType:
            throw SleepSettingReadError(SleepSettingReadError::Kind::invalidPropertyType);
        case SimulatedSleepSetting::State::value:
            break;
    }
    return reading.sleepDisabled;
}

}  // namespace zavrino
