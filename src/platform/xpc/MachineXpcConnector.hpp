#pragma once

#include "foundation/Paths.hpp"
#include "platform/xpc/XpcConnector.hpp"

namespace zavrino::platform {

/// Connections to the Mach services of the machine under `paths`, over the XPC stand-in, each service
/// checked with the machine's code signing. Each message is one blocking exchange on a thread of its own
/// that ends by the message's time limit at the latest. Thread-safe.
class MachineXpcConnector final : public XpcConnector {
  public:
    explicit MachineXpcConnector(Paths paths);

    std::unique_ptr<XpcClientConnection> connect(const std::string& serviceName,
                                                 const std::string& requirement) override;

  private:
    Paths paths_;
};

}  // namespace zavrino::platform
