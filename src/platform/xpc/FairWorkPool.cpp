#include "platform/xpc/FairWorkPool.hpp"

#include <utility>

namespace zavrino::platform {

FairWorkPool::FairWorkPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] { work(); });
}

FairWorkPool::~FairWorkPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void FairWorkPool::submit(uid_t user, Job job) {
    {
        const std::lock_guard lock(mutex_);
        waiting_[user].push_back(std::move(job));
    }
    wake_.notify_one();
}

std::map<uid_t, std::deque<FairWorkPool::Job>>::iterator FairWorkPool::next() {
    // The users after the last one served, then from the first up to it.
    const auto after = waiting_.upper_bound(lastServed_);
    for (auto at = after; at != waiting_.end(); ++at) {
        if (!running_.contains(at->first))
            return at;
    }
    for (auto at = waiting_.begin(); at != after; ++at) {
        if (!running_.contains(at->first))
            return at;
    }
    return waiting_.end();
}

void FairWorkPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        auto user = waiting_.end();
        wake_.wait(lock, [&] {
            user = next();
            return stopping_ || user != waiting_.end();
        });
        if (stopping_)
            return;
        const uid_t id = user->first;
        Job job = std::move(user->second.front());
        user->second.pop_front();
        if (user->second.empty())
            waiting_.erase(user);
        running_.insert(id);
        lastServed_ = id;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        running_.erase(id);
        // The user's next job may start now, on this thread or another.
        wake_.notify_all();
    }
}

}  // namespace zavrino::platform
