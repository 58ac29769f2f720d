#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/Continuation.hpp"

namespace zavrino {

/// The one-shot reply box of one exchange with the daemon: the waiting task's continuation, handed to
/// every path that can end the exchange (the reply, the proxy's error, an interruption, the
/// invalidation, an unusable reply, the time-out). The first of them takes the continuation out under
/// the lock and resumes it after releasing the lock; every later one finds the box empty and does
/// nothing. Not bound to the executor: safe from any thread.
template <class T>
class LidHelperReply {
  public:
    using Value = typename runtime::Continuation<T>::Value;
    /// Sees an error of the proxy's error path before it ends the exchange.
    using Diagnose = std::function<void(const std::exception_ptr& error)>;

    explicit LidHelperReply(runtime::Continuation<T> continuation, Diagnose diagnose = {})
        : continuation_(std::move(continuation)), diagnose_(std::move(diagnose)) {}
    LidHelperReply(const LidHelperReply&) = delete;
    LidHelperReply& operator=(const LidHelperReply&) = delete;

    /// Ends the exchange with a result; answers whether this was the first outcome.
    bool finish(Value value) requires(!std::is_void_v<T>) {
        auto continuation = take();
        return continuation && continuation->tryResume(std::move(value));
    }
    bool finish() requires std::is_void_v<T> {
        auto continuation = take();
        return continuation && continuation->tryResume();
    }
    /// Ends the exchange with an error; answers whether this was the first outcome.
    bool fail(std::exception_ptr error) {
        auto continuation = take();
        return continuation && continuation->tryResumeThrowing(std::move(error));
    }

    void diagnose(const std::exception_ptr& error) const {
        if (diagnose_)
            diagnose_(error);
    }

  private:
    std::optional<runtime::Continuation<T>> take() {
        std::lock_guard lock(lock_);
        return std::exchange(continuation_, std::nullopt);
    }

    std::mutex lock_;
    std::optional<runtime::Continuation<T>> continuation_;
    const Diagnose diagnose_;
};

}  // namespace zavrino
