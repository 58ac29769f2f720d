/*
 * Sets the draft's starting values and works out from its fields when a session would end, always
 * measured against the `now` the caller passes in and never a clock of its own.
 */
#include "app/shell/CustomTimeDraft.hpp"

namespace zavrino {

namespace {
constexpr int kNewDraftMinutes = 52;
constexpr double kNewDraftEndTimeOffsetSeconds = 3600;
}  // namespace

CustomTimeDraft::CustomTimeDraft(runtime::Executor& executor, Date now)
    : mode_(executor, Mode::countdown),
      hours_(executor, 0),
      minutes_(executor, kNewDraftMinutes),
      endTime_(executor, now.adding(kNewDraftEndTimeOffsetSeconds)),
      replacesSession_(executor, false),
      submissionMessage_(executor, std::nullopt) {}

std::int64_t CustomTimeDraft::countdownSeconds() const {
    // Widened before multiplying, so large hours cannot overflow an int: 0 h 52 min gives (0 × 60
    // + 52) × 60 = 3120.
    return (static_cast<std::int64_t>(hours()) * 60 + minutes()) * 60;
}

std::optional<Date> CustomTimeDraft::resolvedEnd(Date now) const {
    if (mode() == Mode::endTime) {
        Date end = endTime();
        if (end > now)
            return end;
        return std::nullopt;
    }
    std::int64_t seconds = countdownSeconds();
    if (seconds > 0)
        return now.adding(static_cast<double>(seconds));
    return std::nullopt;
}

}  // namespace zavrino
