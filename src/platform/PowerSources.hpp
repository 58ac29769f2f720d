#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NoticeSubscription.hpp"

namespace zavrino::platform {

/// One reading of the machine's power-source information, as the system hands it out: nothing in it
/// is checked, and a description may hold values of any type.
struct PowerSourcesSnapshot {
    /// What powers the machine: "AC Power", "Battery Power" or another type's name; none when the
    /// information names no providing type (or names it by something that is not text).
    std::optional<std::string> providingType;
    /// Each power source's description, in list order. A description is normally an object with
    /// "Type" ("InternalBattery" for a built-in battery), "Is Present", "Current Capacity" and
    /// "Max Capacity", but may be any value at all; one that is not an object describes nothing.
    std::vector<nlohmann::json> descriptions;

    friend bool operator==(const PowerSourcesSnapshot&, const PowerSourcesSnapshot&) = default;
};

/// The machine's power sources (mains, batteries, attached power supplies) and the notice that they
/// changed. Implementations are thread-safe.
class PowerSources {
  public:
    virtual ~PowerSources() = default;

    /// A fresh reading; none when the machine has no power-source information at all. Never throws.
    virtual std::optional<PowerSourcesSnapshot> snapshot() const = 0;

    /// Calls `onChange` whenever the power sources may have changed (switch to or from mains power, a
    /// new battery level), on a thread of the notices' own, until the subscription is destroyed.
    /// None when notices are unavailable on this machine.
    virtual std::unique_ptr<NoticeSubscription> watchChanges(std::function<void()> onChange) = 0;
};

}  // namespace zavrino::platform
