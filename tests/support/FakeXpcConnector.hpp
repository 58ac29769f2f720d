#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/XpcConnector.hpp"

namespace zavrino::testing {

/// A scripted XPC transport: every connection it opens records what the client did with it, and the
/// test plays the service's side (replies, proxy errors, interruptions, invalidation) on its own thread,
/// as often and in whatever order it likes. Use from one thread.
class FakeXpcConnector final : public platform::XpcConnector {
  public:
    /// One connection as the client left it and the test drives it.
    struct Connection {
        std::string serviceName;
        std::string requirement;
        bool resumed = false;
        /// How often the client invalidated it.
        int invalidations = 0;
        std::optional<platform::XpcRequest> request;
        double timeoutSeconds = 0;

        /// The service's side; each runs the client's handler if it installed one.
        void reply(const platform::PropertyArray& values) const;
        void proxyError(std::exception_ptr error) const;
        void interrupt() const;
        void invalidateFromService() const;

        platform::XpcClientConnection::ReplyHandler replyHandler;
        platform::XpcClientConnection::ErrorHandler errorHandler;
        platform::XpcClientConnection::EventHandler interruptionHandler;
        platform::XpcClientConnection::EventHandler invalidationHandler;
    };

    std::unique_ptr<platform::XpcClientConnection> connect(const std::string& serviceName,
                                                           const std::string& requirement) override;

    /// Every connection opened so far, oldest first.
    const std::vector<std::shared_ptr<Connection>>& connections() const { return connections_; }
    /// The latest connection; fails the test (and answers a blank one) when there is none.
    Connection& last();

  private:
    std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace zavrino::testing
