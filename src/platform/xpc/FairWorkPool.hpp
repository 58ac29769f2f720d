#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zavrino::platform {

/// Runs jobs on a few threads of its own, fairly among the users who hand them in: at most one job of a
/// user runs at a time, and a free thread takes the oldest job of the next user in turn after the one it
/// served last. So one user's many jobs, or one user's slow job, wait behind each other and never in
/// front of another user's, and one user can hold at most one of the threads.
/// Thread-safe; jobs must not throw.
class FairWorkPool {
  public:
    using Job = std::function<void()>;

    explicit FairWorkPool(std::size_t threads);
    /// Stops: jobs not started are dropped, running ones are waited for.
    ~FairWorkPool();
    FairWorkPool(const FairWorkPool&) = delete;
    FairWorkPool& operator=(const FairWorkPool&) = delete;

    void submit(uid_t user, Job job);

  private:
    void work();
    /// The user whose job runs next, if any may start now. Under the lock.
    std::map<uid_t, std::deque<Job>>::iterator next();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uid_t, std::deque<Job>> waiting_;
    std::set<uid_t> running_;
    uid_t lastServed_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zavrino::platform
