#pragma once

#include <exception>
#include <functional>

#include "foundation/PropertyValue.hpp"
#include "platform/xpc/XpcMessage.hpp"

namespace zavrino::platform {

/// The application's end of one connection to a Mach service, shaped like the platform's connection
/// object: handlers for an interruption and for the invalidation, `resume`, one message with a reply
/// handler and an error handler (the remote proxy's), and `invalidate`. The handlers run on threads of
/// the connection's choosing, never inside the call that installs them or sends.
class XpcClientConnection {
  public:
    using EventHandler = std::function<void()>;
    using ReplyHandler = std::function<void(PropertyArray values)>;
    using ErrorHandler = std::function<void(std::exception_ptr error)>;

    virtual ~XpcClientConnection() = default;

    /// The service ended the connection without replying.
    virtual void setInterruptionHandler(EventHandler handler) = 0;
    /// The connection can no longer be used; runs once, at the latest after `invalidate`.
    virtual void setInvalidationHandler(EventHandler handler) = 0;
    virtual void resume() = 0;
    /// Sends `request`. Then exactly one of: `reply` with the reply's values; `error` with an `XpcError`
    /// when the service cannot be reached or fails the connection's requirement; the interruption
    /// handler. None of them when no answer came within `timeoutSeconds`: the caller keeps its own time.
    virtual void send(XpcRequest request, double timeoutSeconds, ReplyHandler reply, ErrorHandler error) = 0;
    /// Ends the connection: the invalidation handler runs (once), and nothing else runs afterwards.
    virtual void invalidate() = 0;
};

}  // namespace zavrino::platform
