/*
 * Prepares, starts, limits and reaps one daemon process at a time. `runAsService`,
 * `limitDescriptors` and `addSystemCallFilter` only store settings, so they count from the next
 * `start`, which turns them into plain data before fork and applies them in the child before exec.
 * `pid_` is the state the rest hangs on: it is above 0 from a successful fork until `reap`, and
 * the methods that signal or wait do nothing without it. Every ending goes through `reap`, which
 * records the termination and lets go of the task limit.
 */
#include "HelperDaemonProcess.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ChildProgram.hpp"
#include "SystemCallFilter.hpp"

namespace zavrino::testing {

namespace {

/// The environment of the daemon's unit on this Linux system: the service manager's own, without the
/// test's, and what the sanitizers of this build need.
std::vector<std::string> serviceEnvironment() {
    std::vector<std::string> environment{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"};
    // A variable that is not set is left out; one set to an empty value is passed on empty.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

/// The error number named `name` ("EPERM").
int errorNumberNamed(const std::string& name) {
    // The C library only maps numbers to names, so each number is tried in turn. Linux keeps its
    // error numbers below 4096, and numbers without a name give null.
    for (int error = 1; error < 4096; ++error) {
        const char* known = ::strerrorname_np(error);
        if (known != nullptr && name == known)
            return error;
    }
    throw std::runtime_error("an unknown error number: " + name);
}

// `reap` waits for an end only, not for stops, so a status that is no exit is a signal: SIGKILL
// gives "signaled(9)".
std::string describe(int status) {
    if (WIFEXITED(status))
        return "exited(" + std::to_string(WEXITSTATUS(status)) + ")";
    return "signaled(" + std::to_string(WTERMSIG(status)) + ")";
}

}  // namespace

HelperDaemonProcess::HelperDaemonProcess(std::filesystem::path executable,
                                         std::optional<std::filesystem::path> platformRoot,
                                         std::filesystem::path logFile)
    : executable_(std::move(executable)),
      platformRoot_(std::move(platformRoot)),
      logFile_(std::move(logFile)) {}

HelperDaemonProcess::~HelperDaemonProcess() {
    end(SIGKILL);
}

void HelperDaemonProcess::runAsService(const std::filesystem::path& unitFile) {
    // The names the kernel gives its capabilities, in its order.
    static const std::vector<std::string> kCapabilities = {"CAP_CHOWN",
                                                           "CAP_DAC_OVERRIDE",
                                                           "CAP_DAC_READ_SEARCH",
                                                           "CAP_FOWNER",
                                                           "CAP_FSETID",
                                                           "CAP_KILL",
                                                           "CAP_SETGID",
                                                           "CAP_SETUID",
                                                           "CAP_SETPCAP",
                                                           "CAP_LINUX_IMMUTABLE",
                                                           "CAP_NET_BIND_SERVICE",
                                                           "CAP_NET_BROADCAST",
                                                           "CAP_NET_ADMIN",
                                                           "CAP_NET_RAW",
                                                           "CAP_IPC_LOCK",
                                                           "CAP_IPC_OWNER",
                                                           "CAP_SYS_MODULE",
                                                           "CAP_SYS_RAWIO",
                                                           "CAP_SYS_CHROOT",
                                                           "CAP_SYS_PTRACE",
                                                           "CAP_SYS_PACCT",
                                                           "CAP_SYS_ADMIN",
                                                           "CAP_SYS_BOOT",
                                                           "CAP_SYS_NICE",
                                                           "CAP_SYS_RESOURCE",
                                                           "CAP_SYS_TIME",
                                                           "CAP_SYS_TTY_CONFIG",
                                                           "CAP_MKNOD",
                                                           "CAP_LEASE",
                                                           "CAP_AUDIT_WRITE",
                                                           "CAP_AUDIT_CONTROL",
                                                           "CAP_SETFCAP",
                                                           "CAP_MAC_OVERRIDE",
                                                           "CAP_MAC_ADMIN",
                                                           "CAP_SYSLOG",
                                                           "CAP_WAKE_ALARM",
                                                           "CAP_BLOCK_SUSPEND",
                                                           "CAP_AUDIT_READ",
                                                           "CAP_PERFMON",
                                                           "CAP_BPF",
                                                           "CAP_CHECKPOINT_RESTORE"};
    std::ifstream unit(unitFile);
    if (!unit)
        throw std::runtime_error("cannot read " + unitFile.string());
    std::optional<std::set<int>> kept;
    std::vector<std::string> systemCallFilter;
    std::optional<int> systemCallError;
    for (std::string line; std::getline(unit, line);) {
        // Answers the text after "key=" when the line begins with exactly that, so
        // "LimitNOFILE=1024:4096" gives "1024:4096". Indented and commented-out lines match no
        // key.
        const auto value = [&line](const std::string& key) -> std::optional<std::string> {
            if (line.rfind(key + "=", 0) != 0)
                return std::nullopt;
            return line.substr(key.size() + 1);
        };
        // An empty value still creates the set, so nothing is kept and every capability is
        // dropped. Without such a line `kept` stays unset and none is dropped.
        if (const auto names = value("CapabilityBoundingSet")) {
            kept.emplace();
            std::istringstream words(*names);
            for (std::string name; words >> name;) {
                const auto found = std::find(kCapabilities.begin(), kCapabilities.end(), name);
                if (found == kCapabilities.end())
                    throw std::runtime_error("an unknown capability in " + unitFile.string() + ": " + name);
                // The position in the list is the kernel's number for the capability (CAP_KILL is
                // at index 5 and is number 5), so an entry inserted or reordered would shift all
                // that follow.
                kept->insert(static_cast<int>(found - kCapabilities.begin()));
            }
        } else if (const auto limit = value("LimitNOFILE")) {
            // One number sets both limits, "soft:hard" sets them apart. With "1024:4096" and a
            // hard limit of 2048 on this process, the daemon gets 1024 soft and 2048 hard.
            const auto colon = limit->find(':');
            const rlim_t soft = std::stoul(limit->substr(0, colon));
            const rlim_t hard = colon == std::string::npos ? soft : std::stoul(limit->substr(colon + 1));
            // As the service manager sets it: as close as this process may go.
            rlimit own{};
            const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &own) == 0 ? own.rlim_max : hard;
            descriptorLimit_ = rlimit{std::min({soft, hard, most}), std::min(hard, most)};
        } else if (const auto filter = value("SystemCallFilter")) {
            // Kept as written and in file order; the values are interpreted only when `start`
            // builds the filter.
            systemCallFilter.push_back(*filter);
        } else if (const auto error = value("SystemCallErrorNumber")) {
            // An empty value takes back an earlier error number, so refused calls kill again.
            systemCallError = error->empty() ? std::nullopt : std::optional(errorNumberNamed(*error));
        } else if (const auto architectures = value("SystemCallArchitectures")) {
            // The filter is made for this architecture alone.
            if (*architectures != "native")
                throw std::runtime_error("system-call architectures other than native in " +
                                         unitFile.string());
        }
    }
    // Stored only after the whole file has been read, so a line that throws leaves the earlier
    // filter and capabilities in place.
    unitSystemCallFilter_ = std::move(systemCallFilter);
    systemCallError_ = systemCallError;
    droppedCapabilities_.clear();
    if (!kept)
        return;
    // Every capability this kernel knows that the unit does not keep, also those newer than the list.
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
        if (!kept->contains(capability))
            droppedCapabilities_.push_back(capability);
    }
}

std::vector<sock_filter> HelperDaemonProcess::systemCallFilter() const {
    // No values at all means no filter is installed, which is different from a filter that refuses
    // nothing.
    if (unitSystemCallFilter_.empty() && addedSystemCallFilter_.empty())
        return {};
    // Listed once: the installed service manager does not change while the tests run.
    static const SystemCallGroups groups = installedSystemCallGroups();
    SystemCallFilter filter(groups);
    // The unit's values go in before the added ones, so that a test's "~name" takes a call away
    // from what the unit has already allowed.
    for (const std::string& line : unitSystemCallFilter_)
        filter.add(line);
#ifdef ZAVRINO_SANITIZED_BUILD
    // LeakSanitizer stops the threads for its check at exit with ptrace(); it calls nothing else refused.
    if (!filter.empty())
        filter.add("ptrace");
#endif
    for (const std::string& line : addedSystemCallFilter_)
        filter.add(line);
    filter.refuseWith(systemCallError_);
    std::vector<sock_filter> program = filter.program();
    // BPF_MAXINSNS is 4096, so this check also guarantees that the length survives the cast to
    // unsigned short in `start`.
    if (program.size() > BPF_MAXINSNS)
        throw std::runtime_error("the system-call filter is too long for the kernel");
    return program;
}

void HelperDaemonProcess::start() {
    if (pid_ > 0)
        throw std::runtime_error("the daemon is running already");
    // Everything the child needs is made before fork: between fork and exec only async-signal-safe calls.
    std::vector<std::string> arguments{executable_.string()};
    std::vector<std::string> environment =
        platformRoot_ ? environmentWith({"ZAVRINO_PLATFORM_ROOT=" + platformRoot_->string(),
                                         "HOME=" + (*platformRoot_ / "home").string()})
                      : serviceEnvironment();
    // The unit's UMask on this system.
    const std::optional<mode_t> mask = platformRoot_ ? std::nullopt : std::optional<mode_t>(0077);
    const std::vector<char*> argv = pointers(arguments);
    const std::vector<char*> envp = pointers(environment);
    std::vector<sock_filter> filter = systemCallFilter();
    // Points into `filter`, which therefore must not change or go away before the child has
    // installed it.
    const sock_fprog filterProgram{static_cast<unsigned short>(filter.size()), filter.data()};
    // Appending keeps the output of earlier runs, which `log` relies on. Close-on-exec drops this
    // descriptor in the daemon, while the copies made with dup2 as its standard output and error
    // stay open.
    const int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        throw std::runtime_error("cannot open the daemon's log " + logFile_.string() + ": " +
                                 std::strerror(errno));
    // Taken before fork, for the child to compare with. The kernel sends the parent-death signal
    // when the thread that forked ends, so the starting thread has to outlive the daemon.
    const pid_t parent = ::getpid();
    const std::optional<rlimit> descriptors = descriptorLimit_;
    const std::vector<int> dropped = droppedCapabilities_;
    // The path is turned into a string here because that allocates, which the child may not do.
    // Empty means no limit.
    const std::string limitedBy = limit_ ? limit_->processesFile().string() : std::string();

    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call. If it died before
        // that, the child already has another parent and has to end by itself.
        if (::getppid() != parent)
            ::_exit(127);
        // The child joins the limit before exec, so the daemon's first thread and all it starts
        // are counted. Writing "0" to a control group's process list moves the writer itself.
        if (!limitedBy.empty()) {
            const int group = ::open(limitedBy.c_str(), O_WRONLY | O_CLOEXEC);
            if (group < 0 || ::write(group, "0", 1) != 1)
                ::_exit(127);
            ::close(group);
        }
        const int input = ::open("/dev/null", O_RDONLY);
        if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(log, STDOUT_FILENO) < 0 ||
            ::dup2(log, STDERR_FILENO) < 0)
            ::_exit(127);
        // The kernel refuses a soft limit above the hard one; the daemon then never runs and ends
        // as "exited(127)".
        if (descriptors && ::setrlimit(RLIMIT_NOFILE, &*descriptors) != 0)
            ::_exit(127);
        // Dropping needs CAP_SETPCAP, so a test process without that privilege sees "exited(127)"
        // as soon as the list is not empty. The smaller bounding set takes effect at the exec
        // below, where it caps what the daemon can gain.
        for (const int capability : dropped) {
            if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
                ::_exit(127);
        }
        if (mask)
            ::umask(*mask);
        // Last, so that the filter judges the daemon's calls, not these. No new privileges first, as the
        // unit's NoNewPrivileges=yes has it: without CAP_SYS_ADMIN the kernel takes no filter otherwise.
        if (!filter.empty() && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filterProgram) != 0))
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Saved first, because close may overwrite errno.
    const int forkError = errno;
    ::close(log);
    if (child < 0)
        throw std::runtime_error(std::string("cannot start the daemon: ") + std::strerror(forkError));
    // Set from both sides, so the group exists whichever runs first.
    ::setpgid(child, child);
    // Set once fork has succeeded, even if the child then fails before or at exec. `start` does
    // not throw for that; it shows later as "exited(127)" in `termination`.
    pid_ = child;
    termination_.clear();
}

void HelperDaemonProcess::end(int signal) {
    if (pid_ <= 0)
        return;
    // The daemon's pid stays taken until it is reaped, so its group is still its own here.
    ::kill(-pid_, signal);
    ::kill(pid_, signal);
    reap();
}

// Processes the daemon started live on. `pid_` is 0 afterwards, so a later `end` or the destructor
// does not reach them either.
void HelperDaemonProcess::endAlone(int signal) {
    if (pid_ <= 0)
        return;
    ::kill(pid_, signal);
    reap();
}

// Blocks without a time limit until the daemon has ended, so the signal sent before has to be one
// that ends it. A wait interrupted by a signal is repeated. The task limit goes too, so the next
// run has none unless `limitTasks` is called again.
void HelperDaemonProcess::reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    termination_ = describe(status);
    pid_ = 0;
    limit_.reset();
}

// Works on a running daemon only; a limit for the next start goes through the overload that takes
// a ProcessLimit.
bool HelperDaemonProcess::limitTasks(int maximumTasks) {
    if (pid_ <= 0)
        return false;
    return limitTasks(ProcessLimit::create(maximumTasks));
}

bool HelperDaemonProcess::limitTasks(std::shared_ptr<ProcessLimit> limit) {
    // Replaces any limit held so far. With no daemon running it is just kept, and `start` has the
    // child join it; a null limit falls through to the failure at the end.
    limit_ = std::move(limit);
    if (limit_ && pid_ <= 0)
        return true;
    // The daemon is moved first, so that what it starts from then on is inside the limit already;
    // only its earlier children need moving after it.
    if (limit_ && limit_->add(pid_)) {
        // The processes it started (its spawner) come along, as in the service manager's group.
        std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                               "/children");
        for (pid_t child = 0; children >> child;) {
            if (!limit_->add(child))
                break;
        }
        return true;
    }
    // A limit that could not be applied is not kept, so `limitRefusals` answers 0 and the next
    // start ignores it.
    limit_.reset();
    return false;
}

bool HelperDaemonProcess::running() {
    if (pid_ <= 0)
        return false;
    siginfo_t info{};
    // WNOHANG returns success with nothing to report while the daemon runs, and `info` then still
    // has process id 0. WNOWAIT leaves an ended daemon unreaped, so that `end` can still signal
    // its group and collect the real status; the late SIGKILL does not change how it ended.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_)
        return true;
    // Not yet reaped, so the group is still the daemon's: a pmset it left behind ends with it.
    end(SIGKILL);
    return false;
}

// Reads the file afresh at each call; the text is empty when the file cannot be opened, as before
// the first start.
std::string HelperDaemonProcess::log() const {
    std::ifstream file(logFile_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace zavrino::testing
