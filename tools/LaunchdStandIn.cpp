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
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ContinuousTimeSeconds.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Paths.hpp"
#include "platform/KernelInfo.hpp"
#include "platform/simulated/SimulatedServiceRecords.hpp"

namespace {

namespace fs = std::filesystem;
using zavrino::continuousTimeSeconds;
using zavrino::platform::Paths;
using zavrino::platform::SimulatedServiceRecords;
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
/// How long a daemon may take to end after the graceful signal before it is killed.
constexpr double kExitGrace = 5.0;
/// How often the records are read again when nothing else wakes the supervisor.
constexpr int kPollMilliseconds = 20;

void say(const char* format, const std::string& a = {}, const std::string& b = {}) {
    std::fprintf(stderr, "zavrino-launchd: ");
    std::fprintf(stderr, format, a.c_str(), b.c_str());
    std::fprintf(stderr, "\n");
}

/// One daemon service and the process it runs.
struct Job {
    pid_t pid = 0;
    int pidfd = -1;
    std::uint64_t startTime = 0;
    /// Not before this continuous time is the daemon started (again).
    double startAt = 0;
    std::int64_t reportedGeneration = -1;
    pid_t reportedPid = -1;
};

class Supervisor {
  public:
    Supervisor(Paths paths, sigset_t signals) : records_(std::move(paths)), signals_(signals) {}

    int run(int signalFd) {
        while (true) {
            reconcile();
            std::vector<pollfd> waits{{signalFd, POLLIN, 0}};
            for (const auto& [name, job] : jobs_) {
                if (job.pidfd >= 0)
                    waits.push_back({job.pidfd, POLLIN, 0});
            }
            if (::poll(waits.data(), waits.size(), kPollMilliseconds) < 0 && errno != EINTR) {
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
            reapEnded();
        }
    }

  private:
    void reconcile() {
        for (const auto& name : records_.names(Kind::daemon)) {
            Job& job = jobs_[name];
            const auto registration = records_.registration(Kind::daemon, name);
            const bool wanted =
                registration.registered && records_.approval(Kind::daemon, name) == Approval::approved;
            if (!wanted && job.pid > 0)
                stop(name, job);
            if (wanted && job.pid == 0 && continuousTimeSeconds() >= job.startAt)
                start(name, job, registration);
            report(name, job, registration.generation);
        }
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

    void start(const std::string& name, Job& job, const SimulatedServiceRecords::Registration& registration) {
        job.startAt =
            continuousTimeSeconds() + kRestartPause;  // a failed start is tried again after the pause
        const auto program = programOf(registration);
        if (!program) {
            say("%s: refused to start \"%s\": not a program inside its bundle", name,
                registration.bundle + "/" + registration.program);
            return;
        }
        const std::string label = registration.label.empty() ? name : registration.label;
        const fs::path log = records_.daemonLog(label);
        try {
            zavrino::platform::createDirectories(log.parent_path(), 0755);
        } catch (const std::exception&) {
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

        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int gate[2] = {-1, -1};
        if (output < 0 || ::pipe2(gate, O_CLOEXEC) != 0) {
            say("%s: cannot prepare its log %s", name, log.string());
            if (output >= 0)
                ::close(output);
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
            return;
        }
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
        lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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
    return Supervisor(paths, signals).run(signalFd);
}
