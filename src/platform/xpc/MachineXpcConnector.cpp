#include "platform/xpc/MachineXpcConnector.hpp"

#include "platform/xpc/BlockingXpcClientConnection.hpp"

namespace zavrino::platform {

MachineXpcConnector::MachineXpcConnector(Paths paths)
    : paths_(std::move(paths)),
      signing_(CodeSigning::forMachine(paths_)),
      threads_(std::make_shared<XpcCallThreads>()) {}

std::unique_ptr<XpcClientConnection> MachineXpcConnector::connect(const std::string& serviceName,
                                                                  const std::string& requirement) {
    XpcConnection connection(paths_, serviceName);
    connection.setServiceCodeSigningRequirement(requirement, signing_);
    return std::make_unique<BlockingXpcClientConnection>(std::move(connection), threads_);
}

}  // namespace zavrino::platform
