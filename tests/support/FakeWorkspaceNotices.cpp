#include "FakeWorkspaceNotices.hpp"

#include <utility>

namespace zavrino::testing {

std::unique_ptr<platform::NoticeSubscription> FakeWorkspaceNotices::observe(Handler onNotice) {
    // Read while `post` holds the lock, so each observer sees the notice being posted.
    return notices_.subscribe([this, onNotice = std::move(onNotice)] { onNotice(current_); });
}

void FakeWorkspaceNotices::post(platform::WorkspaceNotice notice) {
    std::lock_guard lock(posting_);
    current_ = notice;
    notices_.notify();
}

}  // namespace zavrino::testing
