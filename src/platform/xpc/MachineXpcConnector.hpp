#pragma once

#include <memory>

#include "foundation/Paths.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/XpcCallThreads.hpp"
#include "platform/xpc/XpcConnector.hpp"

namespace zavrino::platform {

/// Connections to the Mach services of the machine under `paths`, over the XPC stand-in, each service
/// checked with the machine's code signing. One code signing serves every connection for the life of
/// the connector, so a service's program is read once, not on every call. Each message is one blocking
/// exchange, on one of the connector's call threads, that ends by the message's time limit at the
/// latest. Thread-safe.
class MachineXpcConnector final : public XpcConnector {
  public:
    explicit MachineXpcConnector(Paths paths);

    std::unique_ptr<XpcClientConnection> connect(const std::string& serviceName,
                                                 const std::string& requirement) override;

  private:
    Paths paths_;
    CodeSigning signing_;
    std::shared_ptr<XpcCallThreads> threads_;
};

}  // namespace zavrino::platform
