#pragma once

#include <memory>

#include "foundation/PropertyValue.hpp"

namespace zavrino::platform {

/// The reply block of one XPC call. Copyable; every copy answers the same call. The first `send`, from
/// any thread, writes the reply and ends the connection; later sends do nothing and answer false. When
/// the last copy goes away unsent the connection ends without a reply (the caller sees it interrupted).
class XpcReplyHandle {
  public:
    /// Takes ownership of the connected socket `fd`.
    XpcReplyHandle(int fd, double sendTimeoutSeconds);

    bool send(const PropertyArray& values) const;
    bool sent() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zavrino::platform
