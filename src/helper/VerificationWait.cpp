/*
 * Pauses a thread in a `poll` on two descriptors: a timer armed anew for each pause, and an
 * eventfd that `cancel()` makes readable. As the eventfd is never drained, a cancel that lands
 * between the first check and the `poll` still ends the pause.
 */
#include "helper/VerificationWait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/FileSystem.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {

namespace {

[[noreturn]] void fail(const char* call) {
    throw platform::FileError(call, "", errno);
}

}  // namespace

VerificationWait::VerificationWait() {
    timer_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_ < 0)
        fail("timerfd_create");
    cancellation_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancellation_ < 0) {
        // `close` may change errno, so the cause is saved around it. The destructor does not run
        // when the constructor throws, hence the close here.
        const int error = errno;
        ::close(timer_);
        errno = error;
        fail("eventfd");
    }
}

VerificationWait::~VerificationWait() {
    ::close(timer_);
    ::close(cancellation_);
}

void VerificationWait::wait() {
    if (isCancelled())
        throw runtime::CancellationError();
    itimerspec pause{};
    pause.it_value.tv_sec = 0;
    // 0.1 s becomes 100000000 ns. `tv_nsec` must stay below one second, so a longer pause would
    // also need `tv_sec`.
    pause.it_value.tv_nsec = static_cast<long>(kSeconds * 1e9);
    if (::timerfd_settime(timer_, 0, &pause, nullptr) != 0)
        fail("timerfd_settime");
    pollfd watched[2] = {{timer_, POLLIN, 0}, {cancellation_, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        // Checked before the timer, so cancellation wins when both are ready.
        if (watched[1].revents != 0) {
            const itimerspec disarm{};
            ::timerfd_settime(timer_, 0, &disarm, nullptr);
            throw runtime::CancellationError();
        }
        std::uint64_t expirations = 0;
        // A successful read yields the 8-byte expiry count. EAGAIN means that the timer has not
        // expired yet, and the loop polls again.
        if (::read(timer_, &expirations, sizeof expirations) == sizeof expirations)
            return;
        if (errno != EAGAIN && errno != EINTR)
            fail("read timerfd");
    }
}

void VerificationWait::cancel() {
    const std::uint64_t one = 1;
    // The counter stays non-zero (nobody reads it), so the cancellation is never lost or undone.
    [[maybe_unused]] const auto written = ::write(cancellation_, &one, sizeof one);
}

bool VerificationWait::isCancelled() const {
    pollfd watched{cancellation_, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN) != 0;
}

}  // namespace zavrino
