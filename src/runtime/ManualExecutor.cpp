#include "runtime/ManualExecutor.hpp"

namespace zavrino::runtime {

ManualExecutor::ManualExecutor(ManualClock& clock) : clock_(clock) {}

ManualExecutor::~ManualExecutor() {
    discardEverything();
}

void ManualExecutor::discardEverything() {
    // Destroying a job can release a task, whose frame may post or cancel on the way out; keep
    // going until nothing is left, and never destroy a job while holding the lock.
    for (;;) {
        std::deque<Job> posted;
        std::map<std::pair<double, TimerId>, Job> timers;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty() && timers_.empty())
                return;
            posted.swap(posted_);
            timers.swap(timers_);
            timerTimes_.clear();
        }
    }
}

void ManualExecutor::post(Job job) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(job));
}

TimerId ManualExecutor::schedule(double at, Job job) {
    std::lock_guard lock(mutex_);
    TimerId id = nextTimer_++;
    timers_.emplace(std::make_pair(at, id), std::move(job));
    timerTimes_.emplace(id, at);
    ++scheduledCount_;
    return id;
}

void ManualExecutor::cancel(TimerId timer) {
    Job discarded;
    {
        std::lock_guard lock(mutex_);
        auto time = timerTimes_.find(timer);
        if (time == timerTimes_.end())
            return;
        auto entry = timers_.find(std::make_pair(time->second, timer));
        discarded = std::move(entry->second);
        timers_.erase(entry);
        timerTimes_.erase(time);
    }
}

double ManualExecutor::continuousNow() const {
    return clock_.continuousNow();
}

bool ManualExecutor::runOnePosted() {
    Job job;
    {
        std::lock_guard lock(mutex_);
        if (posted_.empty())
            return false;
        job = std::move(posted_.front());
        posted_.pop_front();
    }
    job();
    return true;
}

bool ManualExecutor::runOneTimerDueBy(double limit) {
    Job job;
    double at = 0;
    {
        std::lock_guard lock(mutex_);
        if (timers_.empty() || timers_.begin()->first.first > limit)
            return false;
        auto entry = timers_.begin();
        at = entry->first.first;
        timerTimes_.erase(entry->first.second);
        job = std::move(entry->second);
        timers_.erase(entry);
    }
    double now = clock_.continuousNow();
    if (at > now)
        clock_.advance(at - now);
    job();
    return true;
}

std::size_t ManualExecutor::runPosted() {
    std::size_t count = 0;
    while (runOnePosted())
        ++count;
    return count;
}

void ManualExecutor::runUntilIdle() {
    for (;;) {
        runPosted();
        if (!runOneTimerDueBy(clock_.continuousNow()))
            break;
    }
}

void ManualExecutor::advance(double seconds) {
    double target = clock_.continuousNow() + (seconds > 0 ? seconds : 0);
    for (;;) {
        runPosted();
        if (!runOneTimerDueBy(target))
            break;
    }
    double now = clock_.continuousNow();
    if (target > now)
        clock_.advance(target - now);
    runUntilIdle();
}

std::size_t ManualExecutor::armedTimerCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::size_t ManualExecutor::scheduledTimerCount() const {
    std::lock_guard lock(mutex_);
    return scheduledCount_;
}

std::size_t ManualExecutor::pendingJobCount() const {
    std::lock_guard lock(mutex_);
    return posted_.size();
}

std::optional<double> ManualExecutor::nextTimerTime() const {
    std::lock_guard lock(mutex_);
    if (timers_.empty())
        return std::nullopt;
    return timers_.begin()->first.first;
}

}  // namespace zavrino::runtime
