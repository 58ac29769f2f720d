/*
 * Makes client connections whose service requirement is set before the caller receives them, all
 * sharing one code signing and one set of call threads.
 */
#include "platform/xpc/MachineXpcConnector.hpp"

#include "platform/xpc/BlockingXpcClientConnection.hpp"

namespace zavrino::platform {

// `signing_` is built from the member `paths_`, as the parameter is already moved from; `paths_`
// must stay declared before it.
MachineXpcConnector::MachineXpcConnector(Paths paths, ServiceProgramLocator serviceProgram)
    : paths_(std::move(paths)),
      serviceProgram_(std::move(serviceProgram)),
      signing_(CodeSigning::forMachine(paths_)),
      threads_(std::make_shared<XpcCallThreads>()) {}

std::unique_ptr<XpcClientConnection> MachineXpcConnector::connect(const std::string& serviceName,
                                                                  const std::string& requirement) {
    XpcConnection connection(paths_, serviceName);
    if (paths_.root())
        connection.setServiceCodeSigningRequirement(requirement, signing_);
    else
        connection.setRootServiceRequirement(requirement, signing_, serviceProgram_);
    return std::make_unique<BlockingXpcClientConnection>(std::move(connection), threads_);
}

}  // namespace zavrino::platform
