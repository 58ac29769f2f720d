#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/Date.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Observable.hpp"

namespace zavrino {

/// What the user has entered in the custom-time window: a countdown in hours and minutes, or an
/// end date and time. The status item owns one draft for the life of the process, so the last entries
/// are still there when the window opens again; the draft is never stored.
///
/// Every field is observable: reading it inside observation tracking tracks it, and a real change
/// notifies observers on the executor (writing the value a field already holds notifies nobody).
/// The draft itself keeps no field within a range; the view does that.
///
/// Used on the executor's (main) thread only.
class CustomTimeDraft {
  public:
    /// Which form the view shows and which kind of start the host makes. Never stored.
    enum class Mode { countdown, endTime };

    /// A countdown of 0 h 52 min; the end-time form starts one hour after `now`, read once here.
    CustomTimeDraft(runtime::Executor& executor, Date now);
    CustomTimeDraft(const CustomTimeDraft&) = delete;
    CustomTimeDraft& operator=(const CustomTimeDraft&) = delete;

    Mode mode() const { return mode_.get(); }
    void setMode(Mode value) { mode_.set(value); }
    /// Countdown hours; the view keeps them within 0...999.
    int hours() const { return hours_.get(); }
    void setHours(int value) { hours_.set(value); }
    /// Countdown minutes; the view keeps them within 0...59.
    int minutes() const { return minutes_.get(); }
    void setMinutes(int value) { minutes_.set(value); }
    /// The chosen end of a session in end-time mode. It does not move forward by itself, so an end left
    /// unchanged can lie in the past when the window opens again.
    Date endTime() const { return endTime_.get(); }
    void setEndTime(Date value) { endTime_.set(value); }
    /// A session is running, so a start replaces it; the host sets it each time the window opens.
    bool replacesSession() const { return replacesSession_.get(); }
    void setReplacesSession(bool value) { replacesSession_.set(value); }
    /// Why the host refused the last start; the host clears it each time the window opens. Editing the
    /// other fields leaves it as it is.
    const std::optional<std::string>& submissionMessage() const { return submissionMessage_.get(); }
    void setSubmissionMessage(std::optional<std::string> value) { submissionMessage_.set(std::move(value)); }

    /// When a session started at `now` would end, or none when the draft cannot start one: in end-time
    /// mode the end time when it is strictly later than `now`; in countdown mode `now` plus the
    /// countdown when it is at least one second long. Reads the fields; changes nothing.
    std::optional<Date> resolvedEnd(Date now) const;

    /// The countdown in whole seconds, computed in 64 bits: (hours × 60 + minutes) × 60.
    std::int64_t countdownSeconds() const;

  private:
    runtime::Observable<Mode> mode_;
    runtime::Observable<int> hours_;
    runtime::Observable<int> minutes_;
    runtime::Observable<Date> endTime_;
    runtime::Observable<bool> replacesSession_;
    runtime::Observable<std::optional<std::string>> submissionMessage_;
};

}  // namespace zavrino
