#pragma once

#include <functional>
#include <memory>

#include "foundation/PropertyValue.hpp"

namespace zavrino::platform {

/// The reply block of one XPC call. Copyable; every copy answers the same call. The first `send`, from
/// any thread, writes the reply and ends the connection; later sends do nothing and answer false. When
/// the last copy goes away unsent the connection ends without a reply (the caller sees it interrupted).
class XpcReplyHandle {
  public:
    /// Closes a connection's socket; it must not wait for what the peer has passed in it.
    using Closing = std::function<void(int fd)>;

    /// Takes ownership of the connected socket `fd`, which `close` closes once the call is over (a plain
    /// close by default).
    XpcReplyHandle(int fd, double sendTimeoutSeconds, Closing close = {});

    bool send(const PropertyArray& values) const;
    bool sent() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zavrino::platform
