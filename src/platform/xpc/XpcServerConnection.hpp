#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/FileDescriptor.hpp"
#include "platform/xpc/PinnedProcess.hpp"

namespace zavrino::platform {

/// One accepted connection on the listening end, from its first byte until its request is handed over.
/// Never blocks: each call does what the socket allows at once.
///
/// The exchange, after the peer has sent its request frame:
///   1. every part of the request must carry the kernel's credentials of its sender, all the same
///      process, which is pinned (a pidfd) from its first part on, so that it is that process the
///      listener checks, not whoever connected;
///   2. once the check has passed, the listener sends a challenge frame of random bytes, which the peer
///      must send back, again from that same, still living process. A process that sent its request and
///      then replaced its program by the signed one (so that the check found the signed one) cannot
///      answer: the program it runs now never saw the connection.
/// Frames over the size limit are read through without being kept and handed over as oversized, so that
/// the service can refuse them with a reply.
class XpcServerConnection {
  public:
    enum class Progress {
        /// Nothing more to do until the socket has more.
        waiting,
        /// The request has arrived whole: check `sender()`, then `challenge()`.
        requestArrived,
        /// The peer sent the challenge back: hand over `takeRequest()`.
        confirmed,
        /// The peer broke the exchange, went away or is not who it was; close the connection.
        failed,
    };

    /// Takes ownership of the connected socket `fd`. `pidfdsPassed`: the socket hands over a pidfd with
    /// each message's credentials (SO_PASSPIDFD); without it, the sender is pinned by its process ID.
    XpcServerConnection(int fd, bool pidfdsPassed);

    int descriptor() const { return fd_.get(); }
    /// Reads what has arrived, at most a bounded amount per call (a huge frame is read in turns).
    Progress read();

    /// The process that sent the request; only after `requestArrived`.
    const PinnedProcess& sender() const { return *sender_; }
    /// The user that process runs as, the same on every message of the exchange; only after
    /// `requestArrived`.
    uid_t senderUserID() const { return senderUserID_; }
    /// Sends the challenge; false when the socket does not take it at once (the connection is useless).
    bool challenge();
    /// The request; none when it was over the size limit.
    std::optional<std::string> takeRequest();

    /// Gives up the socket, which the caller then owns.
    int release() { return fd_.release(); }

  private:
    enum class Stage { request, checking, challenged, confirmed };

    /// One frame being read: its header, then its body (kept when within the size limit).
    struct Frame {
        unsigned char header[4] = {};
        std::size_t headerRead = 0;
        std::uint64_t length = 0;
        std::uint64_t bodyRead = 0;
        bool oversized = false;
        std::string body;

        bool complete() const { return headerRead == sizeof header && bodyRead == length; }
        /// How many bytes belong to this frame still.
        std::size_t wanted() const;
    };

    /// Receives into the current frame; false on end of stream, an error, or a message whose sender is
    /// not the pinned process.
    enum class Received { some, wouldBlock, failed };
    Received receive(Frame& frame);
    bool acceptSender(pid_t pid, uid_t uid, int pidfd, double receivedAt);

    FileDescriptor fd_;
    bool pidfdsPassed_;
    Stage stage_ = Stage::request;
    Frame request_;
    Frame confirmation_;
    std::string challenge_;
    std::optional<PinnedProcess> sender_;
    uid_t senderUserID_ = 0;
};

}  // namespace zavrino::platform
