#pragma once

#include <string_view>

namespace zavrino {

/// Why the lease engine was asked to restore system sleep, when the request is not the end of a lease
/// with a status reason (those pass their reason code). Only logged.
struct LidCleanupReason {
    /// An apply found an unfinished restore.
    static constexpr std::string_view preApplyResidual = "preApplyResidual";
    /// An apply found the held lease past its renewal time.
    static constexpr std::string_view leaseExpiredOnRenewal = "leaseExpiredOnRenewal";
    /// An apply's write or verification failed.
    static constexpr std::string_view applyWriteFailed = "applyWriteFailed";
    /// A tick found an unfinished restore and no lease.
    static constexpr std::string_view idleResidualRetry = "idleResidualRetry";
    /// A stop request.
    static constexpr std::string_view explicitStop = "explicitStop";
    /// The daemon is being stopped (by the service manager, or by a person with an interrupt).
    static constexpr std::string_view daemonStopping = "daemonStopping";
    /// The daemon found the owed-restore marker when it started.
    static constexpr std::string_view startupRecovery = "startupRecovery";
};

}  // namespace zavrino
