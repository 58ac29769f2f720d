/*
 * Turns blocking calls into ones that report through callbacks: each send queues a closure on the
 * call threads, which makes the call and passes its outcome to a handler through the shared state.
 * The closures share ownership of that state, so a call that outlives the connection object still
 * finds valid locks and the invalidated flag. Where both mutexes are needed, `delivery` is taken
 * before `mutex`; keep that order, or two threads can deadlock.
 */
#include "platform/xpc/BlockingXpcClientConnection.hpp"

#include <mutex>
#include <utility>

namespace zavrino::platform {

struct BlockingXpcClientConnection::State {
    std::mutex mutex;
    EventHandler interruption;
    EventHandler invalidation;
    bool invalidated = false;
    /// Held while a handler runs, so that once `invalidate` returns no handler is running or will run.
    std::mutex delivery;

    /// Runs `handler` unless the connection has been invalidated meanwhile.
    template <class Handler>
    void deliver(Handler&& handler) {
        std::lock_guard delivering(delivery);
        {
            std::lock_guard lock(mutex);
            if (invalidated)
                return;
        }
        // Runs with `mutex` already released, so a handler may replace the connection's handlers,
        // but with `delivery` still held, so handlers run one at a time.
        handler();
    }
};

BlockingXpcClientConnection::BlockingXpcClientConnection(XpcConnection connection,
                                                         std::shared_ptr<XpcCallThreads> threads)
    : connection_(std::move(connection)), threads_(std::move(threads)), state_(std::make_shared<State>()) {}

// Waits for a handler that is still running, then drops both stored handlers; unlike `invalidate`,
// it does not call the invalidation handler.
BlockingXpcClientConnection::~BlockingXpcClientConnection() {
    // Going away ends the connection quietly: calls still running report to nobody.
    std::lock_guard delivering(state_->delivery);
    std::lock_guard lock(state_->mutex);
    state_->invalidated = true;
    state_->interruption = nullptr;
    state_->invalidation = nullptr;
}

void BlockingXpcClientConnection::setInterruptionHandler(EventHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->interruption = std::move(handler);
}

void BlockingXpcClientConnection::setInvalidationHandler(EventHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->invalidation = std::move(handler);
}

// Nothing to start: each `send` makes its own call.
void BlockingXpcClientConnection::resume() {}

void BlockingXpcClientConnection::send(XpcRequest request, double timeoutSeconds, ReplyHandler reply,
                                       ErrorHandler error) {
    // Captures copies and never `this`, since the connection may be destroyed before the call
    // ends.
    threads_->run([connection = connection_, state = state_, request = std::move(request), timeoutSeconds,
                   reply = std::move(reply), error = std::move(error)] {
        try {
            PropertyArray values = connection.call(request, timeoutSeconds);
            state->deliver([&] { reply(std::move(values)); });
        } catch (const XpcError& failure) {
            switch (failure.kind()) {
                case XpcError::Kind::connectionInterrupted:
                    state->deliver([&] {
                        EventHandler interruption;
                        {
                            std::lock_guard lock(state->mutex);
                            // Looked up at delivery time, so a handler set after the send still
                            // counts, and copied out so that it runs without `mutex`.
                            interruption = state->interruption;
                        }
                        if (interruption)
                            interruption();
                    });
                    break;
                case XpcError::Kind::timedOut:
                    break;  // the caller's own time-out decides
                case XpcError::Kind::connectionInvalid:
                case XpcError::Kind::requirementFailed:
                    // The lambda runs within this catch block, so `std::current_exception` still
                    // yields the failure.
                    state->deliver([&] { error(std::current_exception()); });
                    break;
            }
        } catch (...) {
            state->deliver([&] { error(std::current_exception()); });
        }
    });
}

void BlockingXpcClientConnection::invalidate() {
    EventHandler invalidation;
    {
        // Waits for a running handler to finish before the flag is set.
        std::lock_guard delivering(state_->delivery);
        std::lock_guard lock(state_->mutex);
        if (state_->invalidated)
            return;
        state_->invalidated = true;
        state_->interruption = nullptr;
        // Moved out under the lock and called after both locks are released, so it runs at most
        // once and may call back into the connection.
        invalidation = std::exchange(state_->invalidation, nullptr);
    }
    if (invalidation)
        invalidation();
}

}  // namespace zavrino::platform
