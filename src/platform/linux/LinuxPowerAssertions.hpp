#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Logger.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/linux/DBusAddress.hpp"
#include "platform/linux/DBusConnection.hpp"
#include "platform/linux/InhibitorLock.hpp"

namespace zavrino::platform {

/// Power assertions on this Linux system:
///
///   "PreventUserIdleSystemSleep"    a systemd-logind inhibitor lock on the system bus
///                                   (org.freedesktop.login1.Manager.Inhibit, what "sleep:idle", mode
///                                   "block", who the application's name, why the assertion's name): the
///                                   lock is the descriptor logind hands back, released by closing it
///   "PreventUserIdleDisplaySleep"   the desktop's org.freedesktop.ScreenSaver Inhibit on the session bus,
///                                   released with UnInhibit; where the session bus has no screen saver
///                                   service there is no idle display sleep of the desktop's to hold off,
///                                   and the assertion holds nothing (said once in the log)
///
/// The time-out and its action are not the machine's here: the caller ends its assertions at their
/// deadline. Every lock ends with the process, since logind and the screen saver drop what a closed
/// descriptor or connection held. Creation fails with `unsupported` when logind (or the bus) is missing,
/// `notPermitted` when refused, `error` otherwise; `badArgument` for another type.
///
/// Thread-safe; calls block for at most the bus call time-out. Destruction releases what is still held.
class LinuxPowerAssertions final : public PowerAssertions {
  public:
    static constexpr const char* kSystemSleep = "PreventUserIdleSystemSleep";
    static constexpr const char* kDisplaySleep = "PreventUserIdleDisplaySleep";

    /// `applicationName` is who holds the locks ("Zavrino").
    LinuxPowerAssertions(std::string applicationName, Logger logger,
                         DBusAddress systemBus = DBusAddress::system(),
                         DBusAddress sessionBus = DBusAddress::session());
    ~LinuxPowerAssertions() override;
    LinuxPowerAssertions(const LinuxPowerAssertions&) = delete;
    LinuxPowerAssertions& operator=(const LinuxPowerAssertions&) = delete;

    Created create(const PowerAssertionRequest& request) override;
    std::int32_t release(std::uint32_t id) override;

  private:
    struct Held {
        std::string type;
        /// The logind lock, for system sleep.
        InhibitorLock lock;
        /// The screen saver's cookie; none when nothing was inhibited.
        std::optional<std::uint32_t> cookie;
    };

    /// Throws `DBusError`.
    Held inhibitSleep(const PowerAssertionRequest& request);
    /// Throws `DBusError`.
    Held inhibitDisplaySleep(const PowerAssertionRequest& request);
    /// Ends what `held` holds; the status of that.
    std::int32_t end(Held& held);
    /// A connection to `bus`, kept in `slot` and made anew once it has closed. Throws `DBusError`.
    static DBusConnection& connection(std::optional<DBusConnection>& slot, const DBusAddress& bus);
    std::int32_t statusOf(const DBusError& error) const;

    std::string applicationName_;
    Logger logger_;
    DBusAddress systemBus_;
    DBusAddress sessionBus_;
    std::mutex mutex_;
    std::optional<DBusConnection> system_;
    std::optional<DBusConnection> session_;
    std::map<std::uint32_t, Held> held_;
    std::uint32_t nextId_ = 1;
    bool reportedNoScreenSaver_ = false;
};

}  // namespace zavrino::platform
