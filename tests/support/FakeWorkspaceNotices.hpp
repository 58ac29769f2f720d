#pragma once

#include <mutex>

#include "FakeNotices.hpp"
#include "platform/WorkspaceNotices.hpp"

namespace zavrino::testing {

/// Workspace notices held in memory: `post` hands a notice to every live observer at once, on the
/// calling thread. Thread-safe; posts from several threads are delivered one after the other.
class FakeWorkspaceNotices final : public platform::WorkspaceNotices {
  public:
    std::unique_ptr<platform::NoticeSubscription> observe(Handler onNotice) override;

    void post(platform::WorkspaceNotice notice);
    FakeNotices& notices() { return notices_; }

  private:
    std::mutex posting_;
    platform::WorkspaceNotice current_ = platform::WorkspaceNotice::willSleep;
    FakeNotices notices_;
};

}  // namespace zavrino::testing
