#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace zavrino::platform {

/// Closes the listener's connected sockets where a close that blocks holds up no one but the user whose
/// socket it is.
///
/// A socket that still holds, unread, a message with descriptors a peer passed releases those
/// descriptors when it is closed, in the closing thread; when that is the last reference to one of
/// them, its own close runs there too, and that can wait as long as its sender likes (a TCP socket
/// lingering over a send queue nobody reads, say). So a socket is first stopped from receiving more;
/// one that holds no descriptors is closed at once, and one that does (or that cannot be told) is
/// closed on a thread of its user's, after that user's earlier ones. Each user with closes pending has
/// one such thread, which ends once they are done; nothing waits for it, neither a later close of
/// another user nor the closer's end, so a stop is never held up (the process's exit ends the wait).
/// A close there that has not ended within a few milliseconds is interrupted by a signal sent to that
/// thread alone, again and again until it returns, so that a user's closes drain quickly, however long
/// their sockets would linger (a close that waits uninterruptibly, on a file of a network mount, say,
/// still waits). The signal's handler, which does nothing, is installed by the first closer and stays.
/// The caller keeps count of what is pending: each close handed to a thread is reported once done.
///
/// Thread-safe.
class SocketCloser {
  public:
    /// Throws FileError when it cannot make its wake-up or install its signal's handler.
    SocketCloser();
    /// Leaves pending closes to their threads, without waiting.
    ~SocketCloser();
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

    /// Stops the connected Unix stream socket `fd` from receiving more and answers whether what it holds
    /// unread may carry descriptors (true also when that cannot be told).
    static bool mayHoldDescriptors(int fd);

    /// Closes `fd`, a connected Unix stream socket of `user`: at once, answering true, when it holds no
    /// descriptors; otherwise on that user's thread, answering false, and `key` is among `closed()`
    /// once it is done.
    bool close(uid_t user, int fd, std::uint64_t key);
    /// Readable while `closed()` has something to tell.
    int descriptor() const;
    /// The keys of the closes done on a user's thread since the last call.
    std::vector<std::uint64_t> closed();

  private:
    struct State;
    static void closeInTurn(const std::shared_ptr<State>& state, uid_t user);
    std::shared_ptr<State> state_;
};

}  // namespace zavrino::platform
