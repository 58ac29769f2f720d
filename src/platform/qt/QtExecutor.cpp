#include "platform/qt/QtExecutor.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/Numeric.hpp"

namespace zavrino::runtime {

namespace {
timespec toTimespec(double seconds) {
    // Rounded up, so the kernel never wakes us before the timer's time; a time too far ahead for the
    // count of nanoseconds waits as long as that count reaches (about 292 years).
    constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
    const std::int64_t nanoseconds = std::max<std::int64_t>(
        runtime::clampedWhole<std::int64_t>(std::ceil(seconds * 1e9)), 1);  // zero would disarm the timer
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(nanoseconds / kNanosecondsPerSecond);
    ts.tv_nsec = static_cast<long>(nanoseconds % kNanosecondsPerSecond);
    return ts;
}
}  // namespace

QtExecutor::QtExecutor() : receiver_(std::make_unique<QObject>()) {
    timerFd_ = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ < 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_create");
    notifier_ = std::make_unique<QSocketNotifier>(timerFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, receiver_.get(), [this] {
        std::uint64_t expirations = 0;
        while (::read(timerFd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
        }
        {
            // Once it has gone off, the timerfd is disarmed.
            std::lock_guard lock(mutex_);
            armedAt_.reset();
        }
        runDueTimers();
    });
}

QtExecutor::~QtExecutor() {
    shutDown();
    notifier_.reset();
    ::close(timerFd_);
}

void QtExecutor::refuseWork() noexcept {
    std::unique_ptr<QObject> receiver;
    std::vector<Job> timers;
    {
        const std::unique_lock posting(receiverMutex_);
        const std::lock_guard lock(mutex_);
        refusing_ = true;
        receiver = std::move(receiver_);
        timers = timers_.takeAll();
        rearmLocked();
    }
    // Outside the lock: the jobs still queued for the receiver go with it, and a job may hold the
    // last reference of something that posts or cancels on the way out.
    receiver.reset();
    timers.clear();
}

void QtExecutor::post(Job job) {
    // Posting wakes the loop's thread, which may then run at once while the poster waits to go on: a
    // lock held here that the woken job needs (to arm or cancel a timer, to post) would put it straight
    // back to sleep. So posters share this lock, and the timers have their own.
    std::shared_lock lock(receiverMutex_);
    if (!receiver_) {
        lock.unlock();
        return;  // `job` is destroyed outside the lock
    }
    QMetaObject::invokeMethod(
        receiver_.get(), [this, job = std::move(job)] { runGuarded(job); }, Qt::QueuedConnection);
}

void QtExecutor::runGuarded(const Job& job) noexcept {
    // An exception must not unwind through the event loop.
    try {
        job();
    } catch (const std::exception& e) {
        reportUnhandledError(e.what());
    } catch (...) {
        reportUnhandledError("unknown error");
    }
}

TimerId QtExecutor::schedule(double at, Job job) {
    std::unique_lock lock(mutex_);
    if (refusing_) {
        lock.unlock();
        return 0;  // `job` is destroyed outside the lock; cancelling timer 0 changes nothing
    }
    TimerId id = timers_.add(at, std::move(job));
    rearmLocked();
    return id;
}

void QtExecutor::cancel(TimerId timer) {
    Job discarded;
    std::lock_guard lock(mutex_);
    discarded = timers_.remove(timer);
    rearmLocked();
    // `discarded` is destroyed after the lock is released (declared before the guard).
}

double QtExecutor::continuousNow() const {
    return clock_.continuousNow();
}

void QtExecutor::runDueTimers() {
    for (;;) {
        std::optional<std::pair<double, Job>> due;
        {
            std::lock_guard lock(mutex_);
            due = timers_.takeDueBy(clock_.continuousNow());
            if (!due) {
                rearmLocked();
                return;
            }
        }
        runGuarded(due->second);
    }
}

void QtExecutor::rearmLocked() {
    // Most changes leave the earliest timer as it was; the timerfd is set only when it moves.
    const std::optional<double> earliest = timers_.earliest();
    if (earliest == armedAt_)
        return;
    armedAt_ = earliest;
    itimerspec timerSetting{};
    if (earliest)
        timerSetting.it_value = toTimespec(*earliest);
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &timerSetting, nullptr);
}

}  // namespace zavrino::runtime
