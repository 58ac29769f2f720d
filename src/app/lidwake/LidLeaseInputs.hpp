#pragma once

#include <functional>
#include <optional>

#include "app/engine/AwakePhase.hpp"
#include "app/engine/BatteryThreshold.hpp"
#include "app/engine/KeepAwakeSession.hpp"
#include "common/LidLease.hpp"

namespace zavrino {

/// Everything the wanted lid-closed protection lease depends on, read at one moment: the coordinator's
/// own flags, the background service, the keep-awake session and the user's protection preferences.
/// The readings that cost something (the power sources, the clocks) are taken only once a lease is
/// wanted at all.
struct LidLeaseInputs {
    /// Quitting or installing an update: no lease is wanted.
    bool stopping = false;
    /// The background service is being removed or reinstalled: no lease is wanted.
    bool managingService = false;
    /// The user has turned lid-closed protection on.
    bool requested = false;
    /// The background service is registered, approved and answered for this installation.
    bool serviceReady = false;
    AwakePhase phase = AwakePhase::inactive;
    std::optional<KeepAwakeSession> session;
    /// The lease the daemon last accepted.
    std::optional<LidLease> lastLease;

    bool stopOnLowBattery = false;
    BatteryThreshold batteryThreshold = BatteryThreshold::twenty;
    bool stopOnThermalPressure = false;
    bool deactivateOnBattery = false;

    /// Whether the machine has a built-in battery; the battery rules only exist on one that has.
    std::function<bool()> hasInternalBattery;
    /// The continuous time the daemon measures lease deadlines on, in seconds.
    std::function<double()> uptime;
    /// The clock the session's deadline is on (the session controller's continuous clock).
    std::function<double()> sessionClockNow;

    /// Whether a lease would be wanted if the service were ready: not stopping, the service not being
    /// managed, the protection asked for and an active session.
    bool wantedIfServiceReady() const;
    /// The lease wanted now, or none. None while stopping, while the service is managed, when the user
    /// has not asked for the protection, when the service is not ready, when the session is not active
    /// or when there is no session, tested in that order. A renewal for the session of `lastLease`
    /// repeats its continuous deadline, so a held lease keeps its terms however much time passed; a
    /// session until a date carries only that date, an indefinite one no deadline at all.
    std::optional<LidLease> desiredLease() const;
};

}  // namespace zavrino
