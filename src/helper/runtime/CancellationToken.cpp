/*
 * Answers queries from the shared state and implements a wait that cancellation can interrupt.
 */
#include "helper/runtime/CancellationToken.hpp"

#include <poll.h>

#include <cerrno>
#include <system_error>

#include "helper/runtime/CancellationState.hpp"
#include "helper/runtime/ContinuousDeadline.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {

bool CancellationToken::isCancelled() const {
    return state_ && state_->isCancelled();
}

int CancellationToken::descriptor() const {
    return state_ ? state_->descriptor() : -1;
}

void CancellationToken::throwIfCancelled() const {
    if (isCancelled())
        throw runtime::CancellationError();
}

void CancellationToken::waitFor(double seconds) const {
    // The end is fixed once, so a wait resumed after a signal sleeps only for the remainder.
    const ContinuousDeadline deadline = ContinuousDeadline::after(seconds);
    pollfd cancellation{descriptor(), POLLIN, 0};
    while (true) {
        // Comes before the time check, so a cancelled token throws even when no time is left.
        throwIfCancelled();
        timespec storage{};
        const timespec* left = deadline.remaining(storage);
        if (left != nullptr && left->tv_sec == 0 && left->tv_nsec == 0)
            return;
        // A negative descriptor is skipped by ppoll, so a token that is never cancelled just sleeps.
        const int ready = ::ppoll(&cancellation, 1, left, nullptr);
        // An interrupted call, a time-out and a cancellation all go round again, and the checks at
        // the top decide.
        if (ready < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "ppoll");
    }
}

}  // namespace zavrino
