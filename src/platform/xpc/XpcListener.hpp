#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "platform/xpc/CodeRequirement.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/XpcMessage.hpp"
#include "platform/xpc/XpcReplyHandle.hpp"

namespace zavrino::platform {

/// The listening end of a Mach service on the XPC stand-in. Connections are served by a small bounded
/// pool of threads: each checks the peer (SO_PEERCRED, then the code-signing requirement against the
/// peer's executable) before anything of its request is read, reads one request frame and hands it to
/// the handler with its reply handle. The handler runs on a pool thread and may keep the handle to
/// answer later from any thread. Connections beyond the pool's backlog are closed at once.
class XpcListener {
  public:
    struct Options {
        std::size_t workers = 4;
        std::size_t backlog = 32;
        double requestTimeoutSeconds = 5;
        double replyTimeoutSeconds = 5;
    };
    using Handler = std::function<void(XpcRequest, XpcReplyHandle)>;

    XpcListener(Paths paths, std::string serviceName, Logger logger, Options options);
    XpcListener(Paths paths, std::string serviceName, Logger logger);
    ~XpcListener();
    XpcListener(const XpcListener&) = delete;
    XpcListener& operator=(const XpcListener&) = delete;

    /// Only peers whose executable satisfies `requirement` under `verifier` reach the handler. Throws
    /// CodeSigningError when the text is no requirement. Call before `resume`.
    void setConnectionCodeSigningRequirement(const std::string& requirement, CodeSigning verifier);
    void setHandler(Handler handler);

    /// Binds the service's socket (replacing a stale one) and starts serving. Throws FileError.
    void resume();
    /// Stops accepting and joins the threads; replies still held elsewhere can still be sent.
    void invalidate();

  private:
    void acceptLoop();
    void workerLoop();
    void serve(int fd);

    Paths paths_;
    std::string serviceName_;
    Logger logger_;
    Options options_;
    Handler handler_;
    std::optional<CodeRequirement> requirement_;
    std::optional<CodeSigning> verifier_;

    int listenFd_ = -1;
    int stopFd_ = -1;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int> pending_;
    bool stopping_ = false;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

}  // namespace zavrino::platform
