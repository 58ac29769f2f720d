#include "platform/xpc/LibraryValidation.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "foundation/FileSystem.hpp"

namespace zavrino::platform {

namespace {

namespace fs = std::filesystem;

/// A process of a large program under the sanitizers maps a few thousand regions; the table stays far
/// below this.
constexpr std::size_t kMaximumTableBytes = std::size_t{16} << 20;

/// Owned by root and writable by nobody else.
bool rootOnly(const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/// Checks the folders of library paths, each once per table.
class FolderCheck {
  public:
    bool rootOnlyUpToTop(const fs::path& folder) {
        for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
            auto known = verdicts_.find(at);
            if (known == verdicts_.end()) {
                struct stat status {};
                // The paths the kernel shows are resolved: a link among the folders means a folder was
                // swapped for one since.
                const bool passes =
                    ::lstat(at.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && rootOnly(status);
                known = verdicts_.emplace(at, passes).first;
            }
            if (!known->second)
                return false;
            if (at == at.root_path())
                break;
        }
        return true;
    }

  private:
    std::map<fs::path, bool> verdicts_;
};

struct Mapping {
    std::string permissions;
    unsigned int major = 0;
    unsigned int minor = 0;
    std::uint64_t inode = 0;
    std::string path;
};

std::optional<Mapping> parse(const std::string& line) {
    Mapping mapping;
    char permissions[8] = {};
    std::uint64_t start = 0, end = 0, offset = 0;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s %" SCNx64 " %x:%x %" SCNu64 "%n", &start, &end,
                    permissions, &offset, &mapping.major, &mapping.minor, &mapping.inode, &consumed) != 7) {
        return std::nullopt;
    }
    mapping.permissions = permissions;
    const std::size_t pathStart = line.find_first_not_of(' ', static_cast<std::size_t>(consumed));
    if (pathStart != std::string::npos)
        mapping.path = line.substr(pathStart);
    return mapping;
}

std::optional<std::string> refusalOf(const Mapping& mapping, const FileIdentity& program,
                                     FolderCheck& folders) {
    if (mapping.permissions.size() < 3 || mapping.permissions[2] != 'x')
        return std::nullopt;
    if (mapping.permissions[1] == 'w')
        return "writable and executable memory at " + mapping.path;
    if (mapping.path == "[vdso]" || mapping.path == "[vsyscall]" || mapping.path == "[uprobes]")
        return std::nullopt;
    if (mapping.path.empty() || mapping.path.front() != '/')
        return "executable memory no file backs" +
               (mapping.path.empty() ? std::string() : " " + mapping.path);
    const bool programFile = mapping.inode == static_cast<std::uint64_t>(program.inode) &&
                             mapping.major == ::major(program.device) &&
                             mapping.minor == ::minor(program.device);
    if (programFile)
        return std::nullopt;

    struct stat status {};
    if (::stat(mapping.path.c_str(), &status) != 0 ||
        static_cast<std::uint64_t>(status.st_ino) != mapping.inode ||
        ::major(status.st_dev) != mapping.major || ::minor(status.st_dev) != mapping.minor) {
        return "a library that is no longer the file at " + mapping.path;
    }
    if (!S_ISREG(status.st_mode) || !rootOnly(status))
        return "a library that is not the system's: " + mapping.path;
    if (!folders.rootOnlyUpToTop(fs::path(mapping.path).parent_path()))
        return "a library in a folder that is not the system's: " + mapping.path;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> LibraryValidation::refusal(pid_t pid, const FileIdentity& program) {
    std::string table;
    try {
        table = readFile("/proc/" + std::to_string(pid) + "/maps", kMaximumTableBytes);
    } catch (const FileError& error) {
        return "its mappings cannot be read: " + std::string(error.what());
    }
    return refusalOfTable(table, program);
}

std::optional<std::string> LibraryValidation::refusalOfTable(const std::string& table,
                                                             const FileIdentity& program) {
    FolderCheck folders;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        const auto mapping = parse(line);
        if (!mapping)
            return "an unreadable mapping: " + line;
        if (auto refused = refusalOf(*mapping, program, folders))
            return refused;
    }
    return std::nullopt;
}

}  // namespace zavrino::platform
