/*
 * Keeps the state of the simulated service manager as small files under one folder: registrations,
 * approvals, supervised processes, injected faults and a log of settings openings. Readers take no
 * lock and turn a missing or malformed record into a default or none; they can do so because
 * records are replaced whole. The two operations that change a record based on its old value,
 * writing a registration and taking a register fault, hold a lock across processes. A process
 * counts as a launchd daemon when its pid and start time match a supervised record.
 */
#include "platform/simulated/SimulatedServiceRecords.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "foundation/FileSystem.hpp"
#include "foundation/Json.hpp"
#include "platform/KernelInfo.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

// Only the end is trimmed: "approved\n" becomes "approved", while leading blanks stay and make the
// text differ.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::optional<std::string> readSmall(const fs::path& path) {
    try {
        return trimmed(readFile(path, SimulatedServiceRecords::kRecordLimit));
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// The trimmed text must parse as a JSON object; empty text, which callers pass for a missing file,
// gives none.
std::optional<json::Json> objectFromText(const std::string& text) {
    try {
        return json::parseObject(trimmed(text));
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

std::optional<json::Json> readObject(const fs::path& path) {
    auto text = readSmall(path);
    return text ? objectFromText(*text) : std::nullopt;
}

void writeFile(const fs::path& path, const std::string& content) {
    createDirectories(path.parent_path(), 0755);
    atomicWrite(path, content, 0644);
}

void writeText(const fs::path& path, const std::string& text) {
    writeFile(path, text + "\n");
}

// A file that is already gone is no error here, and other failures are not reported to the caller
// either.
void removeFile(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12" gives 12, while "", " 12", "+12" and "12x" give
    // none, as does a value outside the range of T, such as "-1" for an unsigned type.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

/// Held while a writer reads, changes and writes a record, across processes.
class RecordLock {
  public:
    // Waits until the lock is free. It is not recursive: each object opens the file anew, so a
    // second one taken by the same thread would wait for the first forever. Methods called while
    // it is held must not take it again.
    explicit RecordLock(const fs::path& folder) {
        createDirectories(folder, 0755);
        const fs::path path = folder / "lock";
        // The lock file is left in place after use; deleting it would let one process lock the old
        // file while another locks a new one. O_CLOEXEC keeps a program executed meanwhile from
        // inheriting the descriptor and prolonging the lock.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw FileError("open", path, errno);
        while (::flock(fd_, LOCK_EX) != 0) {
            // A signal can interrupt the wait; that is no failure, so the loop tries again.
            if (errno != EINTR) {
                // The destructor does not run when the constructor throws, so the descriptor is
                // closed here, after saving the errno that close could change.
                const int code = errno;
                ::close(fd_);
                throw FileError("lock", path, code);
            }
        }
    }
    // Closing the descriptor also gives up the lock, so no explicit unlock is needed.
    ~RecordLock() { ::close(fd_); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

  private:
    int fd_ = -1;
};

std::string kindFolder(SimulatedServiceRecords::Kind kind) {
    return kind == SimulatedServiceRecords::Kind::daemon ? "daemons" : "login-items";
}

}  // namespace

std::string_view toString(SimulatedServiceRecords::Approval approval) {
    switch (approval) {
        case SimulatedServiceRecords::Approval::approved:
            return "approved";
        case SimulatedServiceRecords::Approval::refused:
            return "refused";
        case SimulatedServiceRecords::Approval::undecided:
            break;
    }
    return "undecided";
}

SimulatedServiceRecords::SimulatedServiceRecords(Paths paths) : paths_(std::move(paths)) {}

fs::path SimulatedServiceRecords::folder() const {
    return paths_.simulatedMachine() / "services";
}

fs::path SimulatedServiceRecords::faultsFolder() const {
    return folder() / "faults";
}

// The paths of registrations, approvals and supervised processes are built here, so a bad name
// ends in std::invalid_argument before a file is touched.
fs::path SimulatedServiceRecords::serviceFolder(Kind kind, const std::string& name) const {
    // The name comes from a caller: it must stay one folder below the records, never climb out.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw std::invalid_argument("not a service name: \"" + name + "\"");
    return folder() / kindFolder(kind) / name;
}

std::vector<std::string> SimulatedServiceRecords::names(Kind kind) const {
    std::vector<std::string> found;
    std::error_code error;
    // A missing folder sets the error and gives an empty range, so the result is an empty list.
    for (const auto& entry : fs::directory_iterator(folder() / kindFolder(kind), error)) {
        if (entry.is_directory(error))
            found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

SimulatedServiceRecords::Registration SimulatedServiceRecords::registration(Kind kind,
                                                                            const std::string& name) const {
    // A missing file becomes empty text, which registrationFromText turns into the default
    // registration.
    return registrationFromText(readSmall(serviceFolder(kind, name) / "registration.json").value_or(""));
}

SimulatedServiceRecords::Registration SimulatedServiceRecords::registrationFromText(const std::string& text) {
    Registration result;
    auto object = objectFromText(text);
    if (!object)
        return result;
    // Absent keys take their defaults, but one wrong-typed value discards the whole record, so a
    // half-filled registration is not returned.
    try {
        result.registered = json::optionalBool(*object, "registered").value_or(false);
        result.bundle = json::optionalString(*object, "bundle").value_or("");
        result.program = json::optionalString(*object, "program").value_or("");
        result.label = json::optionalString(*object, "label").value_or("");
        result.generation = json::optionalInt(*object, "generation").value_or(0);
    } catch (const json::DecodingError&) {
        return Registration{};
    }
    return result;
}

// Returns the generation it stored; the one passed in by the caller is ignored.
std::int64_t SimulatedServiceRecords::writeRegistration(Kind kind, const std::string& name,
                                                        Registration registration) const {
    const fs::path file = serviceFolder(kind, name) / "registration.json";
    RecordLock lock(folder());
    // Read inside the lock so that two writers cannot count from the same old value: starting from
    // 4 they store 5 and 6, not 5 twice. Without a readable record the count starts at 1. Reading
    // takes no lock itself, so this does not block.
    registration.generation = this->registration(kind, name).generation + 1;
    json::Json object = json::Json::object();
    object["registered"] = registration.registered;
    object["bundle"] = registration.bundle;
    object["program"] = registration.program;
    object["label"] = registration.label;
    object["generation"] = registration.generation;
    writeText(file, json::compact(object));
    return registration.generation;
}

SimulatedServiceRecords::Approval SimulatedServiceRecords::approval(Kind kind,
                                                                    const std::string& name) const {
    return approvalFromText(readSmall(serviceFolder(kind, name) / "approval").value_or(""));
}

SimulatedServiceRecords::Approval SimulatedServiceRecords::approvalFromText(const std::string& content) {
    // Text from readSmall is trimmed already; this serves callers that pass raw content. Text
    // other than the two exact words, even "Approved", counts as undecided.
    const std::string text = trimmed(content);
    if (text == "approved")
        return Approval::approved;
    if (text == "refused")
        return Approval::refused;
    return Approval::undecided;
}

void SimulatedServiceRecords::setApproval(Kind kind, const std::string& name, Approval approval) const {
    const fs::path file = serviceFolder(kind, name) / "approval";
    // Undecided is stored as the absence of the file, which approval reads back as undecided.
    if (approval == Approval::undecided)
        removeFile(file);
    else
        writeText(file, std::string(toString(approval)));
}

std::optional<SimulatedServiceRecords::SupervisedProcess> SimulatedServiceRecords::supervised(
    const std::string& daemonName) const {
    auto object = readObject(serviceFolder(Kind::daemon, daemonName) / "process.json");
    if (!object)
        return std::nullopt;
    try {
        // All three numbers are needed, since a pid without its start time could not be told from
        // a reused one.
        SupervisedProcess process;
        process.generation = json::requireInt(*object, "generation");
        process.pid = static_cast<pid_t>(json::requireInt(*object, "pid"));
        process.startTime = static_cast<std::uint64_t>(json::requireInt(*object, "startTime"));
        return process;
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

void SimulatedServiceRecords::setSupervised(const std::string& daemonName,
                                            const SupervisedProcess& process) const {
    // Uses writeFile because supervisedText already ends in a newline; writeText would add a
    // second.
    writeFile(serviceFolder(Kind::daemon, daemonName) / "process.json", supervisedText(process));
}

std::string SimulatedServiceRecords::supervisedText(const SupervisedProcess& process) {
    json::Json object = json::Json::object();
    object["generation"] = process.generation;
    object["pid"] = process.pid;
    object["startTime"] = process.startTime;
    return json::compact(object) + "\n";
}

std::optional<SimulatedServiceRecords::RegisterFault> SimulatedServiceRecords::registerFault() const {
    auto object = readObject(faultsFolder() / "register.json");
    if (!object)
        return std::nullopt;
    try {
        RegisterFault fault;
        fault.code = static_cast<int>(json::requireInt(*object, "code"));
        // Without "remaining" the fault has no count and takeRegisterFault returns it on each call
        // until it is cleared.
        if (auto remaining = json::optionalInt(*object, "remaining"))
            fault.remaining = static_cast<int>(*remaining);
        return fault;
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

// Takes no lock, because takeRegisterFault calls it while holding the lock and would otherwise
// wait for itself.
void SimulatedServiceRecords::setRegisterFault(const std::optional<RegisterFault>& fault) const {
    const fs::path file = faultsFolder() / "register.json";
    if (!fault) {
        removeFile(file);
        return;
    }
    json::Json object = json::Json::object();
    object["code"] = fault->code;
    if (fault->remaining)
        object["remaining"] = *fault->remaining;
    writeText(file, json::compact(object));
}

// Uses up one occurrence of the fault. With 2 remaining, the first call stores 1 and returns the
// code, the second removes the file and returns the code, and the third finds no fault. The lock
// keeps two processes from using the same occurrence.
std::optional<int> SimulatedServiceRecords::takeRegisterFault() const {
    RecordLock lock(folder());
    auto fault = registerFault();
    if (!fault)
        return std::nullopt;
    if (fault->remaining) {
        // A count written as zero or less is already spent: the file is removed and the call does
        // not fail.
        if (*fault->remaining <= 0) {
            setRegisterFault(std::nullopt);
            return std::nullopt;
        }
        --*fault->remaining;
        setRegisterFault(*fault->remaining > 0 ? fault : std::nullopt);
    }
    return fault->code;
}

SimulatedServiceRecords::UnregisterFault SimulatedServiceRecords::unregisterFault() const {
    UnregisterFault fault;
    auto object = readObject(faultsFolder() / "unregister.json");
    if (!object)
        return fault;
    try {
        if (auto code = json::optionalInt(*object, "failCode"))
            fault.failCode = static_cast<int>(*code);
        // A negative delay is raised to 0.
        fault.delaySeconds = std::max(0.0, json::optionalDouble(*object, "delaySeconds").value_or(0));
    } catch (const json::DecodingError&) {
        // Starts from a fresh value because the fail code may already have been filled in when the
        // delay turns out to have the wrong type.
        return UnregisterFault{};
    }
    return fault;
}

void SimulatedServiceRecords::setUnregisterFault(const UnregisterFault& fault) const {
    const fs::path file = faultsFolder() / "unregister.json";
    // A fault equal to the default injects nothing, so it is stored as no file at all.
    if (fault == UnregisterFault{}) {
        removeFile(file);
        return;
    }
    json::Json object = json::Json::object();
    if (fault.failCode)
        object["failCode"] = *fault.failCode;
    if (fault.delaySeconds > 0)
        object["delaySeconds"] = fault.delaySeconds;
    writeText(file, json::compact(object));
}

std::optional<int> SimulatedServiceRecords::loginItemFault() const {
    auto text = readSmall(faultsFolder() / "login-item");
    // Text that is not exactly a number injects no fault, just like a missing file.
    return text ? number<int>(*text) : std::nullopt;
}

void SimulatedServiceRecords::setLoginItemFault(const std::optional<int>& code) const {
    const fs::path file = faultsFolder() / "login-item";
    if (code)
        writeText(file, std::to_string(*code));
    else
        removeFile(file);
}

std::optional<std::uint32_t> SimulatedServiceRecords::daemonUserIDFault() const {
    auto text = readSmall(faultsFolder() / "daemon-uid");
    return text ? number<std::uint32_t>(*text) : std::nullopt;
}

void SimulatedServiceRecords::setDaemonUserIDFault(const std::optional<std::uint32_t>& userID) const {
    const fs::path file = faultsFolder() / "daemon-uid";
    if (userID)
        writeText(file, std::to_string(*userID));
    else
        removeFile(file);
}

void SimulatedServiceRecords::recordSystemSettingsOpening(std::int64_t unixSeconds) const {
    const fs::path file = folder() / "system-settings.log";
    createDirectories(folder(), 0755);
    // One write with O_APPEND: openings from several processes never interleave within a line.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw FileError("open", file, errno);
    const std::string line = "loginItems " + std::to_string(unixSeconds) + "\n";
    const ssize_t written = ::write(fd, line.data(), line.size());
    // Saved before close, which can change errno.
    const int code = errno;
    ::close(fd);
    // A short write counts as a failure too, but it sets no errno, so EIO is reported for it.
    if (written != static_cast<ssize_t>(line.size()))
        throw FileError("write", file, written < 0 ? code : EIO);
}

std::vector<std::int64_t> SimulatedServiceRecords::systemSettingsOpenings() const {
    std::vector<std::int64_t> openings;
    std::string text;
    try {
        // The log grows with each opening, so it has its own limit of 1048576 bytes instead of
        // kRecordLimit.
        text = readFile(folder() / "system-settings.log", 1 << 20);
    } catch (const FileError&) {
        return openings;
    }
    std::string_view rest = text;
    constexpr std::string_view prefix = "loginItems ";
    while (!rest.empty()) {
        // Without a newline, find returns npos and the minimum makes the line run to the end of
        // the text.
        const auto end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        // Steps over the newline as well, clamped for an unterminated last line. In "loginItems
        // 5\nloginItems 7" the first round removes 13 characters and the second the remaining 12,
        // which ends the loop.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.starts_with(prefix)) {
            if (auto seconds = number<std::int64_t>(line.substr(prefix.size())))
                openings.push_back(*seconds);
        }
    }
    return openings;
}

fs::path SimulatedServiceRecords::supervisorLock() const {
    return folder() / "launchd.lock";
}

std::optional<pid_t> SimulatedServiceRecords::supervisor() const {
    const fs::path path = supervisorLock();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A lock file that cannot be opened is taken as no supervisor.
    if (fd < 0)
        return std::nullopt;
    // Only asks about the lock: taking it, even for a moment, could turn away a supervisor starting now.
    struct flock probe {};
    // Asking about a write lock finds a conflict with shared and exclusive locks alike. The zeroed
    // start and length cover the whole file, and the zeroed l_pid is required for F_OFD_GETLK. The
    // supervisor must hold an fcntl lock, as on a local file flock locks do not show up here.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // The kernel overwrites the probe with the conflicting lock, or sets its type to F_UNLCK when
    // nothing is in the way.
    const bool locked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    if (!locked)
        return std::nullopt;
    auto text = readSmall(path);
    auto pid = text ? number<pid_t>(*text) : std::nullopt;
    // The lock proves that a supervisor runs even when its pid cannot be read from the file; 0
    // then means running with unknown pid, unlike none.
    return pid.value_or(0);
}

fs::path SimulatedServiceRecords::daemonLog(const std::string& label) const {
    return paths_.machine("/var/log") / (label + ".log");
}

// Gives a user only for a process that the supervised records name: 0, the root user, unless the
// daemon-uid fault holds another number, so a file with "501" gives 501. An ended or unrecorded
// process gives none.
std::optional<std::uint32_t> SimulatedServiceRecords::launchdUserID(pid_t pid) const {
    const auto started = processStartTime(pid);
    if (!started)
        return std::nullopt;
    for (const auto& name : names(Kind::daemon)) {
        const auto process = supervised(name);
        // The start time must match as well, so a process that got the pid of an ended daemon is
        // not taken for it.
        if (process && process->pid == pid && process->startTime == *started)
            return daemonUserIDFault().value_or(0);
    }
    return std::nullopt;
}

}  // namespace zavrino::platform
