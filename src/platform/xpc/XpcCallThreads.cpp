/*
 * Runs calls on detached threads that are kept for later calls. Each call goes into one queue
 * under a mutex, and a new thread starts only when more calls are queued than threads wait. Every
 * thread holds a share of the state, so mutex and queue outlive the owning object, whose
 * destructor only sets a flag and wakes the waiters without joining.
 */
#include "platform/xpc/XpcCallThreads.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace zavrino::platform {

struct XpcCallThreads::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> calls;
    std::size_t threads = 0;
    std::size_t waiting = 0;
    bool stopping = false;
};

XpcCallThreads::XpcCallThreads() : state_(std::make_shared<State>()) {}

XpcCallThreads::~XpcCallThreads() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
}

void XpcCallThreads::run(std::function<void()> call) {
    bool start = false;
    {
        const std::lock_guard lock(state_->mutex);
        state_->calls.push_back(std::move(call));
        // Each waiting thread takes one call; beyond those, a new thread is needed.
        start = state_->calls.size() > state_->waiting;
        if (start)
            ++state_->threads;
    }
    if (start)
        std::thread(work, state_).detach();
    else
        state_->wake.notify_one();
}

void XpcCallThreads::work(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    while (true) {
        ++state->waiting;
        state->wake.wait(lock, [&] { return state->stopping || !state->calls.empty(); });
        --state->waiting;
        // Stopping alone ends no thread: calls still queued are run first.
        if (state->calls.empty()) {
            --state->threads;
            return;
        }
        std::function<void()> call = std::move(state->calls.front());
        state->calls.pop_front();
        lock.unlock();
        call();
        // What the call captured is destroyed here, while the mutex is free; a destructor that
        // used this object under the lock would deadlock.
        call = nullptr;
        lock.lock();
    }
}

std::size_t XpcCallThreads::threads() const {
    const std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t XpcCallThreads::waiting() const {
    const std::lock_guard lock(state_->mutex);
    return state_->waiting;
}

}  // namespace zavrino::platform
