/*
 * Passes quit requests and replies to the shared termination bookkeeping and sets `terminated`
 * when either one lets the quit go ahead.
 */
#include "FakeApplication.hpp"

namespace zavrino::testing {

FakeApplication::FakeApplication()
    : requests_(platform::Logger("com.quillmarsh.zavrino", "Application",
                                 std::make_shared<platform::CapturingLogSink>())) {}

void FakeApplication::requestTermination(std::optional<std::uint32_t> reason) {
    if (requests_.request(reason) == platform::TerminationRequests::Outcome::terminateNow) {
        terminated = true;
    }
}

void FakeApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
    // Recorded before the bookkeeping judges it, so ignored replies show up as well.
    replies.push_back(shouldTerminate);
    if (requests_.reply(shouldTerminate)) {
        terminated = true;
    }
}

}  // namespace zavrino::testing
