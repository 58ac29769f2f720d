#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/FairWorkPool.hpp"
#include "platform/xpc/PinnedProcess.hpp"
#include "platform/xpc/SocketCloser.hpp"
#include "platform/xpc/XpcConnectionTable.hpp"
#include "platform/xpc/XpcMessage.hpp"
#include "platform/xpc/XpcPeerCheck.hpp"
#include "platform/xpc/XpcReplyHandle.hpp"
#include "platform/xpc/XpcServerConnection.hpp"

namespace zavrino::platform {

/// The listening end of a Mach service on the XPC stand-in.
///
/// One thread serves every connection in one event loop, never blocking on any of them and never
/// touching a file on a peer's behalf: it reads each request frame as it arrives, with a deadline per
/// connection, so a silent or half-sent connection holds nothing but its slot until the deadline closes
/// it. Before anything of a request is acted on, the process that sent it (named by the kernel on every
/// message, not whoever connected) is checked against the code requirement (see XpcPeerCheck) and made
/// to answer a challenge (see XpcServerConnection), within a few seconds. The checks run on a few
/// threads of their own, fairly among users (see FairWorkPool); a check whose connection has gone holds
/// nothing: it leaves its queue at once, or, running, gives up.
///
/// As a system bus does, the listener keeps every user to a share of the connections, and when all are
/// taken, the user who holds the most gives one up for a newcomer (see XpcConnectionTable). Each loop
/// turn reads what the connections already in have sent (answers to challenges among it) before it
/// takes new ones. Its connections, their checks and its own descriptors stay within a budget of
/// descriptors, to which the connection limits are lowered where they would not fit; a connection over
/// the limits is turned away as it comes in, before it has cost anything more.
///
/// Descriptors a peer passes never reach the listener: where the kernel can, the listening socket
/// refuses them, so that a peer's send that carries any fails. Where it cannot, they are never taken off
/// the socket, a connection that brings any before its request is handed over is closed, and a socket
/// holding them unread is closed outside this process (see SocketCloser), also when the reply ends the
/// connection: the connection leaves the table at once, so that what one user passes never holds up
/// anyone's calls. While as many of one user's sockets wait for the closer as may, that user's new
/// connections are turned away as they come in, and nobody else's; while as many of all users' do (no
/// closing process takes any), no connection is taken, until they are taken, so that the daemon always
/// keeps room for its own work.
///
/// The handler runs on the loop thread with the request and its reply handle. It must not block: it
/// answers at once or keeps the handle and answers later from any thread. A request over the frame limit
/// reaches it marked oversized, so that the service can refuse it with a reply.
class XpcListener {
  public:
    struct Options {
        /// The shares of the connections and their time-outs. The total and the shares are lowered in
        /// proportion where they would not fit `maximumDescriptors`; a user's share is also the most of
        /// its checks that wait.
        XpcConnectionTable::Limits connections;
        /// Threads that check senders.
        std::size_t checkThreads = 2;
        /// Where passed descriptors cannot be refused, the closer of the connections' sockets; made at
        /// `resume` when none is given. Best made while the process has one thread (it forks).
        std::shared_ptr<SocketCloser> closer = nullptr;
        /// Descriptors the listener may hold at once.
        std::size_t maximumDescriptors = SIZE_MAX;
    };
    /// What one connection holds at most: its socket, its sender's pidfd, and that pidfd's copy for the
    /// check.
    static constexpr std::size_t kDescriptorsPerConnection = 3;
    using Handler = std::function<void(XpcRequest, XpcReplyHandle)>;

    XpcListener(Paths paths, std::string serviceName, Logger logger, Options options);
    XpcListener(Paths paths, std::string serviceName, Logger logger);
    ~XpcListener();
    XpcListener(const XpcListener&) = delete;
    XpcListener& operator=(const XpcListener&) = delete;

    /// Only senders whose process satisfies `requirement` under `verifier` reach the handler. Throws
    /// CodeSigningError when the text is no requirement. Call before `resume`.
    void setConnectionCodeSigningRequirement(const std::string& requirement, CodeSigning verifier);
    /// Call before `resume`.
    void setHandler(Handler handler);

    /// Binds the service's socket (replacing a stale one) and starts serving. Throws FileError.
    void resume();
    /// Stops serving and joins the threads; replies still held elsewhere can still be sent.
    void invalidate();

    /// The options it serves by: those given, the connection limits fitted to the descriptors.
    const Options& options() const { return options_; }

    /// Whether a listener on `paths` has the kernel refuse descriptors that peers pass: wherever the
    /// kernel can, unless a test of the other way asks it not to on a simulated machine, by leaving the
    /// file "xpc/accept-passed-descriptors" in the machine's state folder.
    static bool refusesPassedDescriptors(const Paths& paths);

  private:
    /// A check of a connection's sender, waiting or running off the loop.
    struct Check {
        FairWorkPool::Ticket ticket;
        std::stop_source stop;
    };
    struct Entry {
        std::unique_ptr<XpcServerConnection> connection;
        /// Who connected.
        uid_t user;
        /// Withdrawn, or stopped once it runs, when the connection goes.
        std::optional<Check> check;
    };
    struct CheckResult {
        std::uint64_t id;
        XpcPeerCheck::Verdict verdict;
    };

    void loop();
    void acceptConnections();
    bool admit(uid_t user);
    void advance(std::uint64_t id, std::uint32_t events);
    void startCheck(std::uint64_t id);
    void conclude(std::uint64_t id, const XpcPeerCheck::Verdict& verdict);
    void challenge(std::uint64_t id);
    void dispatch(std::uint64_t id);
    void close(std::uint64_t id);
    /// Closes a connected socket of `user`'s, without waiting for what a peer may have passed in it.
    void closeSocket(uid_t user, int fd);
    /// Closes `id` to make room, unless it has not sent its whole request and turns out to have sent it
    /// now that what has arrived is read.
    void makeRoom(std::uint64_t id);
    void expire();
    void pauseAccepting();
    int waitMilliseconds() const;
    void finishChecks();

    Paths paths_;
    std::string serviceName_;
    Logger logger_;
    Options options_;
    Handler handler_;
    std::optional<XpcPeerCheck> check_;

    int listenFd_ = -1;
    int stopFd_ = -1;
    int checkedFd_ = -1;
    int epollFd_ = -1;
    /// Only where passed descriptors cannot be refused. Shared with the replies, which end their
    /// connections through it from any thread, as long as they are held.
    std::shared_ptr<SocketCloser> closer_;
    bool descriptorsRefused_ = false;
    bool pidfdsPassed_ = false;

    // Touched only on the loop thread.
    std::map<std::uint64_t, Entry> connections_;
    XpcConnectionTable table_;
    std::uint64_t nextId_ = 1;
    std::optional<double> acceptPausedUntil_;
    /// No connection is taken while as many sockets wait for the closer as may: when that was last said.
    double closerFullLogged_ = -60;
    std::string lastRefusal_;
    double lastRefusalLogged_ = 0;

    // Shared with the check threads.
    std::mutex checkMutex_;
    std::deque<CheckResult> checkResults_;
    bool stopping_ = false;

    std::optional<FairWorkPool> checkers_;
    std::thread loopThread_;
};

}  // namespace zavrino::platform
