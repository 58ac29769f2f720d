#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace zavrino::platform {

/// Runs jobs on a few threads of its own, fairly among the users who hand them in: at most one job of a
/// user runs at a time, and a free thread takes the oldest job of the next user in turn after the one it
/// served last. So one user's many jobs, or one user's slow job, wait behind each other and never in
/// front of another user's, and one user can hold at most one of the threads.
///
/// Each user's waiting jobs are bounded, and a job not wanted any more is withdrawn: it is destroyed at
/// once, with whatever it holds, however long the user's queue waits behind a slow job.
/// Thread-safe; jobs must not throw.
class FairWorkPool {
  public:
    using Job = std::function<void()>;
    /// Names a job handed in, to withdraw it.
    struct Ticket {
        uid_t user;
        std::uint64_t number;
    };

    /// At most `maximumWaitingPerUser` jobs of one user wait at a time. Throws `std::system_error` when
    /// not every thread can be started.
    FairWorkPool(std::size_t threads, std::size_t maximumWaitingPerUser);
    /// Stops: jobs not started are dropped, running ones are waited for.
    ~FairWorkPool();
    FairWorkPool(const FairWorkPool&) = delete;
    FairWorkPool& operator=(const FairWorkPool&) = delete;

    /// Queues `job`; none, with `job` destroyed before this returns, when `user` has as many jobs
    /// waiting as it may.
    std::optional<Ticket> submit(uid_t user, Job job);
    /// Destroys the job before this returns if it has not started; one that has started or is done is
    /// left alone.
    void withdraw(const Ticket& ticket);

  private:
    using Queue = std::deque<std::pair<std::uint64_t, Job>>;

    void work();
    /// Ends and joins the threads.
    void stop();
    /// The user whose job runs next, if any may start now. Under the lock.
    std::map<uid_t, Queue>::iterator next();

    const std::size_t maximumWaitingPerUser_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uid_t, Queue> waiting_;
    std::set<uid_t> running_;
    uid_t lastServed_ = 0;
    std::uint64_t nextNumber_ = 1;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zavrino::platform
