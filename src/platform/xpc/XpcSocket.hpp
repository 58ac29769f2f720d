#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Paths.hpp"

/// The wire of the XPC stand-in: a Mach service name is a Unix-domain socket under the machine's
/// "/var/run/xpc"; every call is one connection. A frame is a 4-byte big-endian length and that many
/// bytes; a receiver keeps at most kXpcMaxFrameBytes of one. On a connection:
///   1. the caller sends its request frame;
///   2. the service, once it has checked the process that sent it, sends a challenge frame;
///   3. the caller sends the challenge back unchanged;
///   4. the service sends the reply frame.
/// The caller's socket passes credentials (`passCredentials`), so that the kernel names the sending
/// process on every message, also on one sent before the service took the connection.
namespace zavrino::platform::xpc {

inline constexpr std::size_t kXpcMaxFrameBytes = 64 * 1024;

std::filesystem::path socketPath(const Paths& paths, std::string_view serviceName);

/// Writes one frame of up to 4 GiB, giving up at the deadline (seconds on the continuous clock) when the
/// socket does not take it all at once. Never raises SIGPIPE.
bool writeFrame(int fd, std::string_view payload, double deadline);
/// Reads one frame; none on end of stream, an oversized length, an error or the deadline.
std::optional<std::string> readFrame(int fd, double deadline);

/// The caller's side of one call on the connected socket `fd`: sends the request, answers the challenge,
/// and gives back the reply frame; none when any step fails or the deadline passes.
std::optional<std::string> exchange(int fd, std::string_view request, double deadline);

/// How `connectBy` ended.
enum class Connecting {
    connected,
    /// Nothing listens at the path, or it is no socket that can be reached.
    failed,
    /// The service's queue of connections stayed full until the deadline.
    timedOut,
};

/// Connects the caller's socket `fd` to the service that listens at `path`. While the service's queue of
/// connections is full it waits for room, as long as the deadline (seconds on the continuous clock)
/// allows and no longer.
Connecting connectBy(int fd, const std::filesystem::path& path, double deadline);

/// Has the kernel attach the credentials of the sending process to every message on `fd` (SO_PASSCRED).
bool passCredentials(int fd);
/// Has the kernel hand a pidfd of the sending process with them (SO_PASSPIDFD), or stop doing so; false
/// where it cannot.
bool passPidfds(int fd, bool on = true);

/// Has the kernel refuse descriptors passed to `fd` (SO_PASSRIGHTS off): a peer's send that carries any
/// fails. Set on a listening socket, it holds for every connection it takes. False where the kernel
/// cannot (before Linux 6.16).
bool refusePassedDescriptors(int fd);

/// The process at the other end of a connected socket (SO_PEERCRED).
struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
};
std::optional<Peer> peerOf(int fd);
/// The user who connected a connected socket, also once its process has gone.
std::optional<uid_t> peerUserOf(int fd);
/// The executable a process runs (/proc/<pid>/exe), none when it is gone or deleted.
std::optional<std::filesystem::path> executableOf(pid_t pid);

/// Seconds on the continuous clock, for deadlines.
double now();

}  // namespace zavrino::platform::xpc
