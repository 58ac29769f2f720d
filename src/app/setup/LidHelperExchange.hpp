#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/setup/LidHelperReply.hpp"
#include "common/CodeRequirements.hpp"
#include "common/ZavrinoLidHelperProtocol.hpp"
#include "platform/xpc/XpcConnector.hpp"
#include "runtime/Continuation.hpp"
#include "runtime/Task.hpp"
#include "runtime/TaskContext.hpp"

namespace zavrino {

/// One request to the daemon and what each way of ending it means to the caller.
template <class T>
struct LidHelperExchange {
    platform::XpcRequest request;
    /// Seconds on the awaiting task's executor clock before the exchange ends with `timedOut`.
    double timeoutSeconds = 0;
    /// The caller's result from the reply's values; what it throws ends the exchange (a reply of the
    /// wrong shape, a refused answer).
    std::function<T(platform::PropertyArray)> decode;
    /// What an interruption or the invalidation ends the exchange with.
    std::function<std::exception_ptr()> unavailable;
    /// What the time-out ends the exchange with.
    std::function<std::exception_ptr()> timedOut;
    /// Sees the proxy's error before the exchange ends with it unchanged; may be empty.
    std::function<void(const std::exception_ptr&)> diagnose;
};

namespace detail {

/// The time-out armed for an exchange, so that it can be cancelled once the exchange has ended.
struct ExchangeTimeOut {
    runtime::Executor* executor = nullptr;
    runtime::TimerId timer = 0;
};

template <class T>
void startLidHelperExchange(runtime::Continuation<T> continuation, platform::XpcClientConnection& connection,
                            LidHelperExchange<T>& exchange, ExchangeTimeOut& timeOut) {
    auto reply = std::make_shared<LidHelperReply<T>>(std::move(continuation), exchange.diagnose);
    auto unavailable = [reply, make = exchange.unavailable] { reply->fail(make()); };
    connection.setInterruptionHandler(unavailable);
    connection.setInvalidationHandler(unavailable);
    connection.resume();
    connection.send(
        exchange.request, exchange.timeoutSeconds,
        [reply, decode = exchange.decode](platform::PropertyArray values) {
            try {
                if constexpr (std::is_void_v<T>) {
                    decode(std::move(values));
                    reply->finish();
                } else {
                    reply->finish(decode(std::move(values)));
                }
            } catch (...) {
                reply->fail(std::current_exception());
            }
        },
        [reply](std::exception_ptr error) {
            reply->diagnose(error);
            reply->fail(std::move(error));
        });
    // Armed after the request went out. Firing after another outcome would do nothing; it is cancelled
    // when the exchange ends, so as not to wake the executor for nothing.
    runtime::Executor& executor = runtime::TaskContext::current()->executor();
    timeOut.executor = &executor;
    timeOut.timer = executor.schedule(executor.continuousNow() + exchange.timeoutSeconds,
                                      [reply, make = exchange.timedOut] { reply->fail(make()); });
}

}  // namespace detail

namespace detail {

/// Invalidates the exchange's connection and cancels its time-out when the exchange ends, whatever the
/// outcome.
class InvalidatedOnExit {
  public:
    explicit InvalidatedOnExit(std::shared_ptr<platform::XpcClientConnection> connection)
        : connection_(std::move(connection)), timeOut_(std::make_shared<ExchangeTimeOut>()) {}
    ~InvalidatedOnExit() {
        if (timeOut_->executor)
            timeOut_->executor->cancel(timeOut_->timer);
        try {
            connection_->invalidate();
        } catch (...) {
            // An invalidation handler that throws changes nothing about the outcome already decided.
        }
    }
    InvalidatedOnExit(const InvalidatedOnExit&) = delete;
    InvalidatedOnExit& operator=(const InvalidatedOnExit&) = delete;

    const std::shared_ptr<platform::XpcClientConnection>& connection() const { return connection_; }
    const std::shared_ptr<ExchangeTimeOut>& timeOut() const { return timeOut_; }

  private:
    std::shared_ptr<platform::XpcClientConnection> connection_;
    std::shared_ptr<ExchangeTimeOut> timeOut_;
};

template <class T>
runtime::ContinuationAwaiter<T> firstOutcome(const InvalidatedOnExit& guard, LidHelperExchange<T> exchange) {
    return runtime::withContinuation<T>(
        [connection = guard.connection(), timeOut = guard.timeOut(),
         exchange = std::move(exchange)](runtime::Continuation<T> continuation) mutable {
            startLidHelperExchange<T>(std::move(continuation), *connection, exchange, *timeOut);
        });
}

inline std::shared_ptr<platform::XpcClientConnection> connectToLidHelper(platform::XpcConnector& connector) {
    return connector.connect(kLidHelperMachServiceName, helperCodeRequirement());
}

}  // namespace detail

/// One exchange with the daemon over a fresh connection from `connector` to its Mach service, the
/// daemon's code-signing requirement demanded of the service: the request is sent, and the first of
/// reply, proxy error, interruption, invalidation and time-out decides the outcome through a
/// `LidHelperReply`. The connection is invalidated afterwards, whatever the outcome. The task waits
/// without blocking its executor; the blocking part of the exchange runs on a thread of its own, given
/// the same time limit so that it always ends. Run it inside a task.
template <class T>
requires(!std::is_void_v<T>) runtime::Task<T> exchangeWithLidHelper(
    std::shared_ptr<platform::XpcConnector> connector, LidHelperExchange<T> exchange) {
    const detail::InvalidatedOnExit guard(detail::connectToLidHelper(*connector));
    // A named awaiter: g++ 12 destroys the temporaries of a co_await expression twice when the awaited
    // operation throws.
    auto outcome = detail::firstOutcome<T>(guard, std::move(exchange));
    T value = co_await outcome;
    co_return value;
}

template <class T>
requires std::is_void_v<T> runtime::Task<void> exchangeWithLidHelper(
    std::shared_ptr<platform::XpcConnector> connector, LidHelperExchange<void> exchange) {
    const detail::InvalidatedOnExit guard(detail::connectToLidHelper(*connector));
    auto outcome = detail::firstOutcome<void>(guard, std::move(exchange));
    co_await outcome;
}

}  // namespace zavrino
