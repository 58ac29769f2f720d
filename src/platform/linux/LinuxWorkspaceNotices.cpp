#include "platform/linux/LinuxWorkspaceNotices.hpp"

#include "platform/linux/DBusSignalWatch.hpp"
#include "platform/linux/InhibitorLock.hpp"

namespace zavrino::platform {

namespace {

/// The delay lock of one observer; touched only on the observer's thread.
class SleepDelay {
  public:
    SleepDelay(std::shared_ptr<runtime::Executor::Gate> mainExecutor, std::string who)
        : mainExecutor_(std::move(mainExecutor)), who_(std::move(who)) {}

    void take(DBusConnection& systemBus) {
        if (lock_.held())
            return;
        try {
            lock_ = InhibitorLock::take(systemBus, "sleep", who_,
                                        "Ending the keep-awake session before the machine sleeps", "delay");
        } catch (const DBusError&) {
            // Without logind there is no sleep to wait for.
        }
    }

    /// Lets the machine sleep once the main executor has run what was posted before.
    void releaseAfterHandling() {
        auto lock = std::make_shared<InhibitorLock>(std::move(lock_));
        // Once the executor is gone the job is dropped, and dropping it releases the lock as well.
        mainExecutor_->post([lock] { lock->release(); });
    }

  private:
    std::shared_ptr<runtime::Executor::Gate> mainExecutor_;
    std::string who_;
    InhibitorLock lock_;
};

}  // namespace

LinuxWorkspaceNotices::LinuxWorkspaceNotices(std::shared_ptr<runtime::Executor::Gate> mainExecutor,
                                             std::string applicationName, DBusAddress systemBus)
    : mainExecutor_(std::move(mainExecutor)),
      applicationName_(std::move(applicationName)),
      systemBus_(std::move(systemBus)) {}

std::unique_ptr<NoticeSubscription> LinuxWorkspaceNotices::observe(Handler onNotice) {
    try {
        DBusConnection connection = DBusConnection::open(systemBus_);
        auto delay = std::make_shared<SleepDelay>(mainExecutor_, applicationName_);
        delay->take(connection);
        const std::vector<DBusSignalWatch::Match> matches = {
            {InhibitorLock::kLogind, InhibitorLock::kPath, InhibitorLock::kManager, "PrepareForSleep", ""},
            {InhibitorLock::kLogind, InhibitorLock::kPath, InhibitorLock::kManager, "PrepareForShutdown", ""},
        };
        auto handle = [delay, onNotice](DBusConnection& bus, sd_bus_message* signal) {
            int starting = 0;
            if (sd_bus_message_read(signal, "b", &starting) < 0)
                return;
            if (sd_bus_message_is_signal(signal, InhibitorLock::kManager, "PrepareForShutdown") > 0) {
                if (starting != 0)
                    onNotice(WorkspaceNotice::willPowerOff);
                return;
            }
            if (starting != 0) {
                onNotice(WorkspaceNotice::willSleep);
                delay->releaseAfterHandling();
            } else {
                delay->take(bus);
                onNotice(WorkspaceNotice::didWake);
            }
        };
        return std::make_unique<DBusSignalWatch>(std::move(connection), matches, std::move(handle));
    } catch (const DBusError&) {
        return nullptr;
    }
}

}  // namespace zavrino::platform
