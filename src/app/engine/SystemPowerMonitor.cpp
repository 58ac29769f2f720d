/*
 * Carries system notices to the session controller by way of the executor. `create` builds the
 * monitor, subscribes it and delivers a first reading; after that, thermal and power-source
 * notices post a `refresh`, sleep goes straight to the controller, and wake runs `systemDidWake`.
 * Each posted handler locks a weak pointer first and does nothing when its target is gone.
 */
#include "app/engine/SystemPowerMonitor.hpp"

#include <string>
#include <utility>

namespace zavrino {

std::shared_ptr<SystemPowerMonitor> SystemPowerMonitor::create(
    std::shared_ptr<KeepAwakeController> controller, platform::WorkspaceNotices& workspace,
    platform::ThermalState& thermal, platform::PowerSources& powerSources, EnvironmentReader readEnvironment,
    bool watchPowerSources, runtime::Executor& executor, platform::Logger logger) {
    // `make_shared` needs a public constructor; the private `Token` parameter keeps outside code
    // from naming what it would have to pass, which leads callers here.
    auto monitor = std::make_shared<SystemPowerMonitor>(Token{}, std::move(controller),
                                                        std::move(readEnvironment), std::move(logger));
    // Subscribing cannot move into the constructor: `weak_from_this` is empty until a `shared_ptr`
    // owns the object, and handlers holding an empty pointer would never run.
    monitor->subscribe(workspace, thermal, powerSources, watchPowerSources, executor);
    // Reading after subscribing leaves no gap: a change announced during the first reading still
    // posts a later refresh.
    monitor->refresh();
    return monitor;
}

SystemPowerMonitor::SystemPowerMonitor(Token, std::shared_ptr<KeepAwakeController> controller,
                                       EnvironmentReader readEnvironment, platform::Logger logger)
    : controller_(std::move(controller)),
      readEnvironment_(std::move(readEnvironment)),
      logger_(std::move(logger)) {}

SystemPowerMonitor::~SystemPowerMonitor() {
    // Subscriptions end before the rest: once they are gone no notice posts work for this monitor.
    powerSource_.reset();
    observations_.clear();
}

void SystemPowerMonitor::subscribe(platform::WorkspaceNotices& workspace, platform::ThermalState& thermal,
                                   platform::PowerSources& powerSources, bool watchPowerSources,
                                   runtime::Executor& executor) {
    // A strong pointer to the monitor in these handlers would form a cycle, since the monitor owns
    // the subscriptions that hold them, and its destructor would not run.
    std::weak_ptr<KeepAwakeController> controller = controller_;
    std::weak_ptr<SystemPowerMonitor> self = weak_from_this();

    // One subscription for sleep and wake, so a sleep and the wake after it are handled in that order.
    auto workspaceNotices =
        workspace.observe([&executor, controller, self](platform::WorkspaceNotice notice) {
            if (notice == platform::WorkspaceNotice::willSleep) {
                // The sleep handler needs only the controller, so one already posted still takes
                // effect if the monitor goes away while the controller lives on.
                executor.post([controller] {
                    if (auto strong = controller.lock())
                        strong->systemWillSleep();
                });
            } else if (notice == platform::WorkspaceNotice::didWake) {
                executor.post([self] {
                    if (auto monitor = self.lock())
                        monitor->systemDidWake();
                });
            }
        });
    if (workspaceNotices)
        observations_.push_back(std::move(workspaceNotices));
    else
        logger_.error("Sleep and wake notifications unavailable");

    auto refreshLater = [&executor, self] {
        executor.post([self] {
            if (auto monitor = self.lock())
                monitor->refresh();
        });
    };
    if (auto thermalNotices = thermal.watchChanges(refreshLater))
        observations_.push_back(std::move(thermalNotices));
    else
        // A machine that cannot announce its thermal state (as Linux cannot) is still read at every refresh.
        logger_.notice("Thermal state notifications unavailable");

    if (!watchPowerSources)
        return;
    // Kept apart from `observations_` because `watchesPowerSources` answers from this pointer; it
    // stays null when watching was not requested or failed.
    powerSource_ = powerSources.watchChanges(refreshLater);
    if (powerSource_)
        logger_.info("Power source notifications registered");
    else
        logger_.error("Power source notifications unavailable; protection still checks on start and wake");
}

void SystemPowerMonitor::refresh() {
    ProtectionEnvironment environment = readEnvironment_();
    controller_->environmentChanged(environment);
    // Only the log line is skipped for a repeated reading, as the controller has already received
    // it. The first reading is always logged, because nothing is stored yet.
    if (lastLoggedEnvironment_ && *lastLoggedEnvironment_ == environment)
        return;
    lastLoggedEnvironment_ = environment;
    const std::string battery = environment.power.batteryPercent
                                    ? std::to_string(*environment.power.batteryPercent)
                                    : std::string("unknown");
    logger_.info("Power source=%s battery=%s%% thermal=%s", toString(environment.power.source), battery,
                 environment.thermal.toString());
}

void SystemPowerMonitor::systemDidWake() {
    // The refresh comes first and runs on every wake, even when the controller is not marked as
    // sleeping and the rest is skipped.
    refresh();
    if (!controller_->isSleeping())
        return;
    // The sleeping mark is cleared and the environment set before `activateAssertions`, so
    // activation starts from the awake state and a current reading. Without a reader of its own,
    // the controller gets no second reading here.
    controller_->setIsSleeping(false);
    if (const auto& reader = controller_->readEnvironment())
        controller_->setEnvironment(reader());
    controller_->activateAssertions();
}

}  // namespace zavrino
