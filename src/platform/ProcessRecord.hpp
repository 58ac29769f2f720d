#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace zavrino::platform {

/// The layout of one record of the kernel's process table as `ProcessTable` hands it out: 648 bytes,
/// of which two members are read, the process identifier (a 32-bit integer in the machine's byte order)
/// and the command name (17 bytes, NUL-terminated when shorter). Every other byte is zero.
struct ProcessRecord {
    static constexpr std::size_t kSize = 648;
    static constexpr std::size_t kProcessIDOffset = 40;
    static constexpr std::size_t kCommandOffset = 243;
    static constexpr std::size_t kCommandSize = 17;

    /// Fills the kSize bytes at `record`: zeroes, the identifier and as much of `command` as fits
    /// (cut to 16 bytes when longer, so a NUL always ends it).
    static void write(std::byte* record, pid_t pid, std::string_view command);
    static pid_t processID(const std::byte* record);
    /// The command name's bytes up to its first NUL, all 17 when there is none.
    static std::string_view command(const std::byte* record);
};

}  // namespace zavrino::platform
