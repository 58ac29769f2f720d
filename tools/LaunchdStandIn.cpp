// zavrino-launchd: the launchd of a simulated machine. While a daemon service is registered and a
// person has approved it, it keeps the program that the registering bundle's property list names
// (BundleProgram, which must lie inside that bundle) running as the machine's root, with only the
// machine's environment and its output in the machine's "/var/log/<label>.log"; when the daemon ends it
// starts it again after a pause. When the service is unregistered or refused it ends the daemon (a
// graceful signal, a grace period, a kill) and reaps it before it reports the service as acted on,
// which is what lets an unregistration complete.
//
// One runs per machine (a lock under the machine; a second one says so and exits). It ends, ending its
// daemons, when whatever started it ends (`make run`, a test) or on SIGTERM, SIGINT or SIGHUP; its
// daemons die with it even when it is killed, so a crashed test leaves nothing running.
//
// It sleeps until something happens: a signal, a daemon's end (its pidfd), a change in the service
// records (inotify), or the time a daemon is due to start. Idle, it does not wake at all.
//
// Run as root it starts a program as root, so it trusts nothing that another user could have put there:
// a job whose records, program or bundle (or any folder above them) are owned by another user or
// writable by others is refused, as is a label that is not a single file name, with the reason logged.
// It resolves the machine's root once, at its start, and its daemons get that folder, so a link on the
// way that is changed later leads neither it nor them elsewhere. Below the root it follows no link: it
// opens every folder and file relative to a folder it holds open, refuses a link it meets (the log says
// which), replaces its records instead of writing into a file that is there, and records nothing for a
// service whose records it refuses.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MachineFolder.hpp"
#include "common/ContinuousTimeSeconds.hpp"
#include "foundation/FileDescriptor.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Paths.hpp"
#include "platform/KernelInfo.hpp"
#include "platform/WhyNotRootsAlone.hpp"
#include "platform/simulated/SimulatedServiceRecords.hpp"

namespace {

namespace fs = std::filesystem;
using zavrino::continuousTimeSeconds;
using zavrino::platform::FileDescriptor;
using zavrino::platform::FileError;
using zavrino::platform::MachineFolder;
using zavrino::platform::Paths;
using zavrino::platform::SimulatedServiceRecords;
using zavrino::platform::whyNotRootsAlone;
using Approval = SimulatedServiceRecords::Approval;

constexpr const char* kHelp = R"(Usage: zavrino-launchd [--root DIR]

Runs the launchd of the simulated machine under DIR (default: $ZAVRINO_PLATFORM_ROOT): keeps every
registered and approved daemon service running, restarting it after a pause when it ends, and ends it
when the service is unregistered or refused. Daemons log to the machine's var/log/<label>.log.
Ends, ending its daemons, when the program that started it ends, or on SIGTERM, SIGINT or SIGHUP.
)";

/// How long a daemon that ended waits before it is started again.
constexpr double kRestartPause = 1.0;
/// A job that could not be started is tried again after a pause that doubles each time up to this, or
/// at once when its registration or approval changes.
constexpr double kLongestRetryPause = 60.0;
/// How long a daemon may take to end after the graceful signal before it is killed: long enough for
/// the lid helper to restore the sleep setting on its way out, which it bounds at 9 s.
constexpr double kExitGrace = 10.0;

void say(const char* format, const std::string& a = {}, const std::string& b = {}) {
    std::fprintf(stderr, "zavrino-launchd: ");
    std::fprintf(stderr, format, a.c_str(), b.c_str());
    std::fprintf(stderr, "\n");
}

/// What went wrong, for the log: a link that was not followed is named as one.
std::string described(const std::exception& failure) {
    const auto* file = dynamic_cast<const FileError*>(&failure);
    if (file != nullptr && file->code() == ELOOP)
        return file->path().string() + " is a link, which is not followed";
    return failure.what();
}

/// Whether `name` names one entry of a folder: not empty, not "." or "..", no "/" (nor a NUL, which the
/// system would cut the name at).
bool isSingleFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

/// Wakes the supervisor when the service records change: an entry of the daemons' folder (a service
/// appears or goes) or of a service's own folder. Its own reports wake it too, once each.
class RecordsWatch {
  public:
    RecordsWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    /// Readable while changes are pending; -1 when inotify is unavailable.
    int descriptor() const { return fd_.get(); }

    /// Watches the entries of `folder` from now on: the folder held open, not whatever its path names.
    void watch(const MachineFolder& folder) {
        constexpr std::uint32_t events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR;
        const std::string held = "/proc/self/fd/" + std::to_string(folder.descriptor());
        if (fd_.get() >= 0 && ::inotify_add_watch(fd_.get(), held.c_str(), events) < 0)
            say("cannot watch %s: %s", folder.path().string(), std::strerror(errno));
    }

    /// Reads the pending notices; the supervisor looks at every record again anyway.
    void drain() {
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        while (fd_.get() >= 0) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
        }
    }

  private:
    FileDescriptor fd_;
};

/// One daemon service and the process it runs.
struct Job {
    pid_t pid = 0;
    int pidfd = -1;
    std::uint64_t startTime = 0;
    /// Not before this continuous time is the daemon started (again).
    double startAt = 0;
    /// Starts that failed in a row, which lengthen the pause before the next try.
    int failedStarts = 0;
    /// The registration generation and approval last seen, whose change lets a failed job try again at
    /// once.
    std::pair<std::int64_t, Approval> seen{-1, Approval::undecided};
    std::int64_t reportedGeneration = -1;
    pid_t reportedPid = -1;
    /// The folder of its records as last accepted; none while they are refused, when nothing is
    /// recorded for it.
    std::optional<MachineFolder> records;
    /// Why its records were refused, as last logged; empty while they are accepted.
    std::string refusal;
};

/// A service's records as the supervisor found them.
struct ServiceRecords {
    /// Their folder; none when they are refused (or gone).
    std::optional<MachineFolder> folder;
    /// Why they are refused; empty when they are accepted or gone.
    std::string refusal;
    SimulatedServiceRecords::Registration registration;
    Approval approval = Approval::undecided;
};

/// A folder reached from the machine's root, with every folder on the way held open, so that whether
/// another user could change any of them can be asked after what lies in it has been read.
struct Route {
    std::vector<MachineFolder> folders;
    /// Whether the last folder is only on the way to what is checked (see whyNotRootsAlone).
    bool lastOnTheWay = true;

    const MachineFolder& end() const { return folders.back(); }
};

class Supervisor {
  public:
    /// `machine`: the machine's root, held open. `guarded` (set when running as root): below the root
    /// no link is followed, and only what nobody but root can have put in place is started or recorded.
    Supervisor(MachineFolder machine, sigset_t signals, bool guarded)
        : machine_(std::move(machine)),
          records_(Paths::simulated(machine_.path())),
          signals_(signals),
          guarded_(guarded) {}

    int run(int signalFd) {
        if (watch_.descriptor() < 0)
            say("cannot watch the service records: %s", std::strerror(errno));
        while (true) {
            const std::optional<double> due = reconcile();
            std::vector<pollfd> waits{{signalFd, POLLIN, 0}, {watch_.descriptor(), POLLIN, 0}};
            for (const auto& [name, job] : jobs_) {
                if (job.pidfd >= 0)
                    waits.push_back({job.pidfd, POLLIN, 0});
            }
            int timeout = millisecondsUntil(due);
            // Without inotify nothing tells of a change in the records: they are read again each second.
            if (watch_.descriptor() < 0)
                timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
            if (::poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) {
                say("cannot wait: %s", std::strerror(errno));
                stopAll();
                return EXIT_FAILURE;
            }
            if (waits[0].revents & POLLIN) {
                signalfd_siginfo info{};
                if (::read(signalFd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD) {
                    stopAll();
                    return EXIT_SUCCESS;
                }
            }
            if (waits[1].revents & POLLIN)
                watch_.drain();
            reapEnded();
        }
    }

  private:
    /// How long poll may sleep until the continuous time `due`: forever without one, and never less
    /// than it takes to get there (rounded up), so that the wake finds the time has come.
    static int millisecondsUntil(std::optional<double> due) {
        if (!due)
            return -1;
        const double left = std::ceil((*due - continuousTimeSeconds()) * 1000);
        return static_cast<int>(std::clamp(left, 0.0, static_cast<double>(INT_MAX)));
    }

    /// Why another user could change the machine's root or lead its path elsewhere: it or a folder above
    /// it is not root's alone, or its path names another folder now than the one held since the start.
    std::optional<std::string> whyMachineNotRootsAlone() const {
        if (auto why = whyNotRootsAlone(machine_.path(), true))
            return why;
        struct stat named {};
        const struct stat held = machine_.status();
        if (::stat(machine_.path().c_str(), &named) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino)
            return machine_.path().string() + " no longer names the machine it named at the start";
        return std::nullopt;
    }

    /// The folder `relative` (not empty) below the machine's root, made where missing. Throws
    /// FileError, for a link on the way too.
    Route reach(const fs::path& relative, bool lastOnTheWay) const {
        Route route{{}, lastOnTheWay};
        for (const fs::path& name : relative)
            route.folders.push_back((route.folders.empty() ? machine_ : route.end()).folder(name, true));
        return route;
    }

    /// Guarded, why another user could change what lies in the folder that `route` reached: the
    /// machine's root or a folder on the way is not root's alone now. Asked after the reading, it holds
    /// for what was read.
    std::optional<std::string> whyRouteNotRootsAlone(const Route& route) const {
        if (!guarded_)
            return std::nullopt;
        if (auto why = whyMachineNotRootsAlone())
            return why;
        for (const MachineFolder& folder : route.folders) {
            const bool onTheWay = route.lastOnTheWay || &folder != &route.end();
            if (auto why = whyNotRootsAlone(folder.status(), folder.path(), onTheWay))
                return why;
        }
        return std::nullopt;
    }

    fs::path belowMachine(const fs::path& path) const { return path.lexically_relative(machine_.path()); }

    /// The records of the service `name` in the daemons' folder that `daemons` reached; guarded, they
    /// are refused when another user could have changed what was read.
    ServiceRecords look(const Route& daemons, const std::string& name) {
        ServiceRecords found;
        try {
            MachineFolder folder = daemons.end().folder(name, false);
            watch_.watch(folder);
            constexpr auto limit = SimulatedServiceRecords::kRecordLimit;
            const auto registration = folder.read("registration.json", limit);
            const auto approval = folder.read("approval", limit);
            std::optional<std::string> why = whyRouteNotRootsAlone(daemons);
            if (guarded_ && !why)
                why = whyNotRootsAlone(folder.status(), folder.path(), true);
            for (const auto* read : {&registration, &approval}) {
                if (guarded_ && !why && *read)
                    why = whyNotRootsAlone((*read)->status, (*read)->path, false);
            }
            if (why) {
                found.refusal = *why;
                return found;
            }
            found.registration =
                SimulatedServiceRecords::registrationFromText(registration ? registration->content : "");
            found.approval = SimulatedServiceRecords::approvalFromText(approval ? approval->content : "");
            found.folder = std::move(folder);
        } catch (const FileError& failure) {
            // A service removed since the folder was listed is simply gone.
            if (!failure.isNotFound())
                found.refusal = described(failure);
        } catch (const std::exception& failure) {
            found.refusal = described(failure);
        }
        return found;
    }

    /// Acts on every service's records; answers when the next daemon is due to start, none when no
    /// daemon waits for its time.
    std::optional<double> reconcile() {
        Route daemons;
        try {
            daemons = reach(belowMachine(records_.folder() / "daemons"), true);
        } catch (const std::exception& failure) {
            refuseAll(described(failure));
            return std::nullopt;
        }
        refusal_.clear();
        // Watched before they are read, so that no change after the reading goes unnoticed.
        watch_.watch(daemons.end());
        std::optional<double> due;
        for (const auto& name : daemons.end().folders()) {
            Job& job = jobs_[name];
            ServiceRecords service = look(daemons, name);
            job.records = std::move(service.folder);
            if (!job.records) {
                if (!service.refusal.empty() && service.refusal != job.refusal)
                    say("%s: refused to act on it: %s", name, service.refusal);
                job.refusal = service.refusal;
                if (job.pid > 0)
                    stop(name, job);
                continue;
            }
            job.refusal.clear();
            const auto& registration = service.registration;
            const bool wanted = registration.registered && service.approval == Approval::approved;
            if (std::pair(registration.generation, service.approval) != job.seen) {
                job.seen = {registration.generation, service.approval};
                if (job.failedStarts > 0) {
                    job.failedStarts = 0;
                    job.startAt = 0;
                }
            }
            if (!wanted && job.pid > 0)
                stop(name, job);
            if (wanted && job.pid == 0 && continuousTimeSeconds() >= job.startAt)
                start(name, job, registration);
            if (wanted && job.pid == 0)
                due = std::min(due.value_or(job.startAt), job.startAt);
            report(name, job, registration.generation);
        }
        return due;
    }

    /// No service can be acted on, for `reason`: the daemons' folder cannot be reached. Guarded, what
    /// runs is ended, since nothing tells any more whether it is still wanted.
    void refuseAll(const std::string& reason) {
        if (reason != refusal_)
            say("refused the services of %s: %s", machine_.path().string(), reason);
        refusal_ = reason;
        if (!guarded_)
            return;
        for (auto& [name, job] : jobs_) {
            job.records.reset();
            if (job.pid > 0)
                stop(name, job);
        }
    }

    /// Tells the service manager which generation was acted on and what runs now, in the records of a
    /// service that were accepted.
    void report(const std::string& name, Job& job, std::int64_t generation) {
        if (!job.records || (job.reportedGeneration == generation && job.reportedPid == job.pid))
            return;
        try {
            job.records->write("process.json",
                               SimulatedServiceRecords::supervisedText({generation, job.pid, job.startTime}));
            job.reportedGeneration = generation;
            job.reportedPid = job.pid;
        } catch (const std::exception& failure) {
            say("cannot record %s: %s", name, failure.what());
        }
    }

    /// The program the bundle's property list names, when it really lies inside the bundle (links
    /// followed, so a link in the bundle cannot lead out of it).
    static std::optional<fs::path> programOf(const SimulatedServiceRecords::Registration& registration) {
        std::error_code error;
        const fs::path bundle = fs::canonical(registration.bundle, error);
        if (error || registration.program.empty() || fs::path(registration.program).is_absolute())
            return std::nullopt;
        const fs::path program = fs::canonical(bundle / registration.program, error);
        if (error)
            return std::nullopt;
        const auto inside = std::mismatch(bundle.begin(), bundle.end(), program.begin(), program.end());
        if (inside.first != bundle.end() || program == bundle || !fs::is_regular_file(program, error))
            return std::nullopt;
        return program;
    }

    /// Why the job may not start, none when it may. Its log folder is reached (made where missing) here,
    /// into `logs`.
    std::optional<std::string> refusal(const SimulatedServiceRecords::Registration& registration,
                                       const std::optional<fs::path>& program, const std::string& label,
                                       std::optional<MachineFolder>& logs) const {
        if (!program)
            return "\"" + registration.bundle + "/" + registration.program +
                   "\" is not a program inside its bundle";
        // The label names the log file: it must not lead out of the log folder.
        if (!isSingleFileName(label))
            return "its label \"" + label + "\" is not a single file name";
        try {
            const Route route = reach(belowMachine(records_.daemonLog(label).parent_path()), false);
            if (auto why = whyRouteNotRootsAlone(route))
                return why;
            logs = route.end().folder({}, false);
        } catch (const std::exception& failure) {
            return described(failure);
        }
        if (guarded_)
            return whyNotRootsAlone(*program, false);
        return std::nullopt;
    }

    /// A start that did not happen is tried again after a pause that grows with each failure.
    static void failed(Job& job) {
        const double pause = std::min(kRestartPause * std::pow(2.0, job.failedStarts), kLongestRetryPause);
        job.failedStarts = std::min(job.failedStarts + 1, 16);
        job.startAt = continuousTimeSeconds() + pause;
    }

    void start(const std::string& name, Job& job, const SimulatedServiceRecords::Registration& registration) {
        const auto program = programOf(registration);
        const std::string label = registration.label.empty() ? name : registration.label;
        std::optional<MachineFolder> logs;
        if (auto why = refusal(registration, program, label, logs)) {
            say("%s: refused to start: %s", name, *why);
            failed(job);
            return;
        }
        const fs::path& root = machine_.path();
        // Only the machine's environment: the daemon learns nothing of the person's or the test's.
        std::vector<std::string> environment{"ZAVRINO_PLATFORM_ROOT=" + root.string(),
                                             "HOME=" + (root / "var/root").string(),
                                             "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
        std::vector<std::string> arguments{program->string()};
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        FileDescriptor log;
        try {
            log = logs->open(label + ".log", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
        } catch (const std::exception& failure) {
            say("%s: cannot prepare its log: %s", name, described(failure));
            failed(job);
            return;
        }
        const int output = log.get();
        int gate[2] = {-1, -1};
        if (::pipe2(gate, O_CLOEXEC) != 0) {
            say("%s: cannot start: %s", name, std::strerror(errno));
            failed(job);
            return;
        }
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            // Only async-signal-safe calls from here to exec.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::sigprocmask(SIG_UNBLOCK, &signals_, nullptr);
            ::close(gate[1]);
            char byte = 0;
            // Waits until the supervisor has recorded this process as its daemon.
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            const int input = ::open("/dev/null", O_RDONLY);
            if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
                ::dup2(output, STDERR_FILENO) < 0)
                ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        log = FileDescriptor();
        ::close(gate[0]);
        if (child < 0) {
            say("%s: cannot start: %s", name, std::strerror(errno));
            ::close(gate[1]);
            failed(job);
            return;
        }
        job.failedStarts = 0;
        ::setpgid(child, child);
        job.pid = child;
        job.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        job.startTime = zavrino::platform::processStartTime(child).value_or(0);
        // The record names the daemon before it runs, so its first health check already knows itself.
        report(name, job, registration.generation);
        ::close(gate[1]);
        say("%s: started %s", name, std::to_string(child) + " (" + program->string() + ")");
    }

    /// Waits for the daemon, which has ended or been killed, and reaps it.
    static void reap(Job& job) {
        int status = 0;
        while (::waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (job.pidfd >= 0)
            ::close(job.pidfd);
        job.pidfd = -1;
        job.pid = 0;
        job.startTime = 0;
    }

    void stop(const std::string& name, Job& job) {
        const pid_t pid = job.pid;
        // The whole group: a pmset the daemon is running ends with it.
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
        pollfd ended{job.pidfd, POLLIN, 0};
        const double deadline = continuousTimeSeconds() + kExitGrace;
        while (job.pidfd >= 0 && continuousTimeSeconds() < deadline) {
            const int left = static_cast<int>((deadline - continuousTimeSeconds()) * 1000) + 1;
            if (::poll(&ended, 1, left) > 0)
                break;
        }
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(job);
        job.startAt = 0;
        say("%s: ended %s", name, std::to_string(pid));
    }

    void reapEnded() {
        for (auto& [name, job] : jobs_) {
            if (job.pid <= 0)
                continue;
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(job.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid != job.pid)
                continue;
            const pid_t pid = job.pid;
            // Whatever it left in its group goes too, while the unreaped daemon still holds the group's
            // number (once reaped, the number may belong to someone else).
            ::kill(-pid, SIGKILL);
            reap(job);
            job.startAt = continuousTimeSeconds() + kRestartPause;
            say("%s: %s ended; starting it again shortly", name, std::to_string(pid));
        }
    }

    void stopAll() {
        for (auto& [name, job] : jobs_) {
            if (job.pid > 0) {
                stop(name, job);
                report(name, job, job.reportedGeneration);
            }
        }
    }

    MachineFolder machine_;
    SimulatedServiceRecords records_;
    sigset_t signals_;
    bool guarded_;
    RecordsWatch watch_;
    std::map<std::string, Job> jobs_;
    /// Why no service could be acted on, as last logged; empty while they can.
    std::string refusal_;
};

/// The supervisor's lock file `name` in the records' folder, opened to be written. Guarded, one that is
/// there already is used only when it is one that a supervisor of this user made before: a regular file
/// of this user with no other name. Anything else (a file that another user linked or moved there) is
/// refused, never truncated. Throws FileError.
FileDescriptor openLock(const MachineFolder& services, const std::string& name, bool guarded) {
    if (!guarded)
        return services.open(name, O_RDWR | O_CREAT | O_NOFOLLOW);
    try {
        return services.open(name, O_RDWR | O_CREAT | O_EXCL);
    } catch (const FileError& failure) {
        if (failure.code() != EEXIST)
            throw;
    }
    FileDescriptor lock = services.open(name, O_RDWR | O_NONBLOCK);
    struct stat status {};
    if (::fstat(lock.get(), &status) != 0)
        throw FileError("stat", services.path() / name, errno);
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_uid != ::geteuid())
        throw FileError("lock", services.path() / name, EPERM,
                        "not a lock that a supervisor of this user made");
    return lock;
}

/// The pid that the supervisor holding `lock` noted in it, 0 when none is readable.
pid_t notedPid(int lock) {
    char text[32] = {};
    const ssize_t n = ::pread(lock, text, sizeof text - 1, 0);
    pid_t pid = 0;
    if (n > 0)
        std::from_chars(text, text + n, pid);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> root;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "-h" || word == "--help") {
            std::fputs(kHelp, stdout);
            return EXIT_SUCCESS;
        }
        if (word == "--root" && i + 1 < argc && *argv[i + 1] != '\0') {
            root = fs::path(argv[++i]);
        } else {
            std::fprintf(stderr, "zavrino-launchd: unexpected \"%s\"\n%s", argv[i], kHelp);
            return 2;
        }
    }
    if (!root) {
        const char* variable = std::getenv("ZAVRINO_PLATFORM_ROOT");
        if (variable == nullptr || *variable == '\0') {
            std::fprintf(stderr,
                         "zavrino-launchd: no machine: set ZAVRINO_PLATFORM_ROOT or pass --root DIR\n");
            return 2;
        }
        root = fs::path(variable);
    }
    const pid_t starter = ::getppid();
    // Ends with whatever started it; a starter already gone means nobody wants it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != starter)
        return EXIT_SUCCESS;

    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&signals, signal);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    if (signalFd < 0) {
        std::fprintf(stderr, "zavrino-launchd: cannot set up on %s: %s\n", root->c_str(),
                     std::strerror(errno));
        return EXIT_FAILURE;
    }
    const bool guarded = ::geteuid() == 0;
    const fs::path given = fs::absolute(*root).lexically_normal();
    std::optional<MachineFolder> machine;
    FileDescriptor lock;
    fs::path lockPath;
    try {
        // Run as root, nothing is made before the machine is resolved: a link on the way could lead
        // anywhere.
        if (!guarded)
            zavrino::platform::createDirectories(given, 0755);
        // The machine is the folder its path leads to now; whatever later happens to a link on the way
        // changes nothing for this supervisor or its daemons.
        machine.emplace(fs::canonical(given), guarded);
        const SimulatedServiceRecords records(Paths::simulated(machine->path()));
        const MachineFolder services =
            machine->folder(records.folder().lexically_relative(machine->path()), true);
        const std::string lockName = records.supervisorLock().filename().string();
        lockPath = services.path() / lockName;
        lock = openLock(services, lockName, guarded);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zavrino-launchd: cannot set up on %s: %s\n", root->c_str(),
                     described(failure).c_str());
        return EXIT_FAILURE;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(lock.get(), F_OFD_SETLK, &whole) != 0) {
        std::fprintf(stderr, "zavrino-launchd: another one runs this machine already (pid %d)\n",
                     static_cast<int>(notedPid(lock.get())));
        return EXIT_SUCCESS;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock.get(), 0) != 0 || ::pwrite(lock.get(), pid.data(), pid.size(), 0) < 0)
        std::fprintf(stderr, "zavrino-launchd: cannot note its pid in %s\n", lockPath.c_str());

    const std::string reached = machine->path() == given ? "" : " (where " + given.string() + " leads)";
    std::fprintf(stderr, "zavrino-launchd: running the services of %s%s\n", machine->path().c_str(),
                 reached.c_str());
    return Supervisor(std::move(*machine), signals, guarded).run(signalFd);
}
