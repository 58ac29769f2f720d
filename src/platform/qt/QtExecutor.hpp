#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "runtime/Executor.hpp"
#include "runtime/SystemContinuousClock.hpp"
#include "runtime/TimerQueue.hpp"

class QObject;
class QSocketNotifier;

namespace zavrino::runtime {

/// The application's main executor: jobs run on the Qt event loop of the thread that created it.
///
/// Timers are armed on the kernel's boot-time clock (a timerfd on CLOCK_BOOTTIME watched by the
/// event loop), so a timer counts the time the machine slept and is never moved by a wall-clock
/// change; due timers run in time order. `post`, `schedule` and `cancel` are thread-safe. A job
/// that throws is reported to the unhandled-error handler instead of unwinding through the event
/// loop. Jobs still pending when the executor is destroyed are destroyed without running, and so
/// is every task that has not finished (`Executor::shutDown`); destroy it on the loop's thread.
class QtExecutor final : public Executor {
  public:
    /// Throws `std::system_error` when the timer cannot be created.
    QtExecutor();
    ~QtExecutor() override;
    QtExecutor(const QtExecutor&) = delete;
    QtExecutor& operator=(const QtExecutor&) = delete;

    void post(Job job) override;
    TimerId schedule(double at, Job job) override;
    void cancel(TimerId timer) override;
    double continuousNow() const override;

  protected:
    void refuseWork() noexcept override;

  private:
    void runDueTimers();
    void runGuarded(const Job& job) noexcept;
    /// Points the timerfd at the earliest timer (or disarms it); called with the lock held.
    void rearmLocked();

    SystemContinuousClock clock_;
    /// Shared by posters; held alone while the receiver goes.
    std::shared_mutex receiverMutex_;
    std::unique_ptr<QObject> receiver_;
    int timerFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::mutex mutex_;
    TimerQueue timers_;
    /// What the timerfd is set to go off at; none while it is disarmed.
    std::optional<double> armedAt_;
    bool refusing_ = false;
};

}  // namespace zavrino::runtime
