/*
 * Keeps the socket in a state all copies of a handle share, closed once: after the first reply or
 * with the last copy.
 */
#include "platform/xpc/XpcReplyHandle.hpp"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "platform/xpc/XpcMessage.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace zavrino::platform {

struct XpcReplyHandle::State {
    State(int fd, double timeout, Closing close) : fd(fd), timeout(timeout), close(std::move(close)) {}
    ~State() { end(); }
    void end() {
        if (fd < 0)
            return;
        if (close)
            close(fd);
        else
            ::close(fd);
        // The destructor also runs after a send; without this it would close a descriptor number
        // possibly reused by then.
        fd = -1;
    }
    std::mutex mutex;
    int fd;
    double timeout;
    Closing close;
    bool sent = false;
};

XpcReplyHandle::XpcReplyHandle(int fd, double sendTimeoutSeconds, Closing close)
    : state_(std::make_shared<State>(fd, sendTimeoutSeconds, std::move(close))) {}

bool XpcReplyHandle::send(const PropertyArray& values) const {
    std::lock_guard lock(state_->mutex);
    if (state_->sent)
        return false;
    // Set before the write, so a failed or timed-out write still uses up the one reply and answers
    // true.
    state_->sent = true;
    // A caller that has gone away is no failure of ours: the reply is simply dropped.
    xpc::writeFrame(state_->fd, encodeXpcReply(values), xpc::now() + state_->timeout);
    state_->end();
    return true;
}

bool XpcReplyHandle::sent() const {
    // Waits while another thread's send is writing.
    std::lock_guard lock(state_->mutex);
    return state_->sent;
}

}  // namespace zavrino::platform
