#pragma once

#include <string>

namespace zavrino {

/// The daemon's answer to a status request, exactly as it sent it: nothing is parsed or checked here.
/// Session identifiers are the UUIDs' canonical upper-case text; every text is empty when the daemon
/// has nothing to report.
struct LidRemoteStatus {
    /// The session whose lease the daemon holds.
    std::string activeID;
    /// The session whose lease the daemon ended last.
    std::string stoppedID;
    /// The daemon still owes a restore of the system sleep setting (reported only while it holds no
    /// lease).
    bool cleanupPending = false;
    /// The reason code of the daemon's last stop.
    std::string reason;

    bool operator==(const LidRemoteStatus&) const = default;
};

}  // namespace zavrino
