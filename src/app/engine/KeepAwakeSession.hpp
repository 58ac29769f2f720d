#pragma once

#include <optional>

#include "app/engine/AwakeDuration.hpp"
#include "runtime/Date.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

/// One running keep-awake session. Which fields are set says what kind of session it is:
/// a preset has `duration` (and a deadline unless it is `indefinitely`), a custom countdown has
/// `customSeconds`, a session until a date has `endDate`. Compared field by field.
struct KeepAwakeSession {
    /// New for every started (or restored) session; names its power assertions and statistics record.
    Uuid id;
    /// The preset, including `indefinitely`; none for a custom countdown or a session until a date.
    std::optional<AwakeDuration> duration;
    /// The wall-clock end of a session that runs until a date.
    std::optional<Date> endDate;
    /// The length in seconds of a custom countdown.
    std::optional<double> customSeconds;
    /// When the session ends, in seconds on the continuous clock (time since boot, sleep included);
    /// none for an indefinite session.
    std::optional<double> deadline;

    friend bool operator==(const KeepAwakeSession&, const KeepAwakeSession&) = default;
};

}  // namespace zavrino
