#pragma once

#include <memory>
#include <string>

#include "platform/xpc/XpcClientConnection.hpp"

namespace zavrino::platform {

/// Opens connections to Mach services, each demanding a code-signing requirement of the service.
class XpcConnector {
  public:
    virtual ~XpcConnector() = default;
    /// A new, not yet resumed connection to `serviceName` whose service must satisfy `requirement`.
    /// Throws `CodeSigningError` when the text is no requirement.
    virtual std::unique_ptr<XpcClientConnection> connect(const std::string& serviceName,
                                                         const std::string& requirement) = 0;
};

}  // namespace zavrino::platform
