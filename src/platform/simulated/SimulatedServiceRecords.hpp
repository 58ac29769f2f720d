#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Paths.hpp"

namespace zavrino::platform {

/// What the simulated machine's service manager and its launchd stand-in (tools/zavrino-launchd) know,
/// kept in files under "<simulated machine>/services/", so that the application, the supervisor, the
/// daemon, the control tool and a test all see one service manager:
///
///   daemons/<plist name>/registration.json      whether the daemon is registered, by which bundle, the
///                                               program its property list names, a generation that
///                                               every change moves on
///   daemons/<plist name>/approval               "approved" or "refused" by a person; absent: undecided.
///                                               It belongs to the service: registering again keeps it
///   daemons/<plist name>/process.json           written by the supervisor after it acted on a
///                                               generation: the daemon it runs (pid 0: none)
///   login-items/<bundle identifier>/…           the application as a login item, the same way (no
///                                               process); its approval counts as given unless refused
///   system-settings.log                         one line per opening of System Settings' Login Items
///   faults/register.json, faults/unregister.json, faults/daemon-uid, faults/login-item
///                                               faults a person or a test leaves for the service manager
///   launchd.lock                                locked by the running supervisor, holding its pid
///
/// Service names are single file names; anything else is refused with std::invalid_argument. Reading a
/// missing or damaged file gives the empty value. Thread-safe; writers that read, change and write take
/// a lock file, so several processes may change the records at once.
class SimulatedServiceRecords {
  public:
    enum class Kind { daemon, loginItem };
    enum class Approval { undecided, approved, refused };

    struct Registration {
        bool registered = false;
        /// The bundle that registered the service, as it named itself.
        std::string bundle;
        /// A daemon's program, its property list's BundleProgram inside that bundle (relative).
        std::string program;
        /// A daemon's launchd label.
        std::string label;
        std::int64_t generation = 0;

        bool operator==(const Registration&) const = default;
    };

    /// The daemon a supervisor runs for a service, as of the registration generation it last acted on.
    struct SupervisedProcess {
        std::int64_t generation = 0;
        pid_t pid = 0;
        /// The process's start time (clock ticks since boot), which with the pid names it for the boot.
        std::uint64_t startTime = 0;

        bool operator==(const SupervisedProcess&) const = default;
    };

    struct RegisterFault {
        int code = 0;
        /// How many more registrations fail; none: every one.
        std::optional<int> remaining;

        bool operator==(const RegisterFault&) const = default;
    };

    struct UnregisterFault {
        /// Every unregistration fails with this code (after the delay).
        std::optional<int> failCode;
        /// Seconds every unregistration takes before it acts.
        double delaySeconds = 0;

        bool operator==(const UnregisterFault&) const = default;
    };

    /// The largest record file that is read; a larger one reads as damaged.
    static constexpr std::size_t kRecordLimit = 64 * 1024;

    explicit SimulatedServiceRecords(Paths paths);

    /// The records' formats, for a reader that opens the files itself: a registration and an approval
    /// from a file's text (the empty value when it is damaged), and the text of a supervised process.
    static Registration registrationFromText(const std::string& text);
    static Approval approvalFromText(const std::string& text);
    static std::string supervisedText(const SupervisedProcess& process);

    const Paths& paths() const { return paths_; }
    std::filesystem::path folder() const;
    std::filesystem::path serviceFolder(Kind kind, const std::string& name) const;
    /// The services that have records, sorted.
    std::vector<std::string> names(Kind kind) const;

    Registration registration(Kind kind, const std::string& name) const;
    /// Replaces the registration, moving the generation on past the stored one; returns the new
    /// generation.
    std::int64_t writeRegistration(Kind kind, const std::string& name, Registration registration) const;

    Approval approval(Kind kind, const std::string& name) const;
    void setApproval(Kind kind, const std::string& name, Approval approval) const;

    std::optional<SupervisedProcess> supervised(const std::string& daemonName) const;
    void setSupervised(const std::string& daemonName, const SupervisedProcess& process) const;

    std::optional<RegisterFault> registerFault() const;
    void setRegisterFault(const std::optional<RegisterFault>& fault) const;
    /// The code a registration fails with now, counting it off a limited fault; none: it succeeds.
    std::optional<int> takeRegisterFault() const;
    UnregisterFault unregisterFault() const;
    void setUnregisterFault(const UnregisterFault& fault) const;
    /// The code with which the service manager refuses this copy of the application as a login item:
    /// every registration and unregistration of a login item fails with it. None: they succeed.
    std::optional<int> loginItemFault() const;
    void setLoginItemFault(const std::optional<int>& code) const;
    /// The user id the supervisor's daemons run as; none: the machine's root (0).
    std::optional<std::uint32_t> daemonUserIDFault() const;
    void setDaemonUserIDFault(const std::optional<std::uint32_t>& userID) const;

    void recordSystemSettingsOpening(std::int64_t unixSeconds) const;
    /// When System Settings' Login Items were opened (seconds since 1970), oldest first.
    std::vector<std::int64_t> systemSettingsOpenings() const;

    std::filesystem::path supervisorLock() const;
    /// The pid of the supervisor running this machine, none when none does.
    std::optional<pid_t> supervisor() const;

    /// Where the supervisor's daemons log: "/var/log/<label>.log" as a machine path.
    std::filesystem::path daemonLog(const std::string& label) const;

    /// The user id that process `pid` runs as on this machine when the supervisor started it (the
    /// machine's root, 0, unless a fault says otherwise); none for any other process.
    std::optional<std::uint32_t> launchdUserID(pid_t pid) const;

  private:
    std::filesystem::path faultsFolder() const;

    Paths paths_;
};

std::string_view toString(SimulatedServiceRecords::Approval approval);

}  // namespace zavrino::platform
