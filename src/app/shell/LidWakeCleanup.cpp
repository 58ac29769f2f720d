/*
 * Passes start, termination and cancelled-exit calls on to the lid-wake setup and its coordinator.
 * The provider is asked anew on each use and may return null, which every caller here tolerates.
 * resumeAfterCancelledExit clears the terminating flag that beginTermination set, but leaves the
 * generation advanced.
 */
#include "app/shell/LidWakeCleanup.hpp"

#include <utility>

namespace zavrino {

LidWakeCleanup::LidWakeCleanup(std::shared_ptr<LidWakeSetup> setup, CoordinatorProvider coordinator)
    : setup_(std::move(setup)), coordinator_(std::move(coordinator)) {}

void LidWakeCleanup::start() {
    if (auto coordinator = coordinator_())
        coordinator->start();
}

void LidWakeCleanup::beginTermination() {
    setup_->setTerminating(true);
    setup_->incrementGeneration();
}

runtime::Task<void> LidWakeCleanup::awaitSetupOperation() {
    return awaitOperation(setup_->operationTask());
}

runtime::Task<void> LidWakeCleanup::awaitOperation(runtime::TaskHandle operation) {
    if (operation)
        co_await operation;
}

runtime::Task<bool> LidWakeCleanup::prepareToExit() {
    return prepare(coordinator_());
}

// The coordinator is passed by value so that the coroutine frame keeps it alive across the await.
// Without one there is nothing to prepare, and the answer is true.
runtime::Task<bool> LidWakeCleanup::prepare(std::shared_ptr<LidWakeCoordinator> coordinator) {
    if (!coordinator)
        co_return true;
    const bool confirmed = co_await coordinator->prepareToExit();
    co_return confirmed;
}

void LidWakeCleanup::resumeAfterCancelledExit() {
    setup_->setTerminating(false);
    if (auto coordinator = coordinator_()) {
        coordinator->setStopping(false);
        coordinator->retry();
    }
}

}  // namespace zavrino
