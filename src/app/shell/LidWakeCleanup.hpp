#pragma once

#include <functional>
#include <memory>

#include "app/lidwake/LidWakeCoordinator.hpp"
#include "app/setup/LidWakeSetup.hpp"
#include "app/shell/AppDelegate.hpp"
#include "runtime/Task.hpp"

namespace zavrino {

/// Lid-closed protection as quitting and installing an update need it: the background-service setup
/// and the coordinator that holds the lease, the coordinator asked for only when it is used (the
/// delegate builds it on first use).
///
/// Used only on the main executor's thread.
class LidWakeCleanup final : public AppDelegate::LidCleanup {
  public:
    /// The coordinator, built on first call.
    using CoordinatorProvider = std::function<std::shared_ptr<LidWakeCoordinator>()>;

    LidWakeCleanup(std::shared_ptr<LidWakeSetup> setup, CoordinatorProvider coordinator);

    void start() override;
    /// The setup is terminating and its generation moves on, so a running operation applies nothing
    /// further.
    void beginTermination() override;
    runtime::Task<void> awaitSetupOperation() override;
    runtime::Task<bool> prepareToExit() override;
    /// The setup leaves its terminating state; the coordinator stops stopping and tries again.
    void resumeAfterCancelledExit() override;

  private:
    static runtime::Task<void> awaitOperation(runtime::TaskHandle operation);
    static runtime::Task<bool> prepare(std::shared_ptr<LidWakeCoordinator> coordinator);

    std::shared_ptr<LidWakeSetup> setup_;
    CoordinatorProvider coordinator_;
};

}  // namespace zavrino
