#pragma once

#include <memory>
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
/// logind does not wait for anybody before it suspends, so each observer holds a "delay" inhibitor lock
/// for sleep while it waits: on PrepareForSleep(true) its handler runs, and the lock is released by a job
/// posted to the main executor after it. Handlers hand their work to that executor, which runs jobs in
/// the order they were posted, so the machine sleeps once the will-sleep handling has run (or once
/// logind's own longest delay has passed). A new lock is taken on wake.
///
/// An observer has a connection and a thread of its own; none without a system bus. Without logind
/// nothing is announced.
class LinuxWorkspaceNotices final : public WorkspaceNotices {
  public:
    /// `mainExecutor`: where the handlers hand their work. `applicationName`: who holds the locks.
    LinuxWorkspaceNotices(std::shared_ptr<runtime::Executor::Gate> mainExecutor, std::string applicationName,
                          DBusAddress systemBus = DBusAddress::system());

    std::unique_ptr<NoticeSubscription> observe(Handler onNotice) override;

  private:
    std::shared_ptr<runtime::Executor::Gate> mainExecutor_;
    std::string applicationName_;
    DBusAddress systemBus_;
};

}  // namespace zavrino::platform
