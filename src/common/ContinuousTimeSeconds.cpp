#include "common/ContinuousTimeSeconds.hpp"

#include <time.h>

namespace zavrino {

double continuousTimeSeconds() {
    timespec now{};
    // CLOCK_BOOTTIME cannot fail for a valid pointer; it keeps counting through suspend, unlike
    // CLOCK_MONOTONIC.
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace zavrino
