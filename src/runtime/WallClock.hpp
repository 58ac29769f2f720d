#pragma once

#include "runtime/Date.hpp"

namespace zavrino::runtime {

/// The calendar time a person sees. It may jump (the user or the network sets it), so it is used
/// only for what is shown or stored, never to measure how long something lasted.
/// Implementations are thread-safe.
class WallClock {
  public:
    virtual ~WallClock() = default;
    virtual Date now() const = 0;
};

}  // namespace zavrino::runtime
