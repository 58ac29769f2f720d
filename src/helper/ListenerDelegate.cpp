/*
 * Turns each request on an accepted connection into a dispatch to the shared helper, through a
 * closure that holds its own reference.
 */
#include "helper/ListenerDelegate.hpp"

namespace zavrino {

ListenerDelegate::ListenerDelegate(std::shared_ptr<Helper> helper) : helper_(std::move(helper)) {}

platform::XpcListener::Handler ListenerDelegate::connectionHandler() const {
    return [helper = helper_](platform::XpcRequest request, platform::XpcReplyHandle reply) {
        dispatchLidHelperRequest(*helper, request, std::move(reply));
    };
}

}  // namespace zavrino
