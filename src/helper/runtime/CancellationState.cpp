#include "helper/runtime/CancellationState.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zavrino {

CancellationState::CancellationState() : eventDescriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (eventDescriptor_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

CancellationState::CancellationState(Watched watched)
    : eventDescriptor_(watched.descriptor), watching_(true) {}

CancellationState::~CancellationState() {
    if (!watching_)
        ::close(eventDescriptor_);
}

void CancellationState::cancel() {
    if (cancelled_.exchange(true, std::memory_order_acq_rel) || watching_)
        return;
    // Never read back, so the counter stays non-zero and the descriptor readable for every waiter.
    const std::uint64_t one = 1;
    while (::write(eventDescriptor_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool CancellationState::isCancelled() const {
    if (cancelled_.load(std::memory_order_acquire))
        return true;
    if (!watching_)
        return false;
    // Nobody reads the watched descriptor while the state is in use, so once readable it stays so.
    pollfd watched{eventDescriptor_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&watched, 1, 0)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

}  // namespace zavrino
