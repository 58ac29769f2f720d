#include "runtime/Executor.hpp"

#include <cstdio>

#include "runtime/TaskContext.hpp"

namespace zavrino::runtime {

Executor::Executor() : gate_(std::make_shared<Gate>(this)) {}

Executor::~Executor() {
    gate_->close();
}

void Executor::shutDown() noexcept {
    // Held from before the gate closes: a reply arriving late on another thread then never drops
    // the last reference of a task whose frame is still there, which would destroy it on that
    // thread, inside the reply's delivery.
    std::vector<std::shared_ptr<TaskContext>> unfinished = gate_->unfinishedTasks();
    gate_->close();
    refuseWork();
    while (!unfinished.empty()) {
        for (const auto& task : unfinished)
            task->abandon();
        unfinished.clear();
        unfinished = gate_->unfinishedTasks();
    }
}

bool Executor::Gate::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (executor_) {
            executor_->post(std::move(job));
            return true;
        }
    }
    return false;  // `job` is destroyed here, outside the lock
}

void Executor::Gate::close() noexcept {
    std::lock_guard lock(mutex_);
    executor_ = nullptr;
}

void Executor::Gate::enroll(TaskContext* task) {
    std::lock_guard lock(mutex_);
    tasks_.insert(task);
}

void Executor::Gate::withdraw(TaskContext* task) noexcept {
    std::lock_guard lock(mutex_);
    tasks_.erase(task);
}

std::vector<std::shared_ptr<TaskContext>> Executor::Gate::unfinishedTasks() {
    std::vector<std::shared_ptr<TaskContext>> held;
    std::lock_guard lock(mutex_);
    held.reserve(tasks_.size());
    // A task whose last reference is gone is being destroyed (and waits for this lock to withdraw).
    for (TaskContext* task : tasks_)
        if (auto alive = task->weak_from_this().lock())
            held.push_back(std::move(alive));
    return held;
}

void Executor::setUnhandledErrorHandler(ErrorHandler handler) {
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
}

void Executor::reportUnhandledError(const std::string& description) noexcept {
    try {
        ErrorHandler handler;
        {
            std::lock_guard lock(handlerMutex_);
            handler = handler_;
        }
        if (handler)
            handler(description);
        else
            std::fprintf(stderr, "unhandled error in a task: %s\n", description.c_str());
    } catch (...) {
        // The last line of error reporting has nowhere left to report to.
    }
}

}  // namespace zavrino::runtime
