#include "runtime/Sleep.hpp"

#include "runtime/CancellationError.hpp"

namespace zavrino::runtime {

namespace detail {
/// Shared by the timer and the cancellation callback; whichever comes first wins. Touched on the
/// executor's thread only.
struct SleepState {
    std::coroutine_handle<> awaiting;
    TimerId timer = 0;
    TaskContext::CallbackId cancelCallback = 0;
    bool woken = false;
    bool cancelled = false;
};
}  // namespace detail

SleepAwaiter sleepFor(double seconds) {
    return SleepAwaiter(seconds, true);
}

SleepAwaiter sleepUntil(double continuousSeconds) {
    return SleepAwaiter(continuousSeconds, false);
}

bool SleepAwaiter::suspend(TaskContext& context, std::coroutine_handle<> awaiting) {
    state_ = std::make_shared<detail::SleepState>();
    state_->awaiting = awaiting;
    if (context.isCancelled()) {
        state_->cancelled = true;
        return false;
    }
    Executor& executor = context.executor();
    double at = relative_ ? executor.continuousNow() + seconds_ : seconds_;
    state_->timer = executor.schedule(at, [context = context.shared_from_this(), state = state_] {
        if (state->woken)
            return;
        state->woken = true;
        context->removeCancelCallback(state->cancelCallback);
        context->resumeNow(state->awaiting);
    });
    // The callback holds the context weakly: the context owns its callbacks.
    state_->cancelCallback = context.onCancel([context = &context, state = state_] {
        if (state->woken)
            return;
        state->woken = true;
        state->cancelled = true;
        // Post the wake-up first: it keeps the task alive once the timer's job is gone.
        context->resumeLater(state->awaiting);
        context->executor().cancel(state->timer);
    });
    return true;
}

void SleepAwaiter::await_resume() const {
    if (state_ && state_->cancelled)
        throw CancellationError();
}

}  // namespace zavrino::runtime
