#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/Executor.hpp"

namespace zavrino::runtime {

namespace detail {
struct PromiseBase;
}

/// The shared state of one spawned task: its executor, its cancellation, and the frame of its
/// outermost coroutine. Every coroutine the task awaits runs in the same context, so cancelling
/// the task reaches every awaited child.
///
/// Ownership: the context owns the frame. It is kept alive by task handles and by whatever will
/// resume the task (a posted job, an armed timer, a pending continuation); the job running the
/// task holds it too, so a task may cancel and drop its own handle while it runs. The frame is
/// destroyed as soon as the task finishes; a task that nothing can ever resume is destroyed with
/// its last reference, and at the latest when its executor shuts down (`abandon`).
///
/// Everything but `resumeLater`, `isCancelled` and the destructor is called on the executor's
/// thread only.
class TaskContext : public std::enable_shared_from_this<TaskContext> {
  public:
    using CallbackId = std::uint64_t;

    explicit TaskContext(Executor& executor);
    ~TaskContext();
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    Executor& executor() const { return executor_; }

    /// The context whose task is running on this thread right now, or null.
    static TaskContext* current();

    /// Takes ownership of the outermost frame and runs it on a later turn of the executor.
    void start(std::coroutine_handle<> root, detail::PromiseBase* promise);
    bool isDone() const { return done_; }

    /// Thread-safe read of the cancellation flag.
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    /// Marks the task cancelled and runs the registered cancellation callbacks, once. Idempotent.
    void cancel();
    /// Registers `callback` to run inside `cancel()`; returns 0 without registering when the task
    /// is already cancelled. Callbacks must not throw (exceptions are swallowed) and must not
    /// resume the task inline: they post its resumption.
    CallbackId onCancel(std::function<void()> callback);
    void removeCancelCallback(CallbackId id);

    /// Resumes `handle` (a frame of this task) on the executor's thread on a later turn, keeping
    /// the task alive until then. Thread-safe; once the executor is gone, the resumption is
    /// dropped (the task's frame went when the executor shut down).
    void resumeLater(std::coroutine_handle<> handle);
    /// Resumes `handle` now, on the executor's thread, with this context current.
    void resumeNow(std::coroutine_handle<> handle);

    /// Resumes `waiter` (a frame of `waiterContext`) on a later turn once this task has finished;
    /// on a later turn at once when it has already finished.
    void addWaiter(std::shared_ptr<TaskContext> waiterContext, std::coroutine_handle<> waiter);

    /// Called by the outermost frame as it completes.
    void markFinished() noexcept { finished_ = true; }

    /// The executor is shutting down and will never resume this task: destroys its frame now,
    /// which runs the destructors of the frame's locals and of every frame it awaits, and forgets
    /// its cancellation callbacks and the tasks waiting for it (those are abandoned in turn). The
    /// task counts as done. A resumption that comes later finds the gate closed and resumes
    /// nothing. Nothing when the task has finished. Called by the executor, on its thread, with
    /// the context held.
    void abandon() noexcept;

  private:
    void finish();

    Executor& executor_;
    std::shared_ptr<Executor::Gate> gate_;
    std::coroutine_handle<> root_;
    detail::PromiseBase* rootPromise_ = nullptr;
    bool finished_ = false;
    bool done_ = false;
    std::atomic<bool> cancelled_{false};
    std::map<CallbackId, std::function<void()>> cancelCallbacks_;
    CallbackId nextCallback_ = 1;
    std::vector<std::pair<std::shared_ptr<TaskContext>, std::coroutine_handle<>>> waiters_;
};

}  // namespace zavrino::runtime
