/*
 * Converts the standard library's current system clock reading to a Date.
 */
#include "runtime/SystemWallClock.hpp"

#include <chrono>

namespace zavrino::runtime {

Date SystemWallClock::now() const {
    return Date::fromSystemClock(std::chrono::system_clock::now());
}

}  // namespace zavrino::runtime
