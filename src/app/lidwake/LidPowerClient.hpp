#pragma once

#include <optional>

#include "app/lidwake/LidRemoteStatus.hpp"
#include "common/LidLease.hpp"
#include "runtime/Task.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

/// The coordinator's only way to the daemon's lease operations. Each call is one request, with nothing
/// kept between calls. A failure is thrown: `LidPowerClientError` with the daemon's reply or the
/// client's own transport codes, or the platform's connection error as the transport reported it.
///
/// Called on the main executor's thread, inside a task.
class LidPowerClient {
  public:
    virtual ~LidPowerClient() = default;

    /// The daemon's lease state.
    virtual runtime::Task<LidRemoteStatus> status() = 0;
    /// Ends the lease of `session`; with none, asks the daemon to finish an owed restore while it holds
    /// no lease. Returns once the daemon confirmed that the sleep setting is restored.
    virtual runtime::Task<void> stopLease(std::optional<Uuid> session) = 0;
    /// Hands the daemon `lease` (a first apply or a renewal).
    virtual runtime::Task<void> apply(LidLease lease) = 0;
};

}  // namespace zavrino
