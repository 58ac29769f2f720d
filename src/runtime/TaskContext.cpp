/*
 * Drives one spawned task from its first posted turn to the destruction of its frame. start
 * enrolls the context at the gate and posts the first resumption; resumeNow then runs frames of
 * the task and calls finish once the outermost one has completed. finish and abandon are the two
 * ends: the first reports an error and wakes the waiters, the second wakes nobody. Both set done_,
 * which keeps the other from running afterwards.
 */
#include "runtime/TaskContext.hpp"

#include <exception>
#include <utility>

#include "runtime/CancellationError.hpp"
#include "runtime/Task.hpp"

namespace zavrino::runtime {

namespace {
thread_local TaskContext* currentContext = nullptr;

struct CurrentContextScope {
    explicit CurrentContextScope(TaskContext* context) : previous(currentContext) {
        currentContext = context;
    }
    ~CurrentContextScope() { currentContext = previous; }
    TaskContext* previous;
};
}  // namespace

TaskContext::TaskContext(Executor& executor) : executor_(executor), gate_(executor.gate()) {}

TaskContext::~TaskContext() {
    gate_->withdraw(this);
    // A task that can never be resumed again is torn down with its last reference.
    if (root_)
        root_.destroy();
}

TaskContext* TaskContext::current() {
    return currentContext;
}

void TaskContext::start(std::coroutine_handle<> root, detail::PromiseBase* promise) {
    root_ = root;
    rootPromise_ = promise;
    promise->context = this;
    gate_->enroll(this);
    resumeLater(root);
}

void TaskContext::cancel() {
    if (cancelled_.exchange(true, std::memory_order_acq_rel))
        return;
    // Moved out so that a callback may call removeCancelCallback without disturbing this loop.
    auto callbacks = std::move(cancelCallbacks_);
    cancelCallbacks_.clear();
    for (auto& [id, callback] : callbacks) {
        try {
            callback();
        } catch (...) {
            // Cancellation callbacks must not throw; one that does cannot stop the others.
        }
    }
}

TaskContext::CallbackId TaskContext::onCancel(std::function<void()> callback) {
    if (isCancelled())
        return 0;
    // Ids start at 1, so removing the 0 of a refused registration erases nothing.
    CallbackId id = nextCallback_++;
    cancelCallbacks_.emplace(id, std::move(callback));
    return id;
}

void TaskContext::removeCancelCallback(CallbackId id) {
    cancelCallbacks_.erase(id);
}

void TaskContext::resumeLater(std::coroutine_handle<> handle) {
    gate_->post([self = shared_from_this(), handle] { self->resumeNow(handle); });
}

void TaskContext::resumeNow(std::coroutine_handle<> handle) {
    // The task may drop its last handle while running, and the lines after resume still use
    // members.
    auto keepAlive = shared_from_this();
    {
        CurrentContextScope scope(this);
        handle.resume();
    }
    // The outermost frame's final suspend just sets finished_; the frame is destroyed from here,
    // after resume has returned and it is no longer running.
    if (finished_ && !done_)
        finish();
}

void TaskContext::finish() {
    done_ = true;
    gate_->withdraw(this);
    // Copied out first, because the promise lives in the frame destroyed below.
    std::exception_ptr error = rootPromise_ ? rootPromise_->error : nullptr;
    rootPromise_ = nullptr;
    std::exchange(root_, {}).destroy();
    cancelCallbacks_.clear();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError&) {
            // Ending on cancellation is how a cancelled task is meant to end.
        } catch (const std::exception& e) {
            executor_.reportUnhandledError(e.what());
        } catch (...) {
            executor_.reportUnhandledError("unknown error");
        }
    }
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& [context, handle] : waiters)
        context->resumeLater(handle);
}

void TaskContext::abandon() noexcept {
    if (done_)
        return;
    done_ = true;
    gate_->withdraw(this);
    rootPromise_ = nullptr;
    const std::coroutine_handle<> root = std::exchange(root_, {});
    // Locals keep the closures and waiting contexts alive until the frame has been destroyed.
    const auto callbacks = std::move(cancelCallbacks_);
    cancelCallbacks_.clear();
    const auto waiters = std::move(waiters_);
    waiters_.clear();
    // `root_` is cleared first: whatever the frame's destructors drop, nothing destroys it twice.
    if (root)
        root.destroy();
}

void TaskContext::addWaiter(std::shared_ptr<TaskContext> waiterContext, std::coroutine_handle<> waiter) {
    // A finished task will not walk its waiters again, so a late waiter is posted directly.
    if (done_)
        waiterContext->resumeLater(waiter);
    else
        waiters_.emplace_back(std::move(waiterContext), waiter);
}

}  // namespace zavrino::runtime
