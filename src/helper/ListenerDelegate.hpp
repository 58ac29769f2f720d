#pragma once

#include <memory>

#include "helper/Helper.hpp"
#include "platform/xpc/XpcListener.hpp"

namespace zavrino {

/// Hands every accepted connection to the one shared `Helper`. It adds no check of its own: the
/// listener has already refused peers that fail the code requirement.
class ListenerDelegate {
  public:
    explicit ListenerDelegate(std::shared_ptr<Helper> helper);

    /// The listener's handler for accepted connections.
    platform::XpcListener::Handler connectionHandler() const;
    Helper& helper() const { return *helper_; }

  private:
    std::shared_ptr<Helper> helper_;
};

}  // namespace zavrino
