/*
 * Reads the sleep setting from the registry, changes it by running pmset, and keeps a marker file
 * on disk. A write goes from `setSleepDisabled` through `runPowerCommand`, which judges and logs
 * the result, to `runCommand`, which picks the process that starts pmset. The marker methods share
 * `validateStatePath` and never touch the setting, so ordering the marker and the write is up to
 * the caller. Diagnostics of reads and commands share one rate limit.
 */
#include "helper/SystemPower.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include "common/ReadSleepDisabledProperty.hpp"
#include "common/SleepSettingReadError.hpp"
#include "helper/ErrorDescription.hpp"
#include "helper/PowerCommandError.hpp"
#include "helper/StateFileError.hpp"
#include "helper/runtime/ChildProcessError.hpp"
#include "helper/runtime/CommandError.hpp"
#include "helper/runtime/CommandRunner.hpp"
#include "helper/runtime/CommandSweep.hpp"

namespace zavrino {
namespace {

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Keeps an unknown value apart from false in the log: empty gives "nil", a held false gives
// "Optional(false)".
const char* optionalText(std::optional<bool> value) {
    if (!value)
        return "nil";
    return *value ? "Optional(true)" : "Optional(false)";
}

// For log lines only: {"-a", "disablesleep", "1"} becomes "-a disablesleep 1". The command itself
// gets the arguments as separate strings.
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        if (!text.empty())
            text += ' ';
        text += argument;
    }
    return text;
}

// Call it straight after the failing system call, before anything else can change errno.
[[noreturn]] void throwErrno() {
    throw StateFileError(errno);
}

/// Closes a descriptor on every way out.
class OpenFile {
  public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

SystemPower::SystemPower(platform::Paths paths) : SystemPower(std::move(paths), Options{}) {}

// Starting `lastDiagnostic_` at negative infinity lets the first diagnostic through at any uptime.
// The logger and the directory are built from `options_` and `paths_`, which are therefore
// declared before them.
SystemPower::SystemPower(platform::Paths paths, Options options)
    : paths_(std::move(paths)),
      options_(std::move(options)),
      lastDiagnostic_(-std::numeric_limits<double>::infinity()),
      logger_("com.quillmarsh.zavrino.lid-helper", "SystemPower", options_.logSink),
      directory_(paths_.root() ? paths_.machine(kStateDirectory)
                               : std::filesystem::path(kLinuxStateDirectory)) {
    // Calling an empty function would throw, so the system clock fills the gap.
    if (!options_.uptime)
        options_.uptime = systemUptime;
}

double SystemPower::systemUptime() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 12 s and 500000000 ns give 12.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void SystemPower::logDiagnostic(const std::string& text) {
    const double uptime = options_.uptime();
    // After an entry at uptime 100, texts are dropped until 160, when the next one is written. A
    // dropped text does not move the window.
    if (uptime - lastDiagnostic_ < kDiagnosticInterval)
        return;
    lastDiagnostic_ = uptime;
    logger_.error("Power command diagnostic: %s", text);
}

bool SystemPower::readSleepDisabled() {
    try {
        return readSleepDisabledProperty(paths_);
    } catch (const SleepSettingReadError& error) {
        logDiagnostic("IOKit SleepDisabled read failed: " + std::string(error.caseName()));
        throw;
    }
}

void SystemPower::setSleepDisabled(bool sleepDisabled) {
    std::optional<bool> before;
    try {
        before = readSleepDisabled();
    } catch (const std::exception&) {
        // Only the log line wants the value before; the write goes ahead without it.
    }
    logger_.notice("Setting write begin target=%s before=%s", boolText(sleepDisabled), optionalText(before));
    try {
        runPowerCommand({"-a", "disablesleep", sleepDisabled ? "1" : "0"});
    } catch (const std::exception& error) {
        // Logged directly and not through `logDiagnostic`, so a failed write leaves a line even
        // when the failed read above has just used up the rate limit.
        logger_.error("Setting write failed target=%s error=%s", boolText(sleepDisabled),
                      fullDescription(error));
        throw;
    }
    logger_.notice("Setting write returned target=%s; registry verification pending",
                   boolText(sleepDisabled));
}

std::string SystemPower::runPowerCommand(const std::vector<std::string>& arguments) {
    const std::string command = joined(arguments);
    CommandResult result;
    // A `CommandError` reaches the caller as a time-out; other exceptions are logged and passed on
    // unchanged.
    try {
        result = runCommand(arguments);
    } catch (const CommandError&) {
        logDiagnostic("pmset " + command + " timed out; child terminated and reaped");
        throw PowerCommandError(PowerCommandError::Code::commandTimedOut);
    } catch (const std::exception& error) {
        logDiagnostic("pmset " + command + " failed: " + fullDescription(error));
        throw;
    }
    // Comes before the status is judged, so a write that ran and failed also leaves its process
    // ids in the log.
    if (!arguments.empty() && arguments.front() == "-a")
        logger_.notice("pmset write pid=%d parent=%d arguments=%s", result.processID, result.parentProcessID,
                       command);
    if (result.succeeded) {
        if (!result.standardError.empty() && !paths_.root()) {
            // This system's pmset says there which masks it left as somebody else's: a line each time.
            std::string_view said = result.standardError;
            // `said` is a view into `result.standardError`, so trimming the trailing newlines
            // copies nothing and leaves the result as it was.
            while (!said.empty() && said.back() == '\n')
                said.remove_suffix(1);
            logger_.notice("pmset says: %s", said);
        } else if (!result.standardError.empty()) {
            logDiagnostic("pmset stderr: " + result.standardError);
        }
        return result.standardOutput;
    }
    logDiagnostic("pmset " + command + " status=" + result.termination + " stderr=" + result.standardError +
                  " stdout=" + result.standardOutput);
    throw PowerCommandError(PowerCommandError::Code::commandFailed);
}

CommandResult SystemPower::runCommand(const std::vector<std::string>& arguments) {
    const std::string executable = powerCommand().string();
    if (options_.spawner) {
        try {
            return options_.spawner->run(executable, arguments, options_.commandTimeout, kOutputLimit,
                                         kErrorLimit, options_.cancellation);
        } catch (const ChildProcessError& error) {
            // Other failures go to the caller without a second attempt from this process.
            if (error.reason() != ChildProcessError::Reason::spawnerGone)
                throw;
            // The write is still owed; it goes ahead from here, exposed to what this process holds.
            logger_.error("%s; pmset starts from the daemon from now on", error.description());
            // Dropping the spawner makes the switch permanent: this run falls through to the local
            // runner below, and later runs skip this branch.
            options_.spawner.reset();
        }
    }
    return CommandRunner().run(executable, arguments, options_.commandTimeout, kOutputLimit, kErrorLimit,
                               options_.cancellation);
}

void SystemPower::validateStatePath(const std::filesystem::path& path, bool directoryExpected) const {
    struct stat status {};
    // `lstat` looks at a symbolic link itself, which then fails the type check below. A missing
    // path is reported as EPERM too, not ENOENT.
    if (::lstat(path.c_str(), &status) != 0)
        throw StateFileError::validationFailed();
    const bool typeMatches = directoryExpected ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
    // Mode 0755 passes, while 0775 fails on its group write bit. The owner must match exactly.
    if (!typeMatches || status.st_uid != options_.stateOwner || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw StateFileError::validationFailed();
}

bool SystemPower::ownershipMarkerExists() {
    if (::access(directory_.c_str(), F_OK) != 0) {
        // Only a missing entry counts as "no marker". Other errors throw, so that a state that
        // cannot be examined is not mistaken for one where no restore is owed.
        if (errno == ENOENT)
            return false;
        throwErrno();
    }
    validateStatePath(directory_, true);
    struct stat status {};
    if (::lstat(marker().c_str(), &status) != 0) {
        if (errno == ENOENT)
            return false;
        throwErrno();
    }
    validateStatePath(marker(), false);
    return true;
}

void SystemPower::createOwnershipMarker() {
    // The machine's own /var/db is there on a real system; a simulated machine may not have it yet.
    std::error_code parentError;
    // Makes the parents only. The state directory itself is left to `mkdir`, which gives it mode
    // 0700.
    std::filesystem::create_directories(directory_.parent_path(), parentError);
    if (parentError)
        throw StateFileError(parentError.value());
    // An entry that already exists is accepted here, but it may be a file or belong to another
    // user, so the validation that follows is needed in both cases.
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST)
        throwErrno();
    validateStatePath(directory_, true);

    // O_EXCL makes creation fail with EEXIST when the marker is already there, so success means
    // that this call created it.
    const OpenFile file(::open(marker().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        throwErrno();
    if (::fsync(file.get()) != 0)
        throwErrno();
    // The new directory entry must be durable too, or a crash could lose the marker.
    const OpenFile folder(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        throwErrno();
    if (::fsync(folder.get()) != 0)
        throwErrno();
}

void SystemPower::removeOwnershipMarker() {
    // The directory is checked before the marker, since whoever can write to a directory can
    // replace the entries in it.
    validateStatePath(directory_, true);
    validateStatePath(marker(), false);
    if (::unlink(marker().c_str()) != 0)
        throwErrno();
}

std::size_t SystemPower::endLeftoverWrites() {
    // The program this layer runs, wherever it lies: a leftover run of it is one of ours.
    return CommandSweep::endRuns(powerCommand(), CommandRunner::environment());
}

std::filesystem::path SystemPower::powerCommand() const {
    return options_.powerCommand.empty() ? paths_.machine(kPmset) : options_.powerCommand;
}

}  // namespace zavrino
