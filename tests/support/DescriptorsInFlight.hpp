#pragma once

#include <cstddef>

#include "foundation/FileDescriptor.hpp"

namespace zavrino::testing {

/// References to /dev/null kept in flight, unread, in a socket pair of this object's while it lives: they
/// count against this process's user's descriptors in flight, which the kernel bounds by the sending
/// process's descriptor limit (for all of that user's processes without CAP_SYS_RESOURCE or
/// CAP_SYS_ADMIN).
class DescriptorsInFlight {
  public:
    /// Throws std::runtime_error when they cannot all be put in flight.
    explicit DescriptorsInFlight(std::size_t count);

  private:
    platform::FileDescriptor holder_;
};

}  // namespace zavrino::testing
