#pragma once

#include <cassert>
#include <concepts>
#include <coroutine>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "runtime/TaskContext.hpp"

namespace zavrino::runtime {

template <class T>
class Task;

namespace detail {

/// What every task frame carries: the context of the spawned task it runs in, the frame to
/// continue when it completes, and the error it ended with.
struct PromiseBase {
    TaskContext* context = nullptr;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    /// Set while the awaiting task is starting this frame from inside its `await_suspend`.
    bool startingInline = false;
    /// The frame completed before that start returned: the awaiting task simply goes on.
    bool completedInline = false;

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            PromiseBase& promise = self.promise();
            if (promise.continuation) {
                if (promise.startingInline) {
                    // Completed synchronously: unwind to the awaiting task's await_suspend, which
                    // then does not suspend. No stack grows however many such awaits follow.
                    promise.completedInline = true;
                    return std::noop_coroutine();
                }
                return promise.continuation;  // symmetric transfer back to the awaiting task
            }
            if (promise.context)
                promise.context->markFinished();
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

/// The context of the task that the awaiting coroutine runs in. Only tasks can await the
/// runtime's awaitables; awaiting one from a task that was never spawned is a logic error.
template <class P>
TaskContext& contextOf(std::coroutine_handle<P> awaiting) {
    static_assert(std::is_base_of_v<PromiseBase, P>, "only a runtime::Task can await this");
    TaskContext* context = awaiting.promise().context;
    if (!context)
        throw std::logic_error("awaited in a task that was never spawned");
    return *context;
}

template <class T>
struct TaskPromise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U = T>
    requires std::convertible_to<U&&, T>
    void return_value(U&& result) { value.emplace(std::forward<U>(result)); }
    T take() {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (error)
            std::rethrow_exception(error);
    }
};

}  // namespace detail

/// An asynchronous function returning `T`. Lazy: nothing runs until the task is awaited by
/// another task (`T x = co_await child();`) or, for `Task<void>`, handed to `spawn`.
///
/// Move-only; awaited at most once, as an rvalue. A child that completes synchronously returns
/// straight to the awaiting task without suspending it, and one that completes on a later turn
/// transfers back symmetrically, so long chains of synchronous completions do not grow the stack
/// (with or without optimisation). An exception thrown by the child is rethrown
/// from `co_await`. The child runs in the awaiting task's context: same executor, same
/// cancellation. Parameters are copied into the frame: take them by value (a reference or a
/// string_view dangles after the first suspension), and never write a coroutine lambda with
/// captures; write a function or a static member taking what it needs. A task that may outlive
/// the object that started it holds that object by `std::weak_ptr`, never by a raw `this`.
template <class T = void>
class [[nodiscard]] Task {
  public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_)
                handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_)
            handle_.destroy();
    }

    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

    class Awaiter {
      public:
        explicit Awaiter(Handle handle) noexcept : handle_(handle) {}
        bool await_ready() const noexcept { return false; }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> awaiting) {
            static_assert(std::is_base_of_v<detail::PromiseBase, P>, "only a runtime::Task can await a Task");
            auto& child = handle_.promise();
            child.context = awaiting.promise().context;
            child.continuation = awaiting;
            // Every resumption of a task is posted, so until resume() returns nothing else can run
            // the child: it either completes right here or suspends and finishes on a later turn,
            // handing control back to `awaiting` by symmetric transfer.
            child.startingInline = true;
            handle_.resume();
            child.startingInline = false;
            return !child.completedInline;
        }
        T await_resume() { return handle_.promise().take(); }

      private:
        Handle handle_;
    };

    Awaiter operator co_await() && noexcept {
        assert(handle_ && "awaiting an empty Task");
        return Awaiter(handle_);
    }

    /// Gives up ownership of the frame (used by `spawn`).
    Handle release() && noexcept { return std::exchange(handle_, {}); }

  private:
    Handle handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace zavrino::runtime
