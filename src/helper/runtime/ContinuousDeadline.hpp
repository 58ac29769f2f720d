#pragma once

#include <time.h>

#include <cstdint>
#include <optional>

namespace zavrino {

/// A point in continuous time (CLOCK_BOOTTIME: seconds since boot, counting system sleep) that a
/// blocking wait runs up to, or no point at all. A plain value.
class ContinuousDeadline {
  public:
    static ContinuousDeadline after(double seconds);
    static ContinuousDeadline never() { return ContinuousDeadline(std::nullopt); }

    bool passed() const;

    /// The time left as `ppoll` takes it: zero once passed, null for a deadline that never comes.
    const timespec* remaining(timespec& storage) const;

  private:
    explicit ContinuousDeadline(std::optional<std::int64_t> nanoseconds) : nanoseconds_(nanoseconds) {}

    std::optional<std::int64_t> nanoseconds_;
};

}  // namespace zavrino
