#include "platform/linux/LinuxWorkspaceNotices.hpp"

#include "platform/linux/DBusEventLoop.hpp"
#include "platform/linux/InhibitorLock.hpp"
#include "platform/linux/Listeners.hpp"

namespace zavrino::platform {

/// The observers of one system bus and the delay lock they share. The lock and the sleep state are touched
/// only on the loop's thread.
class LinuxWorkspaceNotices::Observers {
  public:
    Observers(std::shared_ptr<runtime::Executor::Gate> mainExecutor, std::string who,
              DBusConnection connection)
        : mainExecutor_(std::move(mainExecutor)), who_(std::move(who)), loop_(std::move(connection)) {
        const auto manager = [](const char* member) {
            return DBusEventLoop::Match{InhibitorLock::kLogind, InhibitorLock::kPath, InhibitorLock::kManager,
                                        member, ""};
        };
        loop_.addMatch(manager("PrepareForSleep"),
                       [this](sd_bus_message* signal) { prepareForSleep(signal); });
        loop_.addMatch(manager("PrepareForShutdown"),
                       [this](sd_bus_message* signal) { prepareForShutdown(signal); });
        // A logind that starts (again) knows no lock of ours.
        loop_.followOwner(InhibitorLock::kLogind, [this](bool, bool hasOwner) {
            if (hasOwner)
                takeDelay();
        });
        takeDelay();
    }

    Listeners<WorkspaceNotice> handlers;

  private:
    void notify(WorkspaceNotice notice) { handlers.notify(notice); }

    void prepareForSleep(sd_bus_message* signal) {
        int starting = 0;
        if (sd_bus_message_read(signal, "b", &starting) < 0)
            return;
        sleeping_ = starting != 0;
        if (!sleeping_) {
            takeDelay();
            notify(WorkspaceNotice::didWake);
            return;
        }
        notify(WorkspaceNotice::willSleep);
        // Lets the machine sleep once the main executor has run what the handlers posted. Once the
        // executor is gone the job is dropped, and dropping it releases the lock as well.
        auto held = std::make_shared<InhibitorLock>(std::move(delay_));
        mainExecutor_->post([held] { held->release(); });
    }

    void prepareForShutdown(sd_bus_message* signal) {
        int starting = 0;
        if (sd_bus_message_read(signal, "b", &starting) >= 0 && starting != 0)
            notify(WorkspaceNotice::willPowerOff);
    }

    /// Asks for a delay lock; the answer replaces the lock held, so at most one is ever kept.
    void takeDelay() {
        try {
            loop_.send(
                [this](sd_bus_message* answer) {
                    // An answer during sleep comes too late to delay it; dropping the answer closes it.
                    if (sleeping_ || sd_bus_message_is_method_error(answer, nullptr) > 0)
                        return;
                    delay_ = InhibitorLock::fromReply(answer);
                },
                InhibitorLock::kLogind, InhibitorLock::kPath, InhibitorLock::kManager, "Inhibit", "ssss",
                "sleep", who_.c_str(), kDelayReason, "delay");
        } catch (const DBusError&) {
            // The bus went away: there is no sleep to wait for.
        }
    }

    std::shared_ptr<runtime::Executor::Gate> mainExecutor_;
    std::string who_;
    InhibitorLock delay_;
    bool sleeping_ = false;
    // Last: stopped first, so no handler runs on what is already gone.
    DBusEventLoop loop_;
};

LinuxWorkspaceNotices::LinuxWorkspaceNotices(std::shared_ptr<runtime::Executor::Gate> mainExecutor,
                                             std::string applicationName, DBusAddress systemBus)
    : mainExecutor_(std::move(mainExecutor)),
      applicationName_(std::move(applicationName)),
      systemBus_(std::move(systemBus)) {}

std::unique_ptr<NoticeSubscription> LinuxWorkspaceNotices::observe(Handler onNotice) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Observers> observers = observers_.lock();
    if (!observers) {
        try {
            observers = std::make_shared<Observers>(mainExecutor_, applicationName_,
                                                    DBusConnection::open(systemBus_));
        } catch (const DBusError&) {
            return nullptr;
        }
        observers_ = observers;
    }
    Listeners<WorkspaceNotice>& handlers = observers->handlers;
    return Listeners<WorkspaceNotice>::subscribe(std::move(observers), handlers, std::move(onNotice));
}

}  // namespace zavrino::platform
