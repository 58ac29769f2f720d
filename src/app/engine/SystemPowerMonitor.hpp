#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/engine/KeepAwakeController.hpp"
#include "app/engine/ProtectionEnvironment.hpp"
#include "foundation/Logger.hpp"
#include "foundation/NoticeSubscription.hpp"
#include "platform/PowerSources.hpp"
#include "platform/ThermalState.hpp"
#include "platform/WorkspaceNotices.hpp"
#include "runtime/Executor.hpp"

namespace zavrino {

/// Feeds the session controller the machine's power events, without polling: before sleep it lets the
/// controller suspend its session, after wake it brings the controller's environment up to date and
/// lets it resume, and on every power-source or thermal change it hands the controller a fresh
/// environment. Writes one log line whenever the environment it reads differs from the last one it
/// logged.
///
/// Used only on the main executor's thread. The notices arrive on threads of their own and are posted
/// to the executor in the order they arrived; a posted handler holds the monitor (and, for sleep, the
/// controller) weakly, so nothing runs for a monitor that is gone. Destroying the monitor ends every
/// subscription.
class SystemPowerMonitor : public std::enable_shared_from_this<SystemPowerMonitor> {
  public:
    using EnvironmentReader = std::function<ProtectionEnvironment()>;

    /// Subscribes to the workspace's sleep and wake notices, the thermal-state notice and, when
    /// `watchPowerSources` is true, the power-source notice, then reads the environment once and
    /// delivers it. `workspace`, `thermal`, `powerSources` and `executor` must outlive the monitor's
    /// subscriptions.
    static std::shared_ptr<SystemPowerMonitor> create(
        std::shared_ptr<KeepAwakeController> controller, platform::WorkspaceNotices& workspace,
        platform::ThermalState& thermal, platform::PowerSources& powerSources,
        EnvironmentReader readEnvironment, bool watchPowerSources, runtime::Executor& executor,
        platform::Logger logger = platform::Logger("com.quillmarsh.zavrino", "PowerMonitor"));

    ~SystemPowerMonitor();
    SystemPowerMonitor(const SystemPowerMonitor&) = delete;
    SystemPowerMonitor& operator=(const SystemPowerMonitor&) = delete;

    /// Reads the environment, hands it to the controller every time, and logs it when it differs
    /// from the last one logged.
    void refresh();
    /// The wake handling: a refresh, then, when the controller suspended for sleep, its own fresh
    /// reading and the re-activation of its session.
    void systemDidWake();

    /// Whether the power-source notices could be subscribed to.
    bool watchesPowerSources() const { return powerSource_ != nullptr; }

  private:
    struct Token {};

  public:
    SystemPowerMonitor(Token, std::shared_ptr<KeepAwakeController> controller,
                       EnvironmentReader readEnvironment, platform::Logger logger);

  private:
    void subscribe(platform::WorkspaceNotices& workspace, platform::ThermalState& thermal,
                   platform::PowerSources& powerSources, bool watchPowerSources, runtime::Executor& executor);

    std::shared_ptr<KeepAwakeController> controller_;
    EnvironmentReader readEnvironment_;
    /// The workspace and thermal subscriptions, kept so that they end with the monitor.
    std::vector<std::unique_ptr<platform::NoticeSubscription>> observations_;
    std::unique_ptr<platform::NoticeSubscription> powerSource_;
    std::optional<ProtectionEnvironment> lastLoggedEnvironment_;
    platform::Logger logger_;
};

}  // namespace zavrino
