#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace zavrino::runtime {

class TaskContext;

/// Identifies a timer armed with `Executor::schedule`; 0 is never a valid timer.
using TimerId = std::uint64_t;

/// The single thread that application logic runs on, and its timers.
///
/// Jobs run one at a time, each to completion, on the executor's thread, never inline inside the
/// call that hands them over. Timers are measured on the continuous clock, so they neither fire
/// early nor late when the wall clock jumps, and a timer due while the machine slept fires on wake.
///
/// When an executor is destroyed nothing of it runs again: the jobs and timers still pending, and
/// any handed over later, are destroyed without running, and so is every task that has not finished,
/// wherever it waits (see `shutDown`).
class Executor {
  public:
    using Job = std::function<void()>;
    /// Receives the text of an error that escaped a spawned task.
    using ErrorHandler = std::function<void(const std::string& description)>;

    Executor();
    virtual ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    /// Runs `job` on a later turn. Thread-safe: any thread may post.
    virtual void post(Job job) = 0;
    /// Runs `job` on the executor's thread once the continuous clock reaches `at` (immediately on
    /// a later turn when `at` has passed). Thread-safe.
    virtual TimerId schedule(double at, Job job) = 0;
    /// Disarms a timer; a timer that already fired or was cancelled is ignored. The job is
    /// destroyed before this returns (outside any lock). Thread-safe.
    virtual void cancel(TimerId timer) = 0;
    /// The executor's continuous clock, in seconds. Thread-safe.
    virtual double continuousNow() const = 0;

    /// Where errors that escape a spawned task are reported (a spawned task is meant to catch at
    /// its top; this is the last line). Without a handler they are written to standard error.
    /// Thread-safe.
    void setUnhandledErrorHandler(ErrorHandler handler);
    /// Called by the runtime on the executor's thread; never throws.
    void reportUnhandledError(const std::string& description) noexcept;

    /// A way to post that may outlive the executor: once the executor is gone, jobs posted through
    /// it are dropped instead. Used by the runtime wherever another thread may resume a task late
    /// (a reply arriving while the application quits). It also knows the tasks started on the
    /// executor that have not finished, so that the executor can end them as it goes. Thread-safe.
    class Gate {
      public:
        explicit Gate(Executor* executor) : executor_(executor) {}
        /// Posts `job`; returns false (destroying the job outside any lock) when the executor is gone.
        bool post(Job job);
        void close() noexcept;

        /// A task started on the executor; it stays enrolled until it finishes or is destroyed.
        void enroll(TaskContext* task);
        void withdraw(TaskContext* task) noexcept;
        /// The enrolled tasks still alive, held.
        std::vector<std::shared_ptr<TaskContext>> unfinishedTasks();

      private:
        std::mutex mutex_;
        Executor* executor_;
        std::unordered_set<TaskContext*> tasks_;
    };
    const std::shared_ptr<Gate>& gate() const { return gate_; }

  protected:
    /// Every executor's destructor calls this first, on the executor's thread, before anything it
    /// owns is torn down. The gate closes and the executor stops taking work (`refuseWork`). Then
    /// every task that has not finished, whatever still refers to it (a timer, a continuation held
    /// by another thread, a task waiting for it, an owner it holds itself), can never be resumed:
    /// its frame is destroyed here, which runs the destructors of its locals and of the frames it
    /// awaits; their restore steps then find the executor refusing work and nothing resumed. Tasks
    /// started meanwhile by those destructors are destroyed too, until none is left. A task's
    /// frame is thus never destroyed on the thread of a late reply.
    void shutDown() noexcept;
    /// From now on jobs and timers are destroyed without running, outside any lock: those still
    /// pending now, and any handed over later (`post` and `schedule` then drop them at once).
    /// Called once, by `shutDown`, after the gate has closed.
    virtual void refuseWork() noexcept = 0;

  private:
    std::shared_ptr<Gate> gate_;
    std::mutex handlerMutex_;
    ErrorHandler handler_;
};

}  // namespace zavrino::runtime
