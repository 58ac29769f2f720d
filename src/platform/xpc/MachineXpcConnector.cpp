#include "platform/xpc/MachineXpcConnector.hpp"

#include "platform/xpc/BlockingXpcClientConnection.hpp"
#include "platform/xpc/CodeSigning.hpp"

namespace zavrino::platform {

MachineXpcConnector::MachineXpcConnector(Paths paths) : paths_(std::move(paths)) {}

std::unique_ptr<XpcClientConnection> MachineXpcConnector::connect(const std::string& serviceName,
                                                                  const std::string& requirement) {
    XpcConnection connection(paths_, serviceName);
    connection.setServiceCodeSigningRequirement(requirement, CodeSigning::forMachine(paths_));
    return std::make_unique<BlockingXpcClientConnection>(std::move(connection));
}

}  // namespace zavrino::platform
