/*
 * A Turn takes the queue when constructed and passes it on when destroyed, so an operation that
 * throws still frees it.
 */
#include "helper/runtime/SerialOperationQueue.hpp"

namespace zavrino {

SerialOperationQueue::Turn::Turn(SerialOperationQueue& queue, const CancellationToken& cancellation)
    : queue_(queue) {
    queue_.acquire();
    // A constructor that throws gets no destructor call, so the queue is released by hand here.
    if (cancellation.isCancelled()) {
        queue_.release();
        cancellation.throwIfCancelled();
    }
}

SerialOperationQueue::Turn::~Turn() {
    queue_.release();
}

void SerialOperationQueue::acquire() {
    std::unique_lock lock(mutex_);
    if (!occupied_) {
        occupied_ = true;
        return;
    }
    Waiter waiter;
    waiters_.push_back(&waiter);
    // The flag, not the wake-up, grants the turn, as a condition variable may wake for no reason.
    waiter.resumed.wait(lock, [&] { return waiter.owner; });
}

void SerialOperationQueue::release() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        occupied_ = false;
        return;
    }
    // The queue stays occupied: it belongs to the oldest waiter from this moment on.
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->owner = true;
    // Notified under the lock: the Waiter lives on the waiting caller's stack and may vanish once
    // that caller can go on.
    next->resumed.notify_one();
}

bool SerialOperationQueue::occupied() const {
    std::lock_guard lock(mutex_);
    return occupied_;
}

std::size_t SerialOperationQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace zavrino
