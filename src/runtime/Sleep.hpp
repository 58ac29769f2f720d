#pragma once

#include <coroutine>
#include <memory>

#include "runtime/Task.hpp"
#include "runtime/TaskContext.hpp"

namespace zavrino::runtime {

namespace detail {
struct SleepState;
}

/// Awaitable returned by `sleepFor` and `sleepUntil`; await it at once, inside a task.
class [[nodiscard]] SleepAwaiter {
  public:
    SleepAwaiter(double seconds, bool relative) : seconds_(seconds), relative_(relative) {}

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> awaiting) {
        return suspend(detail::contextOf(awaiting), awaiting);
    }
    /// Throws `CancellationError` when the sleep ended because the task was cancelled.
    void await_resume() const;

  private:
    bool suspend(TaskContext& context, std::coroutine_handle<> awaiting);

    double seconds_;
    bool relative_;
    std::shared_ptr<detail::SleepState> state_;
};

/// Suspends the running task for `seconds` of continuous time, on its executor's timers.
/// A task cancelled before or during the sleep wakes at once (on the executor's next turn) with
/// `CancellationError`, its timer disarmed.
SleepAwaiter sleepFor(double seconds);

/// Suspends the running task until the executor's continuous clock reads `continuousSeconds`;
/// cancellation as for `sleepFor`.
SleepAwaiter sleepUntil(double continuousSeconds);

}  // namespace zavrino::runtime
