#include "platform/xpc/XpcSocket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/Numeric.hpp"

namespace zavrino::platform::xpc {

namespace fs = std::filesystem;

fs::path socketPath(const Paths& paths, std::string_view serviceName) {
    return paths.machine("/var/run/xpc") / std::string(serviceName);
}

double now() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

/// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, double deadline) {
    while (true) {
        double remaining = deadline - now();
        if (remaining <= 0)
            return false;
        pollfd item{fd, events, 0};
        // A deadline too far ahead for poll's milliseconds waits as long as poll can, then again.
        int n = ::poll(&item, 1, runtime::clampedWhole<int>(std::ceil(remaining * 1000)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Ready, hung up or failed: the next send or receive tells which.
        if (n > 0)
            return true;
    }
}

bool sendAll(int fd, const char* data, std::size_t size, double deadline) {
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN || !waitFor(fd, POLLOUT, deadline))
                return false;
            continue;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

/// `waitFirst`: whether to wait before the first attempt, for bytes that are unlikely to be there yet.
/// The rest of a frame whose length has come is normally there already, so it is read at once.
bool receiveAll(int fd, char* data, std::size_t size, double deadline, bool waitFirst) {
    std::size_t received = 0;
    bool wait = waitFirst;
    while (received < size) {
        if (wait && !waitFor(fd, POLLIN, deadline))
            return false;
        wait = true;
        ssize_t n = ::recv(fd, data + received, size - received, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        received += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool writeFrame(int fd, std::string_view payload, double deadline) {
    if (payload.size() > UINT32_MAX)
        return false;
    const auto size = static_cast<std::uint32_t>(payload.size());
    // Length and payload in one send: one call instead of two for every frame.
    std::string frame;
    frame.reserve(4 + payload.size());
    for (const int shift : {24, 16, 8, 0})
        frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    frame.append(payload);
    return sendAll(fd, frame.data(), frame.size(), deadline);
}

std::optional<std::string> readFrame(int fd, double deadline) {
    unsigned char header[4];
    if (!receiveAll(fd, reinterpret_cast<char*>(header), sizeof header, deadline, true))
        return std::nullopt;
    std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // The length is checked before anything is allocated for it.
    if (size > kXpcMaxFrameBytes)
        return std::nullopt;
    std::string payload(size, '\0');
    if (!receiveAll(fd, payload.data(), payload.size(), deadline, false))
        return std::nullopt;
    return payload;
}

std::optional<std::string> exchange(int fd, std::string_view request, double deadline) {
    if (!writeFrame(fd, request, deadline))
        return std::nullopt;
    // The service has checked us once the challenge comes; sending it back shows that we still run what
    // it checked.
    const auto challenge = readFrame(fd, deadline);
    if (!challenge || !writeFrame(fd, *challenge, deadline))
        return std::nullopt;
    return readFrame(fd, deadline);
}

Connecting connectBy(int fd, const fs::path& path, double deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path)
        return Connecting::failed;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    while (true) {
        const double remaining = deadline - now();
        if (remaining <= 0)
            return Connecting::timedOut;
        // A blocking connect waits for room in a full queue for as long as the socket's send time-out
        // (a non-blocking one fails at once). The kernel fires a long time-out late, by up to an eighth
        // of it, so the wait goes in turns of seven eighths of the time left, down to a last short one.
        const double turn = remaining > 0.1 ? remaining * 7 / 8 : remaining;
        const auto wholeSeconds = std::floor(turn);
        timeval timeout{};
        timeout.tv_sec = runtime::clampedWhole<time_t>(wholeSeconds);
        // Never zero: a zero time-out waits for ever.
        timeout.tv_usec =
            std::max<suseconds_t>(1, runtime::clampedWhole<suseconds_t>((turn - wholeSeconds) * 1e6));
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
            return Connecting::failed;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return Connecting::connected;
        if (errno != EAGAIN && errno != EINTR)
            return Connecting::failed;
    }
}

bool passCredentials(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

bool passPidfds(int fd, bool on) {
    // This C library's headers predate the option (Linux 6.5).
    constexpr int kPassPidfd = 76;  // SO_PASSPIDFD
    const int value = on ? 1 : 0;
    return ::setsockopt(fd, SOL_SOCKET, kPassPidfd, &value, sizeof value) == 0;
}

bool refusePassedDescriptors(int fd) {
    // This C library's headers predate the option (Linux 6.16).
    constexpr int kPassRights = 83;  // SO_PASSRIGHTS
    const int off = 0;
    return ::setsockopt(fd, SOL_SOCKET, kPassRights, &off, sizeof off) == 0;
}

std::optional<Peer> peerOf(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
        return std::nullopt;
    }
    return Peer{credentials.pid, credentials.uid};
}

std::optional<uid_t> peerUserOf(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials.uid;
}

std::optional<fs::path> executableOf(pid_t pid) {
    // Read straight into a buffer as long as a path can be: the library's reading of a link first
    // asks for its size, which these links do not give.
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size())
        return std::nullopt;
    text.resize(static_cast<std::size_t>(length));
    if (text.size() > 10 && text.ends_with(" (deleted)"))
        return std::nullopt;
    return fs::path(text);
}

}  // namespace zavrino::platform::xpc
