/*
 * Plays both ends of an XPC connection without any transport. `connect` makes one shared record,
 * which the connector's list and the client's connection object both hold. What the client does is
 * written into that record; the test reads it there and runs the stored handlers through it.
 * Handlers run directly on the caller's stack, and the record stays usable after the client has
 * destroyed its connection.
 */
#include "FakeXpcConnector.hpp"

#include <gtest/gtest.h>

namespace zavrino::testing {

namespace {

class FakeConnection final : public platform::XpcClientConnection {
  public:
    explicit FakeConnection(std::shared_ptr<FakeXpcConnector::Connection> record)
        : record_(std::move(record)) {}

    void setInterruptionHandler(EventHandler handler) override {
        record_->interruptionHandler = std::move(handler);
    }
    void setInvalidationHandler(EventHandler handler) override {
        record_->invalidationHandler = std::move(handler);
    }
    void resume() override { record_->resumed = true; }
    void send(platform::XpcRequest request, double timeoutSeconds, ReplyHandler reply,
              ErrorHandler error) override {
        // A second `send` replaces the request and both handlers, so only the latest request can
        // be answered.
        record_->request = std::move(request);
        record_->timeoutSeconds = timeoutSeconds;
        record_->replyHandler = std::move(reply);
        record_->errorHandler = std::move(error);
    }
    void invalidate() override {
        // Counted before the handler runs, so a handler that invalidates again raises the count to
        // 2 and does not run itself again.
        if (++record_->invalidations == 1 && record_->invalidationHandler)
            record_->invalidationHandler();
    }

  private:
    std::shared_ptr<FakeXpcConnector::Connection> record_;
};

}  // namespace

void FakeXpcConnector::Connection::reply(const platform::PropertyArray& values) const {
    if (replyHandler)
        replyHandler(values);
}

void FakeXpcConnector::Connection::proxyError(std::exception_ptr error) const {
    if (errorHandler)
        errorHandler(std::move(error));
}

void FakeXpcConnector::Connection::interrupt() const {
    if (interruptionHandler)
        interruptionHandler();
}

void FakeXpcConnector::Connection::invalidateFromService() const {
    if (invalidationHandler)
        invalidationHandler();
}

std::unique_ptr<platform::XpcClientConnection> FakeXpcConnector::connect(const std::string& serviceName,
                                                                         const std::string& requirement) {
    auto record = std::make_shared<Connection>();
    record->serviceName = serviceName;
    record->requirement = requirement;
    connections_.push_back(record);
    return std::make_unique<FakeConnection>(std::move(record));
}

FakeXpcConnector::Connection& FakeXpcConnector::last() {
    // Static, because a reference to it is returned; what one caller writes into it stays for the
    // next.
    static Connection blank;
    if (connections_.empty()) {
        ADD_FAILURE() << "no connection was opened";
        return blank;
    }
    return *connections_.back();
}

}  // namespace zavrino::testing
