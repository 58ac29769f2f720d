#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zavrino {

/// What the user is told after a session stopped by itself. Lives only in memory.
class SessionStopNotice {
  public:
    enum class Kind { lowBattery, timerEnded, switchedToBattery, thermalPressure };

    /// The battery reached the threshold on battery power; `percent` is the level at the stop.
    static constexpr SessionStopNotice lowBattery(std::int64_t percent) {
        return SessionStopNotice(Kind::lowBattery, percent);
    }
    static constexpr SessionStopNotice timerEnded() { return SessionStopNotice(Kind::timerEnded, 0); }
    static constexpr SessionStopNotice switchedToBattery() {
        return SessionStopNotice(Kind::switchedToBattery, 0);
    }
    static constexpr SessionStopNotice thermalPressure() {
        return SessionStopNotice(Kind::thermalPressure, 0);
    }

    constexpr Kind kind() const { return kind_; }
    /// The battery level of a `lowBattery` notice; none for the others.
    constexpr std::optional<std::int64_t> percent() const {
        return kind_ == Kind::lowBattery ? std::optional<std::int64_t>(percent_) : std::nullopt;
    }

    /// The full sentence: "Battery reached 20%.", "The selected duration has ended."…
    std::string noticeMessage() const;
    /// The short status line: "Stopped · Low battery"…
    std::string noticeShortTitle() const;
    /// The follow-up advice shown under the message.
    std::string noticeHint() const;

    friend constexpr bool operator==(const SessionStopNotice&, const SessionStopNotice&) = default;

  private:
    constexpr SessionStopNotice(Kind kind, std::int64_t percent) : kind_(kind), percent_(percent) {}

    Kind kind_;
    std::int64_t percent_;  // 0 for every kind but lowBattery
};

}  // namespace zavrino
