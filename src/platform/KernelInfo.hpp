#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

/// What the kernel tells about the machine and its processes.
namespace zavrino::platform {

/// When the machine booted, in whole seconds since 1970 ("btime" of /proc/stat), or 0 when it cannot
/// be read. The value is fixed for the whole boot, so it tells whether something was written during
/// this boot or an earlier one.
std::int64_t bootTime();

/// The "btime" value of a /proc/stat text, or 0 when there is none or it is not a positive number.
std::int64_t parseBootTime(std::string_view procStat);

/// When process `pid` started, in clock ticks since boot, or none when there is no such process or it
/// has already ended (a zombie waiting to be reaped counts as ended). A pid and its start time together
/// name one process for the whole boot, even after the pid is reused.
std::optional<std::uint64_t> processStartTime(pid_t pid);

/// The start time of a /proc/<pid>/stat text, or none when it is malformed or the process has ended.
std::optional<std::uint64_t> parseProcessStartTime(std::string_view procPidStat);

}  // namespace zavrino::platform
