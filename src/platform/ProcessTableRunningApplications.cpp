/*
 * Finds the processes of one application by walking the numbered folders of a /proc tree. Each
 * process's program path leads to the bundle around it, and that bundle's property list supplies
 * the identifier to compare; the owner and the machine are checked last. Nothing is kept between
 * calls, so a later call sees processes and bundles as they are then. Processes can end during the
 * walk, and one whose program can no longer be told is passed over.
 */
#include "platform/ProcessTableRunningApplications.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "foundation/BundleInfo.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Paths.hpp"
#include "platform/MachineOfProcess.hpp"

namespace zavrino::platform {

namespace {

// The whole name must be a positive number that fits an int: "1234" gives 1234, while "self",
// "12a", "0" and an overflowing number give none. This is what separates process folders from the
// rest of /proc.
std::optional<int> processIdentifier(const std::string& name) {
    int pid = 0;
    const auto* end = name.data() + name.size();
    const auto [stop, error] = std::from_chars(name.data(), end, pid);
    if (error != std::errc() || stop != end || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

/// The kernel marks an executable that was removed or replaced after the process started.
std::string withoutDeletedMark(std::string executable) {
    constexpr std::string_view deleted = " (deleted)";
    if (executable.ends_with(deleted)) {
        executable.resize(executable.size() - deleted.size());
    }
    return executable;
}

std::string programName(std::string executable) {
    return std::filesystem::path(withoutDeletedMark(std::move(executable))).filename().string();
}

/// The kernel keeps a command name of at most this many bytes.
constexpr std::size_t kCommandNameBytes = 15;

std::optional<std::filesystem::path> ownExecutable() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    // The mark has to go because programOf compares this file name with a command name, which
    // never carries it.
    return std::filesystem::path(withoutDeletedMark(executable.string()));
}

}  // namespace

ProcessTableRunningApplications::ProcessTableRunningApplications()
    : ProcessTableRunningApplications(Paths::fromEnvironment().root(), "/proc", ownExecutable()) {}

ProcessTableRunningApplications::ProcessTableRunningApplications(
    std::optional<std::filesystem::path> machineRoot, std::filesystem::path procRoot,
    std::optional<std::filesystem::path> ownProgram)
    : machine_(std::move(machineRoot)), procRoot_(std::move(procRoot)), ownProgram_(std::move(ownProgram)) {}

std::optional<std::string> ProcessTableRunningApplications::environmentValue(std::string_view environ,
                                                                             std::string_view name) {
    return MachineOfProcess::environmentValue(environ, name);
}

bool ProcessTableRunningApplications::onThisMachine(const std::filesystem::path& process) const {
    struct stat status {};
    if (::stat(process.c_str(), &status) != 0 || status.st_uid != ::getuid()) {
        return false;  // gone, or another user's
    }
    return machine_.runsOnMachine(process);
}

std::optional<std::filesystem::path> ProcessTableRunningApplications::programOf(
    const std::filesystem::path& process) const {
    std::error_code linkError;
    auto executable = std::filesystem::read_symlink(process / "exe", linkError);
    // The path is returned as the kernel gives it, a possible " (deleted)" included;
    // bundleOfExecutable and programName each strip that themselves.
    if (!linkError)
        return executable;
    // Gone meanwhile, a zombie, another user's, or one that keeps its program to itself.
    if (!ownProgram_ || !MachineOfProcess::nonDumpable(process))
        return std::nullopt;
    std::string command;
    try {
        command = readFile(process / "comm", 64);
    } catch (const FileError&) {
        return std::nullopt;
    }
    // The kernel ends the text of "comm" with a newline, which would spoil the comparison below.
    if (!command.empty() && command.back() == '\n')
        command.pop_back();
    const std::string own = ownProgram_->filename().string();
    // Only the first 15 bytes can be compared: a program named "ZavrinoBackgroundHelper" shows as
    // "ZavrinoBackgrou". Another program that shares those 15 bytes would match too.
    if (command.empty() || command != own.substr(0, kCommandNameBytes))
        return std::nullopt;
    return ownProgram_;
}

std::optional<std::filesystem::path> ProcessTableRunningApplications::bundleOfExecutable(
    std::string executable) {
    // Works on the path text alone, without touching the disk: "/opt/Foo.app/Contents/MacOS/Foo"
    // gives "/opt/Foo.app", while a program one folder deeper gives none.
    const std::filesystem::path path(withoutDeletedMark(std::move(executable)));
    const auto macos = path.parent_path();
    const auto contents = macos.parent_path();
    const auto bundle = contents.parent_path();
    if (!path.is_absolute() || path.filename().empty() || macos.filename() != "MacOS" ||
        contents.filename() != "Contents" || bundle.extension() != ".app" || bundle.stem().empty()) {
        return std::nullopt;
    }
    return bundle;
}

std::vector<int> ProcessTableRunningApplications::processIdentifiers(
    const std::string& bundleIdentifier) const {
    std::vector<int> found;
    struct Bundle {
        std::optional<std::string> identifier;
        std::optional<std::string> executable;
    };
    std::map<std::filesystem::path, Bundle> bundles;  // each bundle read once
    std::error_code error;
    // With the error code passed, a folder that cannot be opened yields no entries, and the result
    // is an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(procRoot_, error)) {
        const auto pid = processIdentifier(entry.path().filename().string());
        if (!pid) {
            continue;
        }
        const auto program = programOf(entry.path());
        if (!program) {
            continue;
        }
        const std::filesystem::path& executable = *program;
        const auto bundle = bundleOfExecutable(executable.string());
        if (!bundle) {
            continue;
        }
        auto known = bundles.find(*bundle);
        if (known == bundles.end()) {
            const auto info = BundleInfo::read(*bundle);
            known = bundles
                        .emplace(*bundle,
                                 Bundle{info.string("CFBundleIdentifier"), info.string("CFBundleExecutable")})
                        .first;
        }
        // Other programs in the bundle (the lid helper) are not the application.
        const auto& main = known->second.executable;
        // A bundle without an identifier never matches. One that names no main executable counts
        // with whichever of its programs runs. The machine check stands last so that it is made
        // only for processes that already match.
        if (known->second.identifier == bundleIdentifier &&
            (!main || programName(executable.string()) == *main) && onThisMachine(entry.path())) {
            found.push_back(*pid);
        }
    }
    // The order of directory entries is unspecified, and the interface promises ascending
    // identifiers.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace zavrino::platform
