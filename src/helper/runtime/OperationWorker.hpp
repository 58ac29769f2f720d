#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zavrino {

/// One thread that runs jobs one after another in the order they were submitted, with a bounded number
/// of them waiting: a caller that finds the queue full is told so at once, and the job is not taken.
/// The daemon runs every operation a client asks for through one, so that a call that has to wait holds
/// a place in this queue, never a thread of its own.
///
/// Thread-safe. Destroying it lets the running job end, destroys the jobs still waiting without running
/// them, and joins the thread.
class OperationWorker {
  public:
    using Job = std::function<void()>;

    /// At most `capacity` jobs wait besides the one running.
    explicit OperationWorker(std::size_t capacity);
    ~OperationWorker();
    OperationWorker(const OperationWorker&) = delete;
    OperationWorker& operator=(const OperationWorker&) = delete;

    /// Queues `job`; false, and `job` untouched, when `capacity` jobs wait already. A job must not throw.
    bool submit(Job& job);
    std::size_t waiting() const;

  private:
    void run();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zavrino
