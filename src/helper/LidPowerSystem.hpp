#pragma once

#include <cstddef>

namespace zavrino {

/// How the lease engine reaches the machine: the system-wide sleep setting and the owed-restore marker.
/// Every call blocks until it is done and throws on failure; the engine calls them only from inside
/// the daemon's serial operations, so implementations need no lock.
class LidPowerSystem {
  public:
    virtual ~LidPowerSystem() = default;

    /// True when system sleep is disabled. Throws `SleepSettingReadError` or another error.
    virtual bool readSleepDisabled() = 0;
    /// Writes the setting. Success only means the write reported success; the engine verifies.
    virtual void setSleepDisabled(bool sleepDisabled) = 0;

    virtual bool ownershipMarkerExists() = 0;
    /// The marker exists, durably, once this returns.
    virtual void createOwnershipMarker() = 0;
    /// The marker is gone once this returns.
    virtual void removeOwnershipMarker() = 0;

    /// Ends every write of the setting that an earlier run of the daemon left running and returns once
    /// they have ended, so that none can change the setting after a restore; how many it ended.
    virtual std::size_t endLeftoverWrites() = 0;
};

}  // namespace zavrino
