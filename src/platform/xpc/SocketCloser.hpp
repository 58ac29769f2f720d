#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "foundation/FileDescriptor.hpp"

namespace zavrino::platform {

/// Closes the listener's connected sockets where a close that never ends holds up no one, where the
/// kernel cannot make them refuse descriptors a peer passes.
///
/// A socket that still holds, unread, a message with descriptors a peer passed releases those
/// descriptors when it is closed, in the closing thread; when that is the last reference to one of
/// them, its own close runs there too, and that can wait as long as its sender likes (a TCP socket
/// lingering over a send queue nobody reads, a file of the peer's own file system that never answers,
/// uninterruptibly). So a socket is first stopped from receiving more; one that holds no descriptors is
/// closed at once, and one that does (or that cannot be told) is handed, with whose it is, to a process
/// of its own made for it at the start (a fork that keeps only its end of a private socket pair), and
/// closed there. The handing over never waits: when that process takes no more, a socket waits here
/// for it (see `backlogged`). Nothing waits for that process, and it is killed when the closer goes, so
/// a stop ends and a daemon started again serves at once, whatever a close there still waits for.
///
/// Its bounds: this side holds only the pair's end and at most kMaximumWaiting sockets waiting to be
/// handed over. The closing process runs at most kMaximumThreads threads, at most kThreadsPerUser of one
/// user's at a time, so that a close of a user's that never ends leaves that user's others to its other
/// threads. A user whose closes wait for a thread (all of its own are taken, or all of them) waits
/// alone: nobody's calls wait for a close. A thread that cannot be started is tried again within
/// kRetrySeconds, without waiting for another close.
///
/// The closing process holds at most kHeldPerUser sockets of one user's as descriptors, and at most
/// kMaximumHeld in all (past that it stops taking more: that takes kMaximumHeld / kHeldPerUser users,
/// each with its threads stuck). A user's further sockets are parked where they take no place in its
/// descriptor table: sent into a private socket pair kept for that user, the process's own copies
/// closed (never the last close: the copy in flight keeps each open), and taken back one at a time as
/// that user's closes end. So the closing process takes whatever is handed over, whatever one user's
/// closes do, and this side never waits because of one user. What is parked is bounded by the kernel:
/// a socket handed over holds, unread, a descriptor its user passed, and the kernel lets a user have
/// no more descriptors in flight than its RLIMIT_NOFILE (at most fs.nr_open, 1048576 by default). The
/// pair's buffer is raised to hold that many, where the process may; a socket parked there costs about
/// 5 KiB of kernel memory, charged to the closing process. Should the pair fill all the same, a socket
/// is held as a descriptor, within kMaximumHeld.
///
/// Safe to use from any thread: the listener's, and those that end its connections with a reply.
class SocketCloser {
  public:
    /// Starts `work` on a thread of its own; false when no thread can be started now.
    using ThreadStart = std::function<bool(std::function<void()> work)>;

    static constexpr std::size_t kMaximumWaiting = 64;
    static constexpr std::size_t kMaximumHeld = 4096;
    static constexpr std::size_t kHeldPerUser = 64;
    static constexpr std::size_t kMaximumThreads = 32;
    static constexpr std::size_t kThreadsPerUser = 4;
    static constexpr double kRetrySeconds = 0.05;

    /// Throws FileError when the closing process cannot be made. `start` starts its threads (a detached
    /// std::thread by default).
    explicit SocketCloser(ThreadStart start = {});
    /// Hands over what it can and kills the closing process, without waiting for what it closes. What
    /// still waits here (only when that process takes no more) is left to this process's exit.
    ~SocketCloser();
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

    /// Whether what the connected Unix stream socket `fd` holds unread may carry descriptors (true also
    /// when that cannot be told). Final only once its receiving side is shut: until then the peer may
    /// send more.
    static bool mayHoldDescriptors(int fd);

    /// Closes `fd`, a connected Unix stream socket of `user`'s, never waiting for what a peer passed in
    /// it: at once when it holds no descriptors, otherwise in the closing process.
    void close(uid_t user, int fd);
    /// Hands over what waits, as far as the closing process takes it.
    void handOver();
    /// Whether something waits to be handed over: `descriptor()` turns writable once that may go on.
    bool waiting() const;
    /// Whether as many sockets wait here as may: take no more connections meanwhile.
    bool backlogged() const;
    int descriptor() const { return channel_.get(); }

  private:
    void handOverLocked();

    FileDescriptor channel_;
    pid_t process_ = -1;
    mutable std::mutex mutex_;
    std::deque<std::pair<uid_t, int>> waiting_;
    /// Sockets were handed over since the closing process was last told that this side's copies of
    /// them are closed.
    bool confirmationOwed_ = false;
};

}  // namespace zavrino::platform
