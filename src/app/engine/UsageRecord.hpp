#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Date.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

/// The usage history's record of one keep-awake session: when it began, how many seconds were recorded,
/// what kind of session it was and how it ended. At most one record per session.
struct UsageRecord {
    /// Whether the record is still being recorded, paused, or how the session ended. Stored by its case
    /// name.
    class Outcome {
      public:
        enum Value {
            running,
            suspended,
            manual,
            expired,
            battery,
            lowBattery,
            thermal,
            quit,
            replaced,
            interrupted,
            failed,
            recordingOff,
        };

        constexpr Outcome(Value value) : value_(value) {}

        /// The outcome whose name is exactly `text`, or none.
        static std::optional<Outcome> fromString(std::string_view text);
        static const std::array<Outcome, 12>& allCases();

        constexpr Value value() const { return value_; }
        std::string_view toString() const;
        /// "running" and "suspended": the record may still change.
        constexpr bool isOpen() const { return value_ == running || value_ == suspended; }
        /// The localized title shown in the list of sessions: "Recording in progress", "Stopped manually"…
        std::string outcomeTitle() const;

        friend constexpr bool operator==(Outcome, Outcome) = default;

      private:
        Value value_;
    };

    /// The recorded session's identifier.
    Uuid id;
    /// Wall-clock time at which the record was created.
    Date startedAt;
    /// Seconds recorded so far.
    double seconds = 0;
    /// The session's preset as its length in seconds (0 for indefinitely); none for a custom countdown
    /// and for a session until an end time.
    std::optional<std::int64_t> preset;
    /// The length of a custom countdown.
    std::optional<double> customSeconds;
    /// The chosen end of a session that runs until a given date and time.
    std::optional<Date> endDate;
    Outcome outcome = Outcome::running;

    /// The localized name of the row: "Specified end time", "Custom countdown" or the preset's title.
    std::string recordTitle() const;

    friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};

}  // namespace zavrino
