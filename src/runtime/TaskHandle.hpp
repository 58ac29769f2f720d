#pragma once

#include <coroutine>
#include <memory>

#include "runtime/Executor.hpp"
#include "runtime/Task.hpp"
#include "runtime/TaskContext.hpp"

namespace zavrino::runtime {

/// Refers to a spawned task. Copyable; copies refer to the same task. Dropping every handle does
/// not cancel the task: it keeps running until it finishes. An empty (default) handle refers to
/// nothing and ignores `cancel`.
///
/// Used on the executor's thread only.
class TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<TaskContext> context) : context_(std::move(context)) {}

    explicit operator bool() const noexcept { return static_cast<bool>(context_); }

    /// Asks the task to stop: its pending sleep (and every sleep it starts later) ends with
    /// `CancellationError`, waits with a cancellation handler end, and `isCancelled()` turns true
    /// inside it, in every task it awaits too. The task may be the caller itself. Never throws.
    void cancel() const noexcept;
    bool isCancelled() const noexcept;
    /// The task has finished (returned, thrown or ended on cancellation).
    bool isDone() const noexcept;

    /// `co_await handle` waits, inside another task, until the task has finished. Several tasks
    /// may wait on one task. Never throws; cancelling the waiting task does not end the wait
    /// (nor does it cancel the awaited one).
    class Awaiter {
      public:
        explicit Awaiter(std::shared_ptr<TaskContext> target) : target_(std::move(target)) {}
        bool await_ready() const noexcept { return !target_ || target_->isDone(); }
        template <class P>
        void await_suspend(std::coroutine_handle<P> awaiting) {
            TaskContext& waiter = detail::contextOf(awaiting);
            target_->addWaiter(waiter.shared_from_this(), awaiting);
        }
        void await_resume() const noexcept {}

      private:
        std::shared_ptr<TaskContext> target_;
    };
    Awaiter operator co_await() const { return Awaiter(context_); }

    friend bool operator==(const TaskHandle&, const TaskHandle&) = default;

  private:
    std::shared_ptr<TaskContext> context_;
};

/// Runs `task` as a new task on `executor`. It starts on a later turn of the executor, never inside
/// this call. An error that escapes the task (other than `CancellationError`) is reported to the
/// executor's unhandled-error handler; spawned tasks should catch at their top and log instead,
/// and keep any restore step in a destructor or scope guard rather than after a `co_await` that
/// may throw. Call on the executor's thread.
TaskHandle spawn(Executor& executor, Task<void> task);

}  // namespace zavrino::runtime
