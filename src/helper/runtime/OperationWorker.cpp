/*
 * Callers put jobs into a bounded queue and a single thread takes them out; one mutex guards the
 * queue and the stop flag.
 */
#include "helper/runtime/OperationWorker.hpp"

#include <utility>

namespace zavrino {

// The thread starts using the other members at once, so thread_ must stay declared last.
OperationWorker::OperationWorker(std::size_t capacity) : capacity_(capacity), thread_([this] { run(); }) {}

OperationWorker::~OperationWorker() {
    std::deque<Job> dropped;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    thread_.join();
    // Destroyed here, outside the lock, whatever they hold.
}

bool OperationWorker::submit(Job& job) {
    {
        const std::lock_guard lock(mutex_);
        // Checked before the move, so a refused caller still has its job.
        if (stopping_ || jobs_.size() >= capacity_)
            return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

std::size_t OperationWorker::waiting() const {
    const std::lock_guard lock(mutex_);
    return jobs_.size();
}

void OperationWorker::run() {
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run without the lock, so that submit and waiting do not block behind a long job.
        job();
    }
}

}  // namespace zavrino
