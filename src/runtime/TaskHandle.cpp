#include "runtime/TaskHandle.hpp"

namespace zavrino::runtime {

void TaskHandle::cancel() const noexcept {
    if (auto context = context_)  // a copy: the task may drop this handle from a callback
        context->cancel();
}

bool TaskHandle::isCancelled() const noexcept {
    return context_ && context_->isCancelled();
}

bool TaskHandle::isDone() const noexcept {
    return context_ && context_->isDone();
}

TaskHandle spawn(Executor& executor, Task<void> task) {
    auto context = std::make_shared<TaskContext>(executor);
    auto handle = std::move(task).release();
    if (handle)
        context->start(handle, &handle.promise());
    return TaskHandle(std::move(context));
}

}  // namespace zavrino::runtime
