/*
 * Keeps armed timers in two maps that must change together: timers_ orders the jobs by time and
 * then id, and times_ gives the time for an id, so that a timer can be found by its id alone.
 */
#include "runtime/TimerQueue.hpp"

namespace zavrino::runtime {

TimerId TimerQueue::add(double at, Job job) {
    TimerId id = next_++;
    timers_.emplace(std::make_pair(at, id), std::move(job));
    times_.emplace(id, at);
    return id;
}

TimerQueue::Job TimerQueue::remove(TimerId timer) {
    auto time = times_.find(timer);
    if (time == times_.end())
        return {};
    auto entry = timers_.find(std::make_pair(time->second, timer));
    Job job = std::move(entry->second);
    timers_.erase(entry);
    times_.erase(time);
    return job;
}

std::optional<std::pair<double, TimerQueue::Job>> TimerQueue::takeDueBy(double limit) {
    if (timers_.empty() || timers_.begin()->first.first > limit)
        return std::nullopt;
    auto entry = timers_.begin();
    double at = entry->first.first;
    Job job = std::move(entry->second);
    // The id is read through entry, so this has to come before entry itself is erased.
    times_.erase(entry->first.second);
    timers_.erase(entry);
    return std::make_pair(at, std::move(job));
}

std::vector<TimerQueue::Job> TimerQueue::takeAll() {
    std::vector<Job> jobs;
    jobs.reserve(timers_.size());
    for (auto& [key, job] : timers_)
        jobs.push_back(std::move(job));
    // next_ keeps its value, so an id handed out earlier cannot come to name a later timer.
    timers_.clear();
    times_.clear();
    return jobs;
}

std::optional<double> TimerQueue::earliest() const {
    if (timers_.empty())
        return std::nullopt;
    return timers_.begin()->first.first;
}

}  // namespace zavrino::runtime
