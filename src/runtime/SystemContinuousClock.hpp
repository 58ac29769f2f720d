#pragma once

#include "runtime/ContinuousClock.hpp"

namespace zavrino::runtime {

/// The kernel's boot-time clock (CLOCK_BOOTTIME), which keeps counting while the machine sleeps.
class SystemContinuousClock final : public ContinuousClock {
  public:
    double continuousNow() const override;
};

}  // namespace zavrino::runtime
