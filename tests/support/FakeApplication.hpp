#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/Logger.hpp"
#include "platform/Application.hpp"
#include "platform/ApplicationDelegate.hpp"
#include "platform/TerminationRequests.hpp"

namespace zavrino::testing {

/// An application object in memory. Quit requests go to the delegate (when one is set) with the same
/// bookkeeping as the real application; instead of ending an event loop it records that it would
/// have quit. Records every call.
class FakeApplication final : public platform::Application {
  public:
    FakeApplication();

    void setDelegate(platform::ApplicationDelegate* delegate) { requests_.setDelegate(delegate); }

    /// A quit request with a reason, as the system makes one (`terminate` is the plain one).
    void requestTermination(std::optional<std::uint32_t> reason);

    void setAccessoryActivationPolicy() override { ++accessoryPolicyCalls; }
    void activateIgnoringOtherApps() override { ++activations; }
    void terminate() override {
        ++terminateCalls;
        requestTermination(std::nullopt);
    }
    std::optional<std::uint32_t> currentQuitReason() const override { return requests_.currentReason(); }
    void replyToApplicationShouldTerminate(bool shouldTerminate) override;
    int processIdentifier() const override { return pid; }

    /// Requests answered later and not replied to yet.
    int awaitingReplies() const { return requests_.awaitingReplies(); }

    int pid = 4242;
    int accessoryPolicyCalls = 0;
    int activations = 0;
    int terminateCalls = 0;
    /// Every reply, in order, the ignored ones included.
    std::vector<bool> replies;
    /// A request was granted: the real application would have ended its event loop.
    bool terminated = false;

  private:
    platform::TerminationRequests requests_;
};

}  // namespace zavrino::testing
