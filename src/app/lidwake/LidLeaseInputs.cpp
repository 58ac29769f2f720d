#include "app/lidwake/LidLeaseInputs.hpp"

namespace zavrino {

bool LidLeaseInputs::wantedIfServiceReady() const {
    return !stopping && !managingService && requested && phase == AwakePhase::active && session;
}

std::optional<LidLease> LidLeaseInputs::desiredLease() const {
    if (!serviceReady || !wantedIfServiceReady())
        return std::nullopt;

    LidLease lease;
    lease.sessionID = session->id;
    if (lastLease && lastLease->sessionID == session->id) {
        lease.continuousDeadline = lastLease->continuousDeadline;
    } else if (!session->endDate && session->deadline) {
        // The session's deadline lies on the controller's clock; the daemon measures on its own
        // continuous time, so the lease carries the time left added to that.
        lease.continuousDeadline = uptime() + (*session->deadline - sessionClockNow());
    }
    lease.absoluteDeadline = session->endDate;

    const bool battery = hasInternalBattery();
    if (battery && stopOnLowBattery)
        lease.lowBatteryThreshold = batteryThreshold.rawValue();
    lease.thermalProtection = stopOnThermalPressure;
    lease.stopOnBattery = battery && deactivateOnBattery;
    return lease;
}

}  // namespace zavrino
