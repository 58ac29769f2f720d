/*
 * Keeps the simulated pmset's call log and fault settings as small files, so that separate
 * processes can share them. Each fault has a file of its own, and a missing file means that the
 * fault is not set. Writing and reading faults mirror each other: numbers are stored as decimal
 * text, and switches by the mere presence of a file. Calls are appended one line at a time and
 * read back in the same order.
 */
#include "platform/simulated/SimulatedPmset.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <type_traits>

#include "foundation/FileSystem.hpp"

namespace zavrino {

namespace fs = std::filesystem;

namespace {

// Fault files are a few bytes; anything near this size is a mistake, not a fault.
constexpr std::size_t maxFaultBytes = 65536;

// Only a missing file means no fault. Other read failures are passed on, so an unreadable fault is
// not mistaken for an absent one.
std::optional<std::string> readFault(const fs::path& file) {
    try {
        return platform::readFile(file, maxFaultBytes);
    } catch (const platform::FileError& failure) {
        if (failure.isNotFound())
            return std::nullopt;
        throw;
    }
}

// Accepts a whole decimal number from 0 to maximum. With a maximum of 255, "7" and a line break
// give 7, while "256", "-1", "7x" and an empty file throw MalformedFault.
template <typename Number>
std::optional<Number> readNumber(const fs::path& file, Number maximum) {
    std::optional<std::string> text = readFault(file);
    if (!text)
        return std::nullopt;
    // A file written by hand or with echo usually ends in a line break, which from_chars would
    // leave unread and the check below would refuse.
    while (!text->empty() && (text->back() == '\n' || text->back() == ' '))
        text->pop_back();
    Number value{};
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    bool negative = false;
    // Needed for signed types only; for unsigned ones from_chars does not accept a minus sign at
    // all.
    if constexpr (std::is_signed_v<Number>)
        negative = value < 0;
    if (error != std::errc() || stop != end || negative || value > maximum)
        throw SimulatedPmset::MalformedFault("malformed fault " + file.string() + ": \"" + *text + "\"");
    return value;
}

// No content removes the file, which clears a fault left by an earlier call. A file that was never
// there is no error.
void writeFault(const fs::path& file, const std::optional<std::string>& content) {
    if (content) {
        platform::atomicWrite(file, *content, 0644);
        return;
    }
    std::error_code ignored;
    fs::remove(file, ignored);
}

// The file's existence is the whole message; readFaults does not look at what a switch file holds.
std::optional<std::string> flag(bool set) {
    return set ? std::optional<std::string>("") : std::nullopt;
}

template <typename Number>
std::optional<std::string> number(const std::optional<Number>& value) {
    return value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt;
}

}  // namespace

SimulatedPmset::SimulatedPmset(platform::Paths paths) : paths_(std::move(paths)) {}

fs::path SimulatedPmset::executable() const {
    return paths_.machine("/usr/bin/pmset");
}

fs::path SimulatedPmset::callLog() const {
    return paths_.simulatedMachine() / "pmset" / "calls.log";
}

fs::path SimulatedPmset::faultsFolder() const {
    return paths_.simulatedMachine() / "pmset" / "faults";
}

// A log that does not exist yet means no calls. Other read failures are thrown.
std::vector<std::string> SimulatedPmset::calls() const {
    std::string log;
    try {
        log = platform::readFile(callLog());
    } catch (const platform::FileError& failure) {
        if (failure.isNotFound())
            return {};
        throw;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        // A last line without a line break still counts. When the log does end in one, start
        // reaches the size and no empty entry is added.
        if (end == std::string::npos)
            end = log.size();
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Creates the folder and the log on first use, so it needs no setup beforehand.
void SimulatedPmset::recordCall(const std::vector<std::string>& arguments) const {
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty())
            line += ' ';
        // One call stays one line, whatever its arguments hold.
        for (char c : argument)
            line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
    line += '\n';
    platform::createDirectories(callLog().parent_path(), 0755);
    // O_NOFOLLOW makes the open fail when the log itself is a symbolic link, so the line is not
    // written to some other file.
    const int fd = ::open(callLog().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        throw platform::FileError("open", callLog(), errno);
    // One write with O_APPEND: concurrent calls never interleave within a line.
    const ssize_t written = ::write(fd, line.data(), line.size());
    // Saved before close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO.
    if (written != static_cast<ssize_t>(line.size()))
        throw platform::FileError("write", callLog(), written < 0 ? code : EIO);
}

// Reads the files anew on each call. One malformed number makes the whole read throw, so no partly
// filled result is returned.
SimulatedPmset::Faults SimulatedPmset::readFaults() const {
    const fs::path folder = faultsFolder();
    Faults faults;
    faults.exitStatus = readNumber<int>(folder / "exit-status", 255);
    faults.standardError = readFault(folder / "stderr");
    // The limit is 2^30 bytes, or 1 GiB.
    faults.standardOutputBytes = readNumber<std::size_t>(folder / "stdout-bytes", std::size_t{1} << 30);
    faults.hang = readFault(folder / "hang").has_value();
    faults.ignoreSigterm = readFault(folder / "ignore-sigterm").has_value();
    faults.leaveUnchanged = readFault(folder / "leave-unchanged").has_value();
    // Both delays are limited to 3,600,000 ms, which is one hour.
    faults.changeDelayMilliseconds = readNumber<unsigned>(folder / "change-delay-ms", 3'600'000);
    faults.slowMilliseconds = readNumber<unsigned>(folder / "slow-ms", 3'600'000);
    return faults;
}

// Ranges are not checked here. A value must lie within the limits of readFaults, or the next read
// throws: an exit status of 300 is written but refused when read.
void SimulatedPmset::writeFaults(const Faults& faults) const {
    const fs::path folder = faultsFolder();
    platform::createDirectories(folder, 0755);
    writeFault(folder / "exit-status", number(faults.exitStatus));
    writeFault(folder / "stderr", faults.standardError);
    writeFault(folder / "stdout-bytes", number(faults.standardOutputBytes));
    writeFault(folder / "hang", flag(faults.hang));
    writeFault(folder / "ignore-sigterm", flag(faults.ignoreSigterm));
    writeFault(folder / "leave-unchanged", flag(faults.leaveUnchanged));
    writeFault(folder / "change-delay-ms", number(faults.changeDelayMilliseconds));
    writeFault(folder / "slow-ms", number(faults.slowMilliseconds));
}

}  // namespace zavrino
