#pragma once

#include <string>
#include <utility>

#include "runtime/Error.hpp"

namespace zavrino::platform {

/// Base of the application's own error enumerations: each error is one case of a named type. Seen as a
/// platform error (`presentAsPlatformError`) its domain is the program's module name, a dot and the type
/// name ("Zavrino.LidHelperConnectionError"), its code the case's zero-based position in declaration
/// order, and its localized description the case's own text, which is also `description()`.
class EnumerationError : public Error {
  public:
    EnumerationError(std::string typeName, int caseIndex, std::string localizedDescription)
        : Error(std::move(localizedDescription)), typeName_(std::move(typeName)), caseIndex_(caseIndex) {}

    const std::string& typeName() const { return typeName_; }
    int caseIndex() const { return caseIndex_; }

  private:
    std::string typeName_;
    int caseIndex_;
};

}  // namespace zavrino::platform
