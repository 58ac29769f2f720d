#pragma once

#include <memory>

#include "foundation/Paths.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/RootServiceCheck.hpp"
#include "platform/xpc/XpcCallThreads.hpp"
#include "platform/xpc/XpcConnector.hpp"

namespace zavrino::platform {

/// Connections to the Mach services of the machine under `paths`, over the XPC stand-in, each service
/// checked with the machine's code signing: on a simulated machine by the program its process runs; on
/// this Linux system, where a service is root's and its process closed to the user, as a service that
/// root runs from the program `serviceProgram` names (see RootServiceCheck). One code signing serves
/// every connection for the life of the connector, so a service's program is read once, not on every
/// call. Each message is one blocking exchange, on one of the connector's call threads, that ends by the
/// message's time limit at the latest. Thread-safe.
class MachineXpcConnector final : public XpcConnector {
  public:
    MachineXpcConnector(Paths paths, ServiceProgramLocator serviceProgram);

    std::unique_ptr<XpcClientConnection> connect(const std::string& serviceName,
                                                 const std::string& requirement) override;

  private:
    Paths paths_;
    ServiceProgramLocator serviceProgram_;
    CodeSigning signing_;
    std::shared_ptr<XpcCallThreads> threads_;
};

}  // namespace zavrino::platform
