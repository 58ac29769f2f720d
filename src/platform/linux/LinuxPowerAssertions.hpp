#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Logger.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/linux/DBusAddress.hpp"
#include "platform/linux/DBusError.hpp"
#include "platform/linux/DBusEventLoop.hpp"
#include "platform/linux/InhibitorLock.hpp"

namespace zavrino::platform {

/// Power assertions on this Linux system:
///
///   "PreventUserIdleSystemSleep"    a systemd-logind inhibitor lock on the system bus
///                                   (org.freedesktop.login1.Manager.Inhibit, what "sleep:idle", mode
///                                   "block", who the application's name, why `kSleepReason`): the lock
///                                   is the descriptor logind hands back, released by closing it
///   "PreventUserIdleDisplaySleep"   the desktop's org.freedesktop.ScreenSaver Inhibit on the session bus
///                                   (reason `kDisplayReason`), released with UnInhibit; while the session
///                                   bus has no screen saver service there is no idle display sleep of
///                                   the desktop's to hold off, and the assertion holds nothing (said once
///                                   in the log) until a screen saver appears, which is then asked at once
///
/// The time-out and its action are not the machine's here: the caller ends its assertions at their
/// deadline. Every lock ends with the process, since logind and the screen saver drop what a closed
/// descriptor or connection held.
///
/// A creation waits at most `answerWait` for logind's or the screen saver's answer, and fails when it did
/// not come; the answer that comes later is let go of at once (its descriptor closed, its cookie handed
/// back with UnInhibit), so nothing stays held that nobody holds. While such an answer is still awaited,
/// that service is taken to be stuck, and a creation that needs it fails at once instead of waiting again.
/// Creation fails with `unsupported` when logind (or the bus) is missing, `notPermitted` when refused,
/// `error` otherwise, always with what failed in this system's terms; `badArgument` for another type.
///
/// Thread-safe. Destruction releases what is still held, waiting at most `answerWait` per cookie.
class LinuxPowerAssertions final : public PowerAssertions {
  public:
    static constexpr const char* kSystemSleep = "PreventUserIdleSystemSleep";
    static constexpr const char* kDisplaySleep = "PreventUserIdleDisplaySleep";
    static constexpr const char* kSleepReason =
        "A keep-awake session started in Zavrino keeps the computer from sleeping while idle";
    static constexpr const char* kDisplayReason =
        "A keep-awake session started in Zavrino keeps the display on while idle";
    /// Long enough for a loaded machine's logind (and its authorisation check), short enough that a start
    /// which meets a stuck logind is over soon.
    static constexpr double kAnswerWait = 2;

    /// `applicationName` is who holds the locks ("Zavrino").
    LinuxPowerAssertions(std::string applicationName, Logger logger,
                         DBusAddress systemBus = DBusAddress::system(),
                         DBusAddress sessionBus = DBusAddress::session(), double answerWait = kAnswerWait);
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
        /// The screen saver's cookie; none when nothing is inhibited.
        std::optional<std::uint32_t> cookie;
        /// An Inhibit for this assertion awaits the screen saver's answer.
        bool inhibiting = false;
    };

    /// One service and the connection that reaches it.
    struct Service {
        /// How the texts name it: "systemd-logind", "the screen saver".
        const char* name;
        DBusAddress bus;
        std::unique_ptr<DBusEventLoop> loop;
        /// Answers still awaited from calls that were given up: the service is stuck while there are any.
        int overdue = 0;
    };

    Created createSleep(const PowerAssertionRequest& request);
    Created createDisplay(const PowerAssertionRequest& request);
    /// The connection to `service`, made anew once the former one has closed. Throws `DBusError`.
    DBusEventLoop& connect(Service& service);
    /// Whether somebody serves the screen saver on the session bus. Throws `DBusError`.
    bool screenSaverPresent(DBusEventLoop& loop);
    /// What to do with the answer to a call to `service` that came after it was given up: `letGo`, on
    /// the loop's thread.
    DBusEventLoop::Handler overdueAnswer(Service& service, DBusEventLoop::Handler letGo);
    /// Counts a call to `service` that was given up as overdue; the failure's text.
    std::string gaveUp(Service& service);
    /// Hands a cookie back on `loop` without waiting.
    static void unInhibitLater(DBusEventLoop& loop, std::uint32_t cookie);
    /// Hands a cookie back, waiting at most `answerWait_`; the status of that.
    std::int32_t unInhibit(std::uint32_t cookie, const std::string& type);
    /// The screen saver came (`present`) or went: cookies of one that went are void, and every display
    /// assertion without a cookie asks one that came.
    /// Runs on `loop`'s thread.
    void screenSaverChanged(DBusEventLoop& loop, bool gone, bool present);
    std::uint32_t add(Held held);
    Created failed(const PowerAssertionRequest& request, std::int32_t status, const std::string& failure);
    /// What failed, in this system's terms.
    std::string describe(const Service& service, const DBusError& error) const;
    std::string notAnswered(const Service& service) const;
    static std::int32_t statusOf(const DBusError& error);

    std::string applicationName_;
    Logger logger_;
    double answerWait_;
    /// One creation or release at a time; held while waiting for a service, so never taken by a handler.
    std::mutex callsMutex_;
    /// What handlers touch too; never held while calling into a loop from outside it.
    std::mutex mutex_;
    std::map<std::uint32_t, Held> held_;
    std::uint32_t nextId_ = 1;
    bool reportedNoScreenSaver_ = false;
    // Last: their threads stop first, so no handler runs on what is already gone.
    Service logind_;
    Service screenSaver_;
};

}  // namespace zavrino::platform
