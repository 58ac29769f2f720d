#pragma once

#include <mutex>

#include "runtime/ContinuousClock.hpp"
#include "runtime/WallClock.hpp"

namespace zavrino::runtime {

/// A clock that moves only when told, for tests. It is both the continuous clock and the wall
/// clock: `advance` moves both by the same amount (time passing), `jumpWallClock` and
/// `setWallNow` move only the wall clock (someone set the date). Thread-safe.
class ManualClock final : public ContinuousClock, public WallClock {
  public:
    /// Starts at an arbitrary time since boot and an arbitrary calendar date, so that tests do not
    /// accidentally depend on zero.
    explicit ManualClock(double continuousStart = 1000.0,
                         Date wallStart = Date::fromReferenceSeconds(800'000'000.0));

    double continuousNow() const override;
    Date now() const override;

    /// Time passes: both clocks move forward by `seconds` (negative values are ignored).
    void advance(double seconds);
    /// The wall clock alone jumps by `seconds` (either direction).
    void jumpWallClock(double seconds);
    void setWallNow(Date date);

  private:
    mutable std::mutex mutex_;
    double continuous_;
    Date wall_;
};

}  // namespace zavrino::runtime
