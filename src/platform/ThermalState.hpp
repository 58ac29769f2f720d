#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "foundation/NoticeSubscription.hpp"

namespace zavrino::platform {

/// The machine's thermal state as the process information reports it, and the notice that it
/// changed. Implementations are thread-safe.
class ThermalState {
  public:
    /// Raw states: 0 nominal, 1 fair, 2 serious, 3 critical. Any other number is a state the reader
    /// does not know.
    static constexpr std::int64_t nominal = 0;
    static constexpr std::int64_t fair = 1;
    static constexpr std::int64_t serious = 2;
    static constexpr std::int64_t critical = 3;
    /// What a state that cannot be read at all is reported as: larger than every known state.
    static constexpr std::int64_t unreadable = std::numeric_limits<std::int32_t>::max();

    virtual ~ThermalState() = default;

    /// The current raw state; never negative. Never throws.
    virtual std::int64_t thermalState() const = 0;

    /// Calls `onChange` whenever the thermal state may have changed, on a thread of the notices' own,
    /// until the subscription is destroyed. None when notices are unavailable on this machine.
    virtual std::unique_ptr<NoticeSubscription> watchChanges(std::function<void()> onChange) = 0;
};

}  // namespace zavrino::platform
