#pragma once

namespace zavrino::runtime {

/// Seconds since boot, counting the time the machine slept. Never goes backwards, never jumps
/// with the wall clock: every timer and time-out is measured on it.
/// Implementations are thread-safe.
class ContinuousClock {
  public:
    virtual ~ContinuousClock() = default;
    virtual double continuousNow() const = 0;
};

}  // namespace zavrino::runtime
