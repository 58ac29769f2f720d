#include "helper/runtime/CancellationState.hpp"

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

CancellationState::~CancellationState() {
    ::close(eventDescriptor_);
}

void CancellationState::cancel() {
    if (cancelled_.exchange(true, std::memory_order_acq_rel))
        return;
    // Never read back, so the counter stays non-zero and the descriptor readable for every waiter.
    const std::uint64_t one = 1;
    while (::write(eventDescriptor_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace zavrino
