#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/AwakeDuration.hpp"
#include "foundation/UserDefaults.hpp"
#include "runtime/Date.hpp"

namespace zavrino {

/// Lets the next launch pick up a keep-awake session that the application did not end itself (a crash,
/// a forced quit, a relaunch into an update), within the same boot of the machine and only while the
/// record still makes sense. Keeps one small JSON record as data under `sessionRecoveryV1` in the
/// user's defaults.
///
/// Used only on the main executor's thread.
class SessionRecoveryStore {
  public:
    static constexpr std::string_view kDefaultsKey = "sessionRecoveryV1";

    /// The stored record. JSON object with these field names; dates as seconds since 2001-01-01 UTC;
    /// absent optionals left out.
    struct Record {
        /// Format version, always 1.
        std::int64_t version = 1;
        /// The session's preset in seconds; 0 for indefinite, custom-countdown and end-date sessions.
        std::int64_t duration = 0;
        Date savedAt;
        /// When the session ends on the wall clock; absent for an indefinite session.
        std::optional<Date> deadline;
        /// The machine's boot time (seconds since 1970) when the record was written.
        std::int64_t boot = 0;
        /// When an update relaunch was started.
        std::optional<Date> updateAt;
        /// Length of a custom countdown.
        std::optional<double> customSeconds;
        /// The end date the user chose.
        std::optional<Date> absoluteEnd;

        /// The JSON text, or none when a value cannot be written as JSON (not a finite number).
        std::optional<std::string> encode() const;
        /// Throws json::DecodingError unless `version`, `duration`, `savedAt` and `boot` are present with
        /// the right types, and every date present can be placed on the clocks (`Date::isPlaceable`).
        static Record decode(std::string_view text);

        friend bool operator==(const Record&, const Record&) = default;
    };

    /// What the launch does with the stored record.
    class Decision {
      public:
        enum class Kind {
            /// Start `preset()` again, with `remaining()` (none only for `indefinitely`).
            restore,
            /// Restart a custom countdown (`customSeconds()`) or an end-date session (`endDate()`) with
            /// `remaining()`.
            restoreCustom,
            /// There is no record.
            none,
            /// The record is unusable or stale and is to be removed.
            discard,
            /// An indefinite session was interrupted; offer to resume it.
            offerIndefinite,
        };

        static Decision restore(AwakeDuration preset, std::optional<double> remaining);
        static Decision restoreCustom(std::optional<double> customSeconds, std::optional<Date> endDate,
                                      double remaining);
        static Decision none() { return Decision(Kind::none); }
        static Decision discard() { return Decision(Kind::discard); }
        static Decision offerIndefinite() { return Decision(Kind::offerIndefinite); }

        Kind kind() const { return kind_; }
        const std::optional<AwakeDuration>& preset() const { return preset_; }
        const std::optional<double>& remaining() const { return remaining_; }
        const std::optional<double>& customSeconds() const { return customSeconds_; }
        const std::optional<Date>& endDate() const { return endDate_; }

        friend bool operator==(const Decision&, const Decision&) = default;

      private:
        explicit Decision(Kind kind) : kind_(kind) {}

        Kind kind_;
        std::optional<AwakeDuration> preset_;
        std::optional<double> remaining_;
        std::optional<double> customSeconds_;
        std::optional<Date> endDate_;
    };

    /// `date` is the wall clock; `boot` answers the machine's boot time in whole seconds since 1970, or 0
    /// when it cannot be read. Reads nothing yet.
    SessionRecoveryStore(platform::UserDefaults& defaults, std::function<Date()> date,
                         std::function<std::int64_t()> boot);

    /// Writes the record of a session just started: its preset (`indefinitely` for custom countdowns and
    /// end dates), the seconds left until its deadline (none without one), the custom length and the end
    /// date.
    void recordSession(AwakeDuration preset, std::optional<double> remaining,
                       std::optional<double> customSeconds, std::optional<Date> endDate);
    /// Stores `record` and writes the defaults through. A record that cannot be encoded is not written
    /// (the previous one stays).
    void save(const Record& record);
    /// The stored record, or none when there is none or it is not data that decodes as a record.
    std::optional<Record> load() const;
    /// Removes the record and writes the defaults through.
    void clear();
    /// Stamps the stored record, if any, with the current date as the start of an update relaunch.
    void markUpdateRestart();
    /// Removes that stamp from the stored record, if any.
    void unmarkUpdateRestart();

    /// Classifies the stored record for the launch. Never changes it.
    Decision decision() const;

  private:
    platform::UserDefaults& defaults_;
    std::function<Date()> date_;
    std::function<std::int64_t()> boot_;
};

}  // namespace zavrino
