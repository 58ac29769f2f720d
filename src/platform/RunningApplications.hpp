#pragma once

#include <string>
#include <vector>

namespace zavrino::platform {

/// The running processes of an application, found by its bundle identifier.
class RunningApplications {
  public:
    virtual ~RunningApplications() = default;
    /// The process identifiers, in ascending order, of the running programs whose bundle has the
    /// identifier `bundleIdentifier` (this process included when it is one of them).
    virtual std::vector<int> processIdentifiers(const std::string& bundleIdentifier) const = 0;
};

}  // namespace zavrino::platform
