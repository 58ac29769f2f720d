#pragma once

#include "foundation/Paths.hpp"
#include "platform/SleepSettingReading.hpp"

namespace zavrino {

/// Reads the system-wide sleep setting (the power-management root domain's "SleepDisabled"
/// property) of the machine that `paths` describe: the simulated machine's property under a platform
/// root, else this Linux system's, where sleep is disabled while systemd's sleep targets are all masked.
/// True when system sleep is disabled.
/// Throws `SleepSettingReadError`: no root domain, no property, or a property that is not a Boolean.
/// Synchronous; safe from any thread.
bool readSleepDisabledProperty(const platform::Paths& paths);

/// The value of a reading, or its `SleepSettingReadError`.
bool sleepDisabledOf(const platform::SleepSettingReading& reading);

}  // namespace zavrino
