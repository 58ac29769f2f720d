#include "platform/xpc/XpcReplyHandle.hpp"

#include <unistd.h>

#include <mutex>

#include "platform/xpc/XpcMessage.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace zavrino::platform {

struct XpcReplyHandle::State {
    State(int fd, double timeout) : fd(fd), timeout(timeout) {}
    ~State() {
        if (fd >= 0)
            ::close(fd);
    }
    std::mutex mutex;
    int fd;
    double timeout;
    bool sent = false;
};

XpcReplyHandle::XpcReplyHandle(int fd, double sendTimeoutSeconds)
    : state_(std::make_shared<State>(fd, sendTimeoutSeconds)) {}

bool XpcReplyHandle::send(const PropertyArray& values) const {
    std::lock_guard lock(state_->mutex);
    if (state_->sent)
        return false;
    state_->sent = true;
    // A caller that has gone away is no failure of ours: the reply is simply dropped.
    xpc::writeFrame(state_->fd, encodeXpcReply(values), xpc::now() + state_->timeout);
    ::close(state_->fd);
    state_->fd = -1;
    return true;
}

bool XpcReplyHandle::sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
}

}  // namespace zavrino::platform
