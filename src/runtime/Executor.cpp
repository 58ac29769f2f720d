#include "runtime/Executor.hpp"

#include <cstdio>

namespace zavrino::runtime {

Executor::Executor() : gate_(std::make_shared<Gate>(this)) {}

Executor::~Executor() {
    closeGate();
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
