/*
 * Reads a temporary clock object on each call and keeps no state here.
 */
#include "common/ContinuousTimeSeconds.hpp"

#include "runtime/SystemContinuousClock.hpp"

namespace zavrino {

double continuousTimeSeconds() {
    return runtime::SystemContinuousClock().continuousNow();
}

}  // namespace zavrino
