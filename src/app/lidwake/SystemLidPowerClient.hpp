#pragma once

#include <memory>
#include <optional>

#include "app/lidwake/LidPowerClient.hpp"
#include "foundation/Paths.hpp"
#include "platform/xpc/RootServiceCheck.hpp"
#include "platform/xpc/XpcConnector.hpp"

namespace zavrino {

/// The lease client of the application: every call is one exchange with the daemon over a connection of
/// its own, which demands the daemon's code-signing requirement of the service, and ends within 25 s.
/// An apply or stop reply that is not empty is thrown as `LidPowerClientError` with the reply as its
/// reason; an interruption or invalidation before the answer, or an answer of the wrong shape, as
/// "connectionUnavailable"; no answer within 25 s as "connectionTimedOut"; the connection's own error
/// (the service not reachable, or not the daemon) unchanged. Nothing is kept between calls.
///
/// Called on the main executor's thread, inside a task.
class SystemLidPowerClient final : public LidPowerClient {
  public:
    /// How long the daemon has to answer a call.
    static constexpr double kTimeoutSeconds = 25;

    /// Connects through `connector` (the machine's services, or a test's transport).
    explicit SystemLidPowerClient(std::shared_ptr<platform::XpcConnector> connector);
    /// The daemon of the machine under `paths`, checked with that machine's code signing; on this Linux
    /// system as a service that root runs from the program `daemonProgram` names.
    static std::shared_ptr<SystemLidPowerClient> onMachine(const platform::Paths& paths,
                                                           platform::ServiceProgramLocator daemonProgram);

    runtime::Task<LidRemoteStatus> status() override;
    runtime::Task<void> stopLease(std::optional<Uuid> session) override;
    /// Encodes `lease` first: a lease that cannot be encoded fails before any connection is made.
    runtime::Task<void> apply(LidLease lease) override;

  private:
    std::shared_ptr<platform::XpcConnector> connector_;
};

}  // namespace zavrino
