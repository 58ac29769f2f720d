#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/PinnedProcess.hpp"
#include "platform/xpc/XpcMessage.hpp"
#include "platform/xpc/XpcPeerCheck.hpp"
#include "platform/xpc/XpcReplyHandle.hpp"
#include "platform/xpc/XpcServerConnection.hpp"

namespace zavrino::platform {

/// The listening end of a Mach service on the XPC stand-in.
///
/// One thread serves every connection in one event loop, never blocking on any of them: it reads each
/// request frame as it arrives, with a deadline per connection, so a silent or half-sent connection holds
/// nothing but its slot until the deadline closes it. Before anything of a request is acted on, the
/// process that sent it (named by the kernel on every message, not whoever connected) is checked against
/// the code requirement (see XpcPeerCheck) and made to answer a challenge (see XpcServerConnection). A
/// program that must be read through to be checked (its digest not known yet) is read on a second
/// thread, so that nobody else waits for it.
///
/// The handler runs on the loop thread with the request and its reply handle. It must not block: it
/// answers at once or keeps the handle and answers later from any thread. A request over the frame limit
/// reaches it marked oversized, so that the service can refuse it with a reply.
class XpcListener {
  public:
    struct Options {
        /// Connections being read, checked or challenged at once. A new one comes in at the expense of
        /// the oldest that has not sent its whole request yet; when every one has, it is turned away.
        std::size_t maximumConnections = 64;
        /// From taking a connection to handing its request over.
        double requestTimeoutSeconds = 5;
        /// Peers waiting for their program to be read; more are turned away.
        std::size_t maximumPendingDigests = 16;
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
        /// Its sender's program is being read on the digest thread.
        bool digesting = false;
    };
    struct DigestJob {
        std::uint64_t id;
        PinnedProcess sender;
    };
    struct DigestResult {
        std::uint64_t id;
        XpcPeerCheck::Verdict verdict;
    };

    void loop();
    void acceptConnections();
    void advance(std::uint64_t id, std::uint32_t events);
    void startCheck(std::uint64_t id);
    void conclude(std::uint64_t id, const XpcPeerCheck::Verdict& verdict);
    void challenge(std::uint64_t id);
    void dispatch(std::uint64_t id);
    void close(std::uint64_t id);
    bool evictOldestUnidentified();
    void expire();
    void pauseAccepting();
    int waitMilliseconds() const;
    void finishDigests();
    void digestLoop();

    Paths paths_;
    std::string serviceName_;
    Logger logger_;
    Options options_;
    Handler handler_;
    std::optional<XpcPeerCheck> check_;

    int listenFd_ = -1;
    int stopFd_ = -1;
    int digestedFd_ = -1;
    int epollFd_ = -1;
    bool pidfdsPassed_ = false;

    // Touched only on the loop thread.
    std::map<std::uint64_t, Entry> connections_;
    std::uint64_t nextId_ = 1;
    std::optional<double> acceptPausedUntil_;

    // Shared with the digest thread.
    std::mutex digestMutex_;
    std::condition_variable digestWake_;
    std::deque<DigestJob> digestJobs_;
    std::deque<DigestResult> digestResults_;
    bool stopping_ = false;

    std::thread loopThread_;
    std::thread digestThread_;
};

}  // namespace zavrino::platform
