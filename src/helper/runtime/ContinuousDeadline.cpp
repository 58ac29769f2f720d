/*
 * Keeps a deadline as an absolute count of boot-time nanoseconds, so a wait that is interrupted
 * can ask for the remaining time again without growing longer.
 */
#include "helper/runtime/ContinuousDeadline.hpp"

#include <cmath>
#include <limits>

namespace zavrino {

namespace {

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

std::int64_t nowNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * nanosecondsPerSecond + now.tv_nsec;
}

}  // namespace

// Negative seconds count as 0, a deadline already reached. Below the 1e9 limit the span stays
// under 1e18 nanoseconds, which fits 64 bits with room for the clock's value.
ContinuousDeadline ContinuousDeadline::after(double seconds) {
    // A span too long to represent (or not a number of seconds at all) is a wait without end.
    if (!(seconds < 1e9))
        return never();
    const double span = std::ceil(std::max(seconds, 0.0) * static_cast<double>(nanosecondsPerSecond));
    return ContinuousDeadline(nowNanoseconds() + static_cast<std::int64_t>(span));
}

bool ContinuousDeadline::passed() const {
    return nanoseconds_ && nowNanoseconds() >= *nanoseconds_;
}

const timespec* ContinuousDeadline::remaining(timespec& storage) const {
    if (!nanoseconds_)
        return nullptr;
    // Held at 0 because ppoll refuses a negative time.
    const std::int64_t left = std::max<std::int64_t>(*nanoseconds_ - nowNanoseconds(), 0);
    storage.tv_sec = static_cast<time_t>(left / nanosecondsPerSecond);
    storage.tv_nsec = static_cast<long>(left % nanosecondsPerSecond);
    return &storage;
}

}  // namespace zavrino
