#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Paths.hpp"

/// The wire of the XPC stand-in: a Mach service name is a Unix-domain socket under the machine's
/// "/var/run/xpc"; every call is one connection carrying one request frame and one reply frame. A frame
/// is a 4-byte big-endian length and that many bytes, at most kXpcMaxFrameBytes.
namespace zavrino::platform::xpc {

inline constexpr std::size_t kXpcMaxFrameBytes = 64 * 1024;

std::filesystem::path socketPath(const Paths& paths, std::string_view serviceName);

/// Writes one frame, giving up at the deadline (seconds on the continuous clock). Never raises SIGPIPE.
bool writeFrame(int fd, std::string_view payload, double deadline);
/// Reads one frame; none on end of stream, an oversized length, an error or the deadline.
std::optional<std::string> readFrame(int fd, double deadline);

/// The process at the other end of a connected socket (SO_PEERCRED).
struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
};
std::optional<Peer> peerOf(int fd);
/// The executable a process runs (/proc/<pid>/exe), none when it is gone or deleted.
std::optional<std::filesystem::path> executableOf(pid_t pid);

/// Seconds on the continuous clock, for deadlines.
double now();

}  // namespace zavrino::platform::xpc
