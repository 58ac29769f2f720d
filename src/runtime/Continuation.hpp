#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/Task.hpp"
#include "runtime/TaskContext.hpp"

namespace zavrino::runtime {

template <class T>
class ContinuationAwaiter;

namespace detail {

template <class T>
using ContinuationValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

/// The one-shot slot between a waiting task and whoever resumes it.
template <class T>
struct ContinuationCore {
    std::atomic<bool> resumed{false};
    std::optional<ContinuationValue<T>> value;
    std::exception_ptr error;
    std::coroutine_handle<> awaiting;
    /// Keeps the waiting task alive until it is resumed.
    std::shared_ptr<TaskContext> context;

    /// The first call wins and posts the task's resumption; later calls change nothing.
    bool deliver(std::optional<ContinuationValue<T>> result, std::exception_ptr failure) {
        if (resumed.exchange(true, std::memory_order_acq_rel))
            return false;
        value = std::move(result);
        error = std::move(failure);
        std::exchange(context, nullptr)->resumeLater(awaiting);
        return true;
    }
};

/// Shared by every copy of one `Continuation`. When the last copy goes without the task having
/// been resumed, the task is resumed with `std::logic_error` instead of waiting forever.
template <class T>
struct ContinuationToken {
    explicit ContinuationToken(std::shared_ptr<ContinuationCore<T>> c) : core(std::move(c)) {}
    ContinuationToken(const ContinuationToken&) = delete;
    ContinuationToken& operator=(const ContinuationToken&) = delete;
    ~ContinuationToken() {
        core->deliver(std::nullopt, std::make_exception_ptr(
                                        std::logic_error("continuation dropped without being resumed")));
    }
    std::shared_ptr<ContinuationCore<T>> core;
};

}  // namespace detail

/// Resumes a task waiting in `withContinuation`, exactly once, from any thread: the task then
/// continues on its own executor on a later turn, never inside the resuming call.
///
/// Copyable: copies are the same continuation (so it fits in a `std::function` callback). Resuming
/// twice is a programming error: `resume`/`resumeThrowing` throw `std::logic_error` when the task
/// was already resumed. Where several sources race and the first should win (a reply, an error, a
/// time-out, a cancellation), use `tryResume`/`tryResumeThrowing`, which return false instead.
/// Dropping every copy without resuming resumes the task with `std::logic_error`. A task still
/// waiting when its executor shuts down is destroyed then, on the executor's thread; resuming or
/// dropping its continuation afterwards, from any thread, resumes nothing.
template <class T>
class Continuation {
  public:
    using Value = detail::ContinuationValue<T>;

    /// Returns false (changing nothing) when the task was already resumed. Thread-safe.
    bool tryResume(Value value) requires(!std::is_void_v<T>) {
        return token_->core->deliver(std::move(value), nullptr);
    }
    bool tryResume() requires std::is_void_v<T> { return token_->core->deliver(Value{}, nullptr); }
    /// The waiting `co_await` throws `error`. Returns false when the task was already resumed.
    bool tryResumeThrowing(std::exception_ptr error) {
        return token_->core->deliver(std::nullopt, std::move(error));
    }
    template <class E>
    bool tryResumeThrowing(E error) {
        return tryResumeThrowing(std::make_exception_ptr(std::move(error)));
    }

    /// Throws `std::logic_error` when the task was already resumed. Thread-safe.
    void resume(Value value) requires(!std::is_void_v<T>) { requireFirst(tryResume(std::move(value))); }
    void resume() requires std::is_void_v<T> { requireFirst(tryResume()); }
    template <class E>
    void resumeThrowing(E error) {
        requireFirst(tryResumeThrowing(std::move(error)));
    }

    bool isResumed() const { return token_->core->resumed.load(std::memory_order_acquire); }

  private:
    friend class ContinuationAwaiter<T>;
    explicit Continuation(std::shared_ptr<detail::ContinuationToken<T>> token) : token_(std::move(token)) {}

    static void requireFirst(bool first) {
        if (!first)
            throw std::logic_error("continuation resumed more than once");
    }

    std::shared_ptr<detail::ContinuationToken<T>> token_;
};

/// Awaitable returned by `withContinuation`; await it at once, inside a task.
template <class T>
class [[nodiscard]] ContinuationAwaiter {
  public:
    using Start = std::function<void(Continuation<T>)>;

    ContinuationAwaiter(Start start, Start onCancel)
        : start_(std::move(start)), onCancel_(std::move(onCancel)) {}

    bool await_ready() const noexcept { return false; }

    template <class P>
    bool await_suspend(std::coroutine_handle<P> awaiting) {
        TaskContext& context = detail::contextOf(awaiting);
        context_ = &context;
        core_ = std::make_shared<detail::ContinuationCore<T>>();
        core_->awaiting = awaiting;
        core_->context = context.shared_from_this();
        auto token = std::make_shared<detail::ContinuationToken<T>>(core_);
        std::weak_ptr<detail::ContinuationToken<T>> weakToken = token;
        if (onCancel_) {
            cancelCallback_ = context.onCancel([weakToken, onCancel = onCancel_] {
                if (auto live = weakToken.lock())
                    onCancel(Continuation<T>(std::move(live)));
            });
        }
        try {
            start_(Continuation<T>(token));
        } catch (...) {
            core_->deliver(std::nullopt, std::current_exception());
        }
        token.reset();  // when `start` kept no copy, this drop resumes the task
        if (onCancel_ && context.isCancelled() && cancelCallback_ == 0) {
            // Cancelled before the wait began: the handler runs at once.
            if (auto live = weakToken.lock()) {
                try {
                    onCancel_(Continuation<T>(std::move(live)));
                } catch (...) {
                }
            }
        }
        return true;
    }

    T await_resume() {
        if (cancelCallback_ != 0)
            context_->removeCancelCallback(cancelCallback_);
        if (core_->error)
            std::rethrow_exception(core_->error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*core_->value);
    }

  private:
    Start start_;
    Start onCancel_;
    TaskContext* context_ = nullptr;
    TaskContext::CallbackId cancelCallback_ = 0;
    std::shared_ptr<detail::ContinuationCore<T>> core_;
};

/// Suspends the running task and calls `start` with a continuation that resumes it; `co_await`
/// returns the value it is resumed with or throws the error it is resumed with. `start` runs on
/// the executor's thread, inside the `co_await`; it may resume at once or hand the continuation to
/// another thread or callback. An exception thrown by `start` resumes the task with that exception
/// (unless `start` already resumed it).
///
/// With `onCancel`, cancelling the waiting task calls `onCancel` (on the executor's thread, once,
/// at once when the task is already cancelled) with the same continuation, typically to
/// `tryResumeThrowing(CancellationError())`; it must not throw. Without it, cancellation does not
/// end the wait.
template <class T>
ContinuationAwaiter<T> withContinuation(typename ContinuationAwaiter<T>::Start start,
                                        typename ContinuationAwaiter<T>::Start onCancel = {}) {
    return ContinuationAwaiter<T>(std::move(start), std::move(onCancel));
}

}  // namespace zavrino::runtime
