#pragma once

#include <cstdint>
#include <string>

namespace zavrino::platform {

/// Activities of this process that tell the system not to throttle it (timers coalesced, the process
/// napped) while work the user asked for runs in the background.
///
/// Used on the main thread only.
class ProcessActivities {
  public:
    /// What an activity asks of the system, as a bit set.
    using Options = std::uint64_t;
    /// Work the user started that must not be throttled, but during which the machine may still go to
    /// idle sleep.
    static constexpr Options kUserInitiatedAllowingIdleSystemSleep = 0x00EFFFFF;

    /// Names one begun activity; 0 is never one.
    using Token = std::uint64_t;

    virtual ~ProcessActivities() = default;

    /// Begins an activity with `options`; `reason` says why, for diagnostics.
    virtual Token beginActivity(Options options, const std::string& reason) = 0;
    /// Ends the activity `token` began; an unknown or already ended token is ignored.
    virtual void endActivity(Token token) = 0;
};

}  // namespace zavrino::platform
