/*
 * Holds a continuous and a wall time behind one mutex; advance moves both in one locked step, the
 * other setters only the wall time.
 */
#include "runtime/ManualClock.hpp"

namespace zavrino::runtime {

ManualClock::ManualClock(double continuousStart, Date wallStart)
    : continuous_(continuousStart), wall_(wallStart) {}

double ManualClock::continuousNow() const {
    std::lock_guard lock(mutex_);
    return continuous_;
}

Date ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::advance(double seconds) {
    // Written as a negation so that NaN is ignored too: every ordered comparison with NaN is
    // false.
    if (!(seconds > 0))
        return;
    std::lock_guard lock(mutex_);
    continuous_ += seconds;
    wall_ = wall_.adding(seconds);
}

void ManualClock::jumpWallClock(double seconds) {
    std::lock_guard lock(mutex_);
    wall_ = wall_.adding(seconds);
}

void ManualClock::setWallNow(Date date) {
    std::lock_guard lock(mutex_);
    wall_ = date;
}

}  // namespace zavrino::runtime
