#pragma once

#include "foundation/Paths.hpp"

namespace zavrino {

/// Reads the system-wide sleep setting (the power-management root domain's "SleepDisabled"
/// property) of the machine that `paths` describe. True when system sleep is disabled.
/// Throws `SleepSettingReadError`: no root domain, no property, or a property that is not a Boolean.
/// Synchronous; safe from any thread.
bool readSleepDisabledProperty(const platform::Paths& paths);

}  // namespace zavrino
