#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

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
/// closed at once, and one that does (or that cannot be told) is taken by a closing process and closed
/// there. Nothing waits for those processes, and they end when the closer goes, so a stop ends and a
/// daemon started again serves at once, whatever a close there still waits for.
///
/// A closing process takes a socket straight out of this process's descriptor table (pidfd_getfd,
/// which the service's CAP_SYS_PTRACE allows), told only its number: no descriptor is ever in flight
/// between them, so no count of descriptors in flight (root's is shared by every root process) can
/// refuse a hand-over, and nothing that starts or ends a closing process ever holds one of these
/// sockets. Where no socket can be taken that way (a system-call filter or a security module refuses
/// it, which the first refusal tells), each is passed to it beside the offer instead, and the ends of
/// the closing processes' pairs to the process that starts them. Either way this side closes its copy
/// once the closing process has taken it, and tells it so; only then does that process close its own,
/// the last. So a pair that goes with sockets in flight (its closing process gone, or never started)
/// never makes a last close of one anywhere: each is offered again from here.
///
/// Each user who left such a socket gets a closing process of its own, as long as fewer than
/// kMaximumClosers are alive: what one user leaves waiting is held in a process that no other user's
/// sockets need, so that no user's closes, however many or however long, hold up another's. A closing
/// process holds sockets up to its hard RLIMIT_NOFILE (it raises its own limit that far) and closes its
/// user's on at most kThreadsPerUser threads. A user whose closing process is full (a socket counts
/// under whoever connected, its descriptors under whoever sent them, so colluding users can fill one)
/// gets another while there is room for one; a user for whom there is none has its sockets taken as a
/// guest by another user's closing process, where they are closed apart, on kGuestThreads threads, so
/// that a guest's closes never hold up the host's. A closing process is counted until it has ended,
/// whatever its closes wait for; one that holds nothing and has had nothing to close for
/// `Options::idleSeconds` ends by itself.
///
/// This side never waits: a socket that no closing process takes for now waits here, and is offered
/// again by `handOver`, which the listener calls again within kRetrySeconds while anything is under way.
/// While kMaximumWaiting wait, the listener takes no more connections (see `full`). A closing process
/// that could not be started, or that has gone (a crash, an out-of-memory kill), and the process that
/// starts them, are noticed at the next hand-over, logged once and started again; a socket a closing
/// process could not take for another reason than being full is logged once with the kernel's error.
///
/// Safe to use from any thread: the listener's, and those that end its connections with a reply.
class SocketCloser {
  public:
    /// Starts `work` on a thread of its own; false when no thread can be started now.
    using ThreadStart = std::function<bool(std::function<void()> work)>;
    /// Forks the calling process, as fork() does.
    using Fork = std::function<pid_t()>;
    /// A copy of descriptor `fd` of the process `pidfd` names, or -1 with errno, as pidfd_getfd does.
    using Take = std::function<int(int pidfd, int fd)>;

    static constexpr double kIdleSeconds = 60;
    struct Options {
        /// Starts the closing processes' threads (a detached std::thread by default).
        ThreadStart start;
        /// Forks each closing process from the process that starts them (fork() by default).
        Fork fork;
        /// How the closing processes, and the process that starts them, take a socket out of this
        /// process (pidfd_getfd by default).
        Take take;
        /// How long a closing process that holds nothing stays without anything to close.
        double idleSeconds = kIdleSeconds;
    };

    /// Sockets waiting here at once that no closing process takes, of all users, from connections the
    /// listener turns away: what it keeps descriptors for.
    static constexpr std::size_t kMaximumWaiting = 64;
    /// One user's sockets waiting here at once, past which its connections are turned away.
    static constexpr std::size_t kWaitingPerUser = 16;
    /// Offers a closing process has not answered, at most: what one answer takes back, and all that is
    /// ever in flight to it where sockets are passed (root's count of those is every root process's).
    static constexpr std::size_t kOfferedPerCloser = 16;
    static constexpr std::size_t kThreadsPerUser = 4;
    static constexpr std::size_t kGuestThreads = 1;
    /// Closing processes alive at once, whatever their closes wait for.
    static constexpr std::size_t kMaximumClosers = 8;
    static constexpr double kRetrySeconds = 0.05;
    /// After a closing process could not be started, before its user's next.
    static constexpr double kStartRetrySeconds = 0.5;

    /// Throws FileError when the process that starts the closing processes cannot be made.
    SocketCloser(Logger logger, Options options);
    explicit SocketCloser(Logger logger);
    /// Lets the closing processes go, without waiting for what they close. What still waits here is
    /// left to this process's exit.
    ~SocketCloser();
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

    /// Whether what the connected Unix stream socket `fd` holds unread may carry descriptors (true also
    /// when that cannot be told). Final only once its receiving side is shut: until then the peer may
    /// send more.
    static bool mayHoldDescriptors(int fd);

    /// Closes `fd`, a connected Unix stream socket of `user`'s, never waiting for what a peer passed in
    /// it: at once when it holds no descriptors, otherwise in a closing process.
    void close(uid_t user, int fd);
    /// Takes the closing processes' answers and hands over what waits, as far as they take it.
    void handOver();
    /// Whether a hand-over is under way: call `handOver` again within kRetrySeconds, or when
    /// `readiness` is readable.
    bool waiting() const;
    /// Whether as many of `user`'s sockets wait here as may: take no more of that user's connections
    /// meanwhile. Another user's are never held back for it.
    bool backlogged(uid_t user) const;
    /// Whether kMaximumWaiting sockets wait here that no closing process takes (those offered are under
    /// way): take no connection meanwhile, of anyone's, since any turned away may have to wait too. Ends
    /// within kStartRetrySeconds of a closing process taking them, as long as `handOver` is called.
    bool full() const;
    /// A descriptor that turns readable when a closing process or the process that starts them has
    /// answered: call `handOver` then.
    int readiness() const { return readiness_.get(); }

  private:
    struct User {
        std::deque<int> waiting;
        /// Offered to a closing process, not taken yet.
        std::size_t offered = 0;
        /// As many of its sockets as its bound wait that no closing process takes: said once each time
        /// it begins.
        bool heldBack = false;
        /// A closing process of its own could not be started: not tried again before then.
        double startAt = 0;
    };
    struct Closer {
        FileDescriptor channel;
        /// The other end of `channel`, until the process that starts the closing processes has taken
        /// its copy.
        FileDescriptor theirs;
        uid_t owner = 0;
        /// Sockets offered and not answered yet, with their users.
        std::vector<std::pair<int, uid_t>> offered;
        /// Sockets it took whose copy here is closed, not told yet.
        std::deque<int> confirmations;
        /// It took nothing more or could not be told: not offered anything before then.
        double refusedUntil = 0;
        /// It said it ends, with nothing held.
        bool ending = false;
        /// The process that starts them was lost after taking its start, before saying how it went.
        bool startUnknown = false;
        /// Sockets of other users it took as a guest's.
        std::size_t guests = 0;
    };

    void startLauncherLocked();
    void endLauncher();
    void readLauncherLocked(double now);
    /// The process that starts the closing processes has gone, found either way: nothing it was
    /// starting is kept for it.
    void launcherGoneLocked();
    /// Sockets are passed from now on, told that no closing process can take one (`error`).
    void passingLocked(int error);
    /// False when it has gone.
    bool readCloserLocked(Closer& closer, double now);
    void forgetCloserLocked(std::list<Closer>::iterator closer);
    Closer* startCloserLocked(uid_t user, double now);
    Closer* targetLocked(uid_t user, double now);
    /// Takes the answers of the process that starts the closing processes and of those, and tells them
    /// what this side has closed.
    void settleLocked(double now);
    void handOverLocked(double now);
    void offerLocked(uid_t user, User& state, double now);

    Logger logger_;
    Options options_;
    mutable std::mutex mutex_;
    /// This process, for the closing processes to take sockets from.
    FileDescriptor self_;
    FileDescriptor readiness_;
    FileDescriptor launcher_;
    pid_t launcherProcess_ = -1;
    bool launcherLost_ = false;
    bool startFailed_ = false;
    bool takeFailed_ = false;
    bool passFailed_ = false;
    /// Sockets, and the ends of the closing processes' pairs, are passed: they cannot be taken.
    bool passing_ = false;
    std::list<Closer> closers_;
    std::map<uid_t, User> users_;
    std::size_t waitingTotal_ = 0;
};

}  // namespace zavrino::platform
