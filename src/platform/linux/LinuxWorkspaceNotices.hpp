#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/WorkspaceNotices.hpp"
#include "platform/linux/DBusAddress.hpp"
#include "runtime/Executor.hpp"

namespace zavrino::platform {

/// The workspace notices of this Linux system, from systemd-logind on the system bus:
///
///   PrepareForSleep(true)      willSleep
///   PrepareForSleep(false)     didWake
///   PrepareForShutdown(true)   willPowerOff (a cancelled shut-down, false, says nothing)
///
/// logind does not wait for anybody before it suspends, so while anybody observes, one "delay" inhibitor
/// lock for sleep is held: on PrepareForSleep(true) every observer's handler runs, and the lock is released
/// by a job posted to the main executor after them. Handlers hand their work to that executor, which runs
/// jobs in the order they were posted, so the machine sleeps once the will-sleep handling has run (or once
/// logind's own longest delay has passed). The lock is taken again on wake, and whenever logind's name
/// gets a new owner (logind started after the observers, or restarted): a new lock replaces the old one.
///
/// All observers share one connection and one thread, which end with the last observation; none without a
/// system bus. Without logind nothing is announced until it appears. Never waits for logind.
class LinuxWorkspaceNotices final : public WorkspaceNotices {
  public:
    static constexpr const char* kDelayReason =
        "Zavrino ends its keep-awake session before the computer sleeps";

    /// `mainExecutor`: where the handlers hand their work. `applicationName`: who holds the locks.
    LinuxWorkspaceNotices(std::shared_ptr<runtime::Executor::Gate> mainExecutor, std::string applicationName,
                          DBusAddress systemBus = DBusAddress::system());

    std::unique_ptr<NoticeSubscription> observe(Handler onNotice) override;

  private:
    class Observers;

    std::shared_ptr<runtime::Executor::Gate> mainExecutor_;
    std::string applicationName_;
    DBusAddress systemBus_;
    std::mutex mutex_;
    std::weak_ptr<Observers> observers_;
};

}  // namespace zavrino::platform
