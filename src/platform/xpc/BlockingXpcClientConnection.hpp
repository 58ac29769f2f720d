#pragma once

#include <memory>

#include "platform/xpc/XpcCallThreads.hpp"
#include "platform/xpc/XpcClientConnection.hpp"
#include "platform/xpc/XpcConnection.hpp"

namespace zavrino::platform {

/// An `XpcClientConnection` over the blocking `XpcConnection`: each `send` runs the call on one of
/// `threads` with the message's time limit, so the call always ends. A call that could not reach the
/// service, or whose service fails the requirement, reports through the error handler; one that ended
/// without a reply through the interruption handler; one that ran out of time reports nothing. Once
/// the connection is invalidated (or destroyed) nothing is reported any more.
class BlockingXpcClientConnection final : public XpcClientConnection {
  public:
    explicit BlockingXpcClientConnection(XpcConnection connection, std::shared_ptr<XpcCallThreads> threads =
                                                                       std::make_shared<XpcCallThreads>());
    ~BlockingXpcClientConnection() override;

    void setInterruptionHandler(EventHandler handler) override;
    void setInvalidationHandler(EventHandler handler) override;
    void resume() override;
    void send(XpcRequest request, double timeoutSeconds, ReplyHandler reply, ErrorHandler error) override;
    void invalidate() override;

  private:
    struct State;

    XpcConnection connection_;
    std::shared_ptr<XpcCallThreads> threads_;
    std::shared_ptr<State> state_;
};

}  // namespace zavrino::platform
