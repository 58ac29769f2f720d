#pragma once

namespace zavrino::platform {

/// What a read of the machine's system-wide sleep setting (the power-management root domain's
/// "SleepDisabled" property, or what stands for it) found.
struct SleepSettingReading {
    enum class State {
        /// The power-management root domain (or the service that stands for it) is not there.
        rootDomainUnavailable,
        /// It has no such setting.
        propertyUnavailable,
        /// The setting holds something other than a Boolean.
        invalidType,
        /// `sleepDisabled` holds the setting.
        value,
    };

    State state = State::propertyUnavailable;
    /// Meaningful only when `state` is `value`: true when system sleep is disabled.
    bool sleepDisabled = false;

    bool operator==(const SleepSettingReading&) const = default;
};

}  // namespace zavrino::platform
