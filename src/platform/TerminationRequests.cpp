#include "platform/TerminationRequests.hpp"

#include <utility>

namespace zavrino::platform {

TerminationRequests::TerminationRequests(Logger logger) : logger_(std::move(logger)) {}

TerminationRequests::Outcome TerminationRequests::request(std::optional<std::uint32_t> reason) {
    if (delegate_ == nullptr) {
        return Outcome::terminateNow;
    }
    // A request made while the delegate answers another (inside its modal alert) gets its own reason;
    // the outer one sees its own again afterwards.
    const auto outer = std::exchange(current_, reason);
    struct Restore {
        std::optional<std::uint32_t>& current;
        std::optional<std::uint32_t> outer;
        ~Restore() { current = outer; }
    } restore{current_, outer};
    const TerminateReply answer = delegate_->applicationShouldTerminate();
    if (answer == TerminateReply::later) {
        ++awaiting_;
        return Outcome::awaitingReply;
    }
    return Outcome::keepRunning;
}

bool TerminationRequests::reply(bool shouldTerminate) {
    if (awaiting_ == 0) {
        logger_.error("Ignoring a reply to a quit request (%{bool}d): no request awaits one",
                      shouldTerminate);
        return false;
    }
    --awaiting_;
    return shouldTerminate;
}

}  // namespace zavrino::platform
