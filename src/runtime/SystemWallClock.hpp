#pragma once

#include "runtime/WallClock.hpp"

namespace zavrino::runtime {

/// The system's real-time clock.
class SystemWallClock final : public WallClock {
  public:
    Date now() const override;
};

}  // namespace zavrino::runtime
