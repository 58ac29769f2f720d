#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "foundation/FileDescriptor.hpp"
#include "foundation/Logger.hpp"

namespace zavrino::platform {

/// Closes the listener's connected sockets where a close that never ends holds up no one, where the
/// kernel cannot make them refuse descriptors a peer passes.
///
/// A socket that still holds, unread, a message with descriptors a peer passed releases those
/// descriptors when it is closed, in the closing thread; when that is the last reference to one of
/// them, its own close runs there too, and that can wait as long as its sender likes (a TCP socket
/// lingering over a send queue nobody reads, a file of the peer's own file system that never answers,
/// uninterruptibly). So a socket is first stopped from receiving more; one that holds no descriptors is
/// closed at once, and one that does (or that cannot be told) is handed to a closing process of its
/// user's own, and closed there. Nothing waits for those processes, and they end when the closer goes,
/// so a stop ends and a daemon started again serves at once, whatever a close there still waits for.
///
/// One closing process for each user who left such a socket: what one user leaves waiting is held in a
/// process of its own, never in one that another user's sockets need, so no user's closes, however
/// many or however long, hold up another's. A closing process holds its user's sockets as descriptors,
/// up to its hard RLIMIT_NOFILE (it raises its own limit that far), and closes them on at most
/// kThreadsPerUser threads. How many sockets one user can make it hold is bounded by the kernel, by
/// that user's own limit: each holds, unread, a descriptor the user passed, and the kernel lets a user
/// have no more descriptors in flight than its RLIMIT_NOFILE. Sockets are handed over in messages of a
/// private socket pair, taken off at once on the other side, so root's own count of descriptors in
/// flight carries only the few under way. The closing processes start from a process forked at the start
/// for that alone, which holds nothing of this process's.
///
/// This side never waits: a socket whose closing process takes no more for now (or that has none yet)
/// waits here, at most kWaitingPerUser of one user's and kMaximumWaiting in all, and is handed over by
/// `handOver`, which the listener calls again within kRetrySeconds while anything waits. A closing process
/// or the process that starts them that has gone (a crash, an out-of-memory kill) is noticed at the next
/// hand-over, logged once and started again.
///
/// Safe to use from any thread: the listener's, and those that end its connections with a reply.
class SocketCloser {
  public:
    /// Starts `work` on a thread of its own; false when no thread can be started now.
    using ThreadStart = std::function<bool(std::function<void()> work)>;

    static constexpr std::size_t kMaximumWaiting = 64;
    static constexpr std::size_t kWaitingPerUser = 16;
    static constexpr std::size_t kThreadsPerUser = 4;
    /// Closing processes this side keeps a pair's end of at once. A user's that holds up nothing here
    /// makes way for another user's: it ends, with whatever it still closes.
    static constexpr std::size_t kMaximumClosers = 8;
    static constexpr double kRetrySeconds = 0.05;

    /// Throws FileError when the process that starts the closing processes cannot be made. `start`
    /// starts their threads (a detached std::thread by default).
    explicit SocketCloser(Logger logger, ThreadStart start = {});
    /// Hands over what it can and lets the closing processes go, without waiting for what they close.
    /// What still waits here is left to this process's exit.
    ~SocketCloser();
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

    /// Whether what the connected Unix stream socket `fd` holds unread may carry descriptors (true also
    /// when that cannot be told). Final only once its receiving side is shut: until then the peer may
    /// send more.
    static bool mayHoldDescriptors(int fd);

    /// Closes `fd`, a connected Unix stream socket of `user`'s, never waiting for what a peer passed in
    /// it: at once when it holds no descriptors, otherwise in `user`'s closing process.
    void close(uid_t user, int fd);
    /// Hands over what waits, as far as the closing processes take it.
    void handOver();
    /// Whether something waits to be handed over: call `handOver` again within kRetrySeconds.
    bool waiting() const;
    /// Whether as many sockets wait here as may: take no more connections meanwhile.
    bool backlogged() const;

  private:
    struct User {
        FileDescriptor channel;
        std::deque<int> waiting;
        /// Sockets were handed over since its closing process was last told that this side's copies of
        /// them are closed.
        bool confirmationOwed = false;
        /// Its sockets wait because its closing process takes no more: said once each time it begins.
        bool heldBack = false;
        /// Its closing process could not be started or took nothing: not tried again before then.
        double retryAt = 0;
    };

    void startLauncherLocked();
    void endLauncher();
    bool startClosingLocked(uid_t user, User& state);
    void handOverLocked(uid_t user, User& state, double now);

    Logger logger_;
    ThreadStart start_;
    mutable std::mutex mutex_;
    FileDescriptor launcher_;
    pid_t launcherProcess_ = -1;
    bool launcherLost_ = false;
    std::map<uid_t, User> users_;
    std::size_t waitingTotal_ = 0;
};

}  // namespace zavrino::platform
