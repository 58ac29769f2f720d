#include "platform/xpc/FairWorkPool.hpp"

#include <algorithm>

namespace zavrino::platform {

FairWorkPool::FairWorkPool(std::size_t threads, std::size_t maximumWaitingPerUser)
    : maximumWaitingPerUser_(maximumWaitingPerUser) {
    try {
        for (std::size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] { work(); });
    } catch (...) {
        // No thread to be had: those started end before the pool goes.
        stop();
        throw;
    }
}

FairWorkPool::~FairWorkPool() {
    stop();
}

void FairWorkPool::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

std::optional<FairWorkPool::Ticket> FairWorkPool::submit(uid_t user, Job job) {
    std::optional<Ticket> ticket;
    // A job refused goes, with whatever it holds, as this returns, outside the lock.
    {
        const std::lock_guard lock(mutex_);
        Queue& queue = waiting_[user];
        if (queue.size() < maximumWaitingPerUser_) {
            ticket = Ticket{user, nextNumber_++};
            queue.emplace_back(ticket->number, std::move(job));
        } else if (queue.empty()) {
            waiting_.erase(user);
        }
    }
    if (ticket)
        wake_.notify_one();
    return ticket;
}

void FairWorkPool::withdraw(const Ticket& ticket) {
    Job withdrawn;
    {
        const std::lock_guard lock(mutex_);
        const auto user = waiting_.find(ticket.user);
        if (user == waiting_.end())
            return;
        Queue& queue = user->second;
        const auto job = std::find_if(queue.begin(), queue.end(),
                                      [&](const auto& waiting) { return waiting.first == ticket.number; });
        if (job == queue.end())
            return;
        withdrawn = std::move(job->second);
        queue.erase(job);
        if (queue.empty())
            waiting_.erase(user);
    }
    // Destroyed here, outside the lock, before returning.
}

std::map<uid_t, FairWorkPool::Queue>::iterator FairWorkPool::next() {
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
        Job job = std::move(user->second.front().second);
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
