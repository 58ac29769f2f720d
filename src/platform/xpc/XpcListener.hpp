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
/// to answer a challenge (see XpcServerConnection). The checks run on a few threads of their own, fairly
/// among users (see FairWorkPool), and a check whose connection has gone is given up.
///
/// As a system bus does, the listener keeps every user to a share: a user's connections are capped, and
/// those that have not passed the check yet more tightly. A new connection over its user's share takes
/// the place of that user's oldest one that has not sent its whole request, or is turned away; another
/// user's connections are never touched for it. Each loop turn reads what the connections already in
/// have sent (answers to challenges among it) before it takes new ones.
///
/// The handler runs on the loop thread with the request and its reply handle. It must not block: it
/// answers at once or keeps the handle and answers later from any thread. A request over the frame limit
/// reaches it marked oversized, so that the service can refuse it with a reply.
class XpcListener {
  public:
    struct Options {
        /// Connections being read, checked or challenged at once, of all users. A new one comes in at the
        /// expense of the oldest that has not sent its whole request yet; when every one has, it is
        /// turned away.
        std::size_t maximumConnections = 192;
        /// The same for one user (by the credentials of whoever connected).
        std::size_t maximumConnectionsPerUser = 64;
        /// Of one user's, those that have not passed the check yet.
        std::size_t maximumUncheckedPerUser = 48;
        /// From taking a connection to handing its request over.
        double requestTimeoutSeconds = 5;
        /// Threads that check senders.
        std::size_t checkThreads = 2;
    };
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

  private:
    struct Entry {
        std::unique_ptr<XpcServerConnection> connection;
        double deadline;
        /// Who connected.
        uid_t user;
        /// Its sender passed the check.
        bool checked = false;
        /// Its sender is being checked off the loop; stopped when the connection goes.
        std::optional<std::stop_source> checking;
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
    bool evictOldestUnidentified(std::optional<uid_t> user);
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
    bool pidfdsPassed_ = false;

    // Touched only on the loop thread.
    std::map<std::uint64_t, Entry> connections_;
    std::uint64_t nextId_ = 1;
    std::optional<double> acceptPausedUntil_;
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
