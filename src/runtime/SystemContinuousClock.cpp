/*
 * Reads the boot-time clock as seconds in a double.
 */
#include "runtime/SystemContinuousClock.hpp"

#include <time.h>

namespace zavrino::runtime {

double SystemContinuousClock::continuousNow() const {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // For example, 12 s and 500000000 ns give 12.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace zavrino::runtime
