/*
 * Decides whether a process belongs to the machine asked about by comparing the root named in its
 * environment with the stored one. Both roots pass through sameFolder, so they compare equal
 * whatever their spelling.
 */
#include "platform/MachineOfProcess.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "foundation/FileSystem.hpp"

namespace zavrino::platform {

namespace {

/// A process's environment is small; a larger one is not worth reading for one variable.
constexpr std::size_t kEnvironmentLimit = 1 << 20;

/// One spelling per folder: "/tmp/m/", "/tmp/./m" and "/tmp/m" are the same machine.
std::filesystem::path sameFolder(const std::filesystem::path& folder) {
    // Works on the text alone and resolves no symbolic links. Normalizing "/tmp/m/" keeps the
    // trailing slash, which parent_path then removes; "/" has no relative part and stays.
    auto normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

}  // namespace

MachineOfProcess::MachineOfProcess(std::optional<std::filesystem::path> machineRoot) {
    if (machineRoot) {
        machineRoot_ = sameFolder(*machineRoot);
    }
}

std::optional<std::string> MachineOfProcess::environmentValue(std::string_view environ,
                                                              std::string_view name) {
    while (!environ.empty()) {
        const auto end = std::min(environ.find('\0'), environ.size());
        const auto entry = environ.substr(0, end);
        // The '=' must follow the name directly, so looking for "ROOT" does not match "ROOTS=1".
        // The size test comes first to keep the index in range.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
        environ.remove_prefix(std::min(end + 1, environ.size()));
    }
    return std::nullopt;
}

bool MachineOfProcess::nonDumpable(const std::filesystem::path& process) {
    struct stat folder {
    }, environment{};
    if (::stat(process.c_str(), &folder) != 0 || ::stat((process / "environ").c_str(), &environment) != 0)
        return false;
    // A process of root is excluded, since root owning its environment tells nothing.
    return folder.st_uid != 0 && environment.st_uid == 0;
}

bool MachineOfProcess::runsOnMachine(const std::filesystem::path& process) const {
    std::string environ;
    try {
        environ = readFile(process / "environ", kEnvironmentLimit);
    } catch (const FileError&) {
        return !machineRoot_ && nonDumpable(process);
    }
    auto root = environmentValue(environ, "ZAVRINO_PLATFORM_ROOT");
    if (root && root->empty()) {
        root.reset();  // an empty root is no root
    }
    // With a root missing on either side, the two match only if both are missing.
    if (!root || !machineRoot_) {
        return !root && !machineRoot_;
    }
    return sameFolder(*root) == *machineRoot_;
}

}  // namespace zavrino::platform
