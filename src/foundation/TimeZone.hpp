#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/Error.hpp"

namespace zavrino::platform {

/// A time zone that cannot be loaded: unknown name, unreadable or malformed zone data or rule.
class TimeZoneError : public Error {
  public:
    using Error::Error;
};

/// A time zone of the system's zone database (TZif files, with the POSIX rule at their end for times
/// after the last listed change). Immutable once made; copies share the data, and every operation may
/// be called from any thread.
///
/// The zone is read from the files by our own reader instead of switching the process's TZ and calling
/// localtime_r/mktime: TZ is process-wide state that setenv/tzset change under every other thread
/// (getenv, localtime and strftime in any library), so no lock of ours could make that switch safe.
class TimeZone {
  public:
    /// Coordinated Universal Time.
    static TimeZone utc();
    /// A zone of the database by its name ("Europe/Berlin"), read from `directory`.
    static TimeZone named(std::string_view name,
                          const std::filesystem::path& directory = databaseDirectory());
    /// A zone from the bytes of a TZif file.
    static TimeZone fromTzif(std::string_view data, std::string name);
    /// A zone from a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3".
    static TimeZone fromPosixRule(std::string_view rule);
    /// The zone of this process, as the C library would choose it: $TZ when set (a zone name, a path
    /// after ':' or a POSIX rule), otherwise /etc/localtime, otherwise UTC. Never throws.
    static TimeZone current();
    /// $TZDIR when set, otherwise "/usr/share/zoneinfo".
    static std::filesystem::path databaseDirectory();

    const std::string& name() const;

    /// Seconds east of UTC in effect at the instant `unixSeconds`.
    int offsetAt(std::int64_t unixSeconds) const;

    /// The instant at which local clock time `localSeconds` (seconds since 1970-01-01 00:00 on the local
    /// clock) occurs. A time that occurs twice (clocks turned back) gives the earlier instant; a time
    /// that the clocks skip gives the instant as read with the offset before the change, which shows as
    /// the same clock time shifted forward by the length of the gap.
    std::int64_t instantOf(std::int64_t localSeconds) const;

    struct Data;

  private:
    explicit TimeZone(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
    std::shared_ptr<const Data> data_;
};

}  // namespace zavrino::platform
