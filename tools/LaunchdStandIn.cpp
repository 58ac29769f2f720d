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
using zavrino::platform::Paths;
using zavrino::platform::SimulatedServiceRecords;
using zavrino::platform::whyNotRootsAlone;
using Kind = SimulatedServiceRecords::Kind;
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

    /// Watches the entries of `folder` from now on (again, after it was removed and made anew).
    void watch(const fs::path& folder) {
        constexpr std::uint32_t events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR;
        if (fd_.get() >= 0 && ::inotify_add_watch(fd_.get(), folder.c_str(), events) < 0 && errno != ENOENT)
            say("cannot watch %s: %s", folder.string(), std::strerror(errno));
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
    zavrino::platform::FileDescriptor fd_;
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
};

class Supervisor {
  public:
    /// `trustRootAlone`: start only what nobody but root can have put in place (set when running as
    /// root).
    Supervisor(Paths paths, sigset_t signals, bool trustRootAlone)
        : records_(std::move(paths)), signals_(signals), trustRootAlone_(trustRootAlone) {}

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

    /// Acts on every service's records; answers when the next daemon is due to start, none when no
    /// daemon waits for its time.
    std::optional<double> reconcile() {
        // Watched before they are read, so that no change after the reading goes unnoticed.
        const fs::path daemons = records_.folder() / "daemons";
        try {
            zavrino::platform::createDirectories(daemons, 0755);
        } catch (const std::exception& failure) {
            say("cannot make %s: %s", daemons.string(), failure.what());
        }
        watch_.watch(daemons);
        std::optional<double> due;
        for (const auto& name : records_.names(Kind::daemon)) {
            watch_.watch(records_.serviceFolder(Kind::daemon, name));
            Job& job = jobs_[name];
            const auto registration = records_.registration(Kind::daemon, name);
            const Approval approval = records_.approval(Kind::daemon, name);
            const bool wanted = registration.registered && approval == Approval::approved;
            if (std::pair(registration.generation, approval) != job.seen) {
                job.seen = {registration.generation, approval};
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

    /// Tells the service manager which generation was acted on and what runs now.
    void report(const std::string& name, Job& job, std::int64_t generation) {
        if (job.reportedGeneration == generation && job.reportedPid == job.pid)
            return;
        try {
            records_.setSupervised(name, {generation, job.pid, job.startTime});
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

    /// Why the job may not start, none when it may. Its log folder is made here.
    std::optional<std::string> refusal(const std::string& name,
                                       const SimulatedServiceRecords::Registration& registration,
                                       const std::optional<fs::path>& program, const std::string& label,
                                       const fs::path& log) const {
        if (!program)
            return "\"" + registration.bundle + "/" + registration.program +
                   "\" is not a program inside its bundle";
        // The label names the log file: it must not lead out of the log folder.
        if (!isSingleFileName(label))
            return "its label \"" + label + "\" is not a single file name";
        try {
            zavrino::platform::createDirectories(log.parent_path(), 0755);
        } catch (const std::exception&) {
        }
        if (!trustRootAlone_)
            return std::nullopt;
        const fs::path folder = records_.serviceFolder(Kind::daemon, name);
        for (const fs::path& path :
             {folder / "registration.json", folder / "approval", *program, log.parent_path()}) {
            if (auto why = whyNotRootsAlone(path))
                return *why;
        }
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
        const fs::path log = records_.daemonLog(label);
        if (auto why = refusal(name, registration, program, label, log)) {
            say("%s: refused to start: %s", name, *why);
            failed(job);
            return;
        }
        const fs::path root = *records_.paths().root();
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

        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        int gate[2] = {-1, -1};
        if (output < 0 || ::pipe2(gate, O_CLOEXEC) != 0) {
            say("%s: cannot prepare its log %s", name, log.string());
            if (output >= 0)
                ::close(output);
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
        ::close(output);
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
        report(name, job, records_.registration(Kind::daemon, name).generation);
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
                try {
                    records_.setSupervised(name, {job.reportedGeneration, 0, 0});
                } catch (const std::exception&) {
                }
            }
        }
    }

    SimulatedServiceRecords records_;
    sigset_t signals_;
    bool trustRootAlone_;
    RecordsWatch watch_;
    std::map<std::string, Job> jobs_;
};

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

    const Paths paths = Paths::simulated(fs::absolute(*root).lexically_normal());
    const SimulatedServiceRecords records(paths);
    const fs::path lockPath = records.supervisorLock();
    int lock = -1;
    try {
        zavrino::platform::createDirectories(lockPath.parent_path(), 0755);
        lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    } catch (const std::exception&) {
    }
    if (signalFd < 0 || lock < 0) {
        std::fprintf(stderr, "zavrino-launchd: cannot set up on %s\n", root->c_str());
        return EXIT_FAILURE;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(lock, F_OFD_SETLK, &whole) != 0) {
        const auto other = records.supervisor();
        std::fprintf(stderr, "zavrino-launchd: another one runs this machine already (pid %d)\n",
                     other ? static_cast<int>(*other) : 0);
        return EXIT_SUCCESS;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock, 0) != 0 || ::pwrite(lock, pid.data(), pid.size(), 0) < 0)
        std::fprintf(stderr, "zavrino-launchd: cannot note its pid in %s\n", lockPath.c_str());

    std::fprintf(stderr, "zavrino-launchd: running the services of %s\n", root->c_str());
    return Supervisor(paths, signals, ::geteuid() == 0).run(signalFd);
}
