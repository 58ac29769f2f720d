#include "platform/xpc/LibraryValidation.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "foundation/FileDescriptor.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/xpc/HeldFile.hpp"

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
    std::uint64_t start = 0;
    std::string permissions;
    unsigned int major = 0;
    unsigned int minor = 0;
    std::uint64_t inode = 0;
    std::string path;

    /// Whether the kernel shows the file of `device` and `inode` mapped here.
    bool shows(dev_t device, ino_t fileInode) const {
        return inode == static_cast<std::uint64_t>(fileInode) && major == ::major(device) &&
               minor == ::minor(device);
    }
    bool sameFileAs(const Mapping& other) const {
        return inode == other.inode && major == other.major && minor == other.minor;
    }
    bool executable() const { return permissions.size() >= 3 && permissions[2] == 'x'; }
    /// Executable, not writable, and from a file.
    bool fileCode() const { return executable() && permissions[1] != 'w' && path.starts_with('/'); }
};

std::optional<Mapping> parse(const std::string& line) {
    Mapping mapping;
    char permissions[8] = {};
    std::uint64_t end = 0, offset = 0;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s %" SCNx64 " %x:%x %" SCNu64 "%n",
                    &mapping.start, &end, permissions, &offset, &mapping.major, &mapping.minor,
                    &mapping.inode, &consumed) != 7) {
        return std::nullopt;
    }
    mapping.permissions = permissions;
    const std::size_t pathStart = line.find_first_not_of(' ', static_cast<std::size_t>(consumed));
    if (pathStart != std::string::npos)
        mapping.path = line.substr(pathStart);
    return mapping;
}

/// Whether the file at a mapping's path is the file it maps. A stacked file system (an overlay, as on
/// live images and in containers) shows a mapping by another device, or inode, than stat gives of the
/// path; there the file at the path is mapped too, and the two mappings compared as the kernel shows
/// them. What is learnt of a path is kept for the table.
class FileCheck {
  public:
    explicit FileCheck(FolderCheck& folders) : folders_(folders) {}

    /// stat of `path`; none when it fails.
    const std::optional<struct stat>& status(const std::string& path) {
        auto known = statuses_.find(path);
        if (known == statuses_.end()) {
            struct stat status {};
            known = statuses_
                        .emplace(path, ::stat(path.c_str(), &status) == 0 ? std::optional<struct stat>(status)
                                                                          : std::nullopt)
                        .first;
        }
        return known->second;
    }

    /// Whether the file at `mapping`'s path is worth mapping: stat does not show it as the file the
    /// mapping maps, and it would pass otherwise (the program, or a file of root's in root's folders).
    bool worthMapping(const Mapping& mapping, const FileIdentity& program) {
        const auto& file = status(mapping.path);
        if (!file || mapping.shows(file->st_dev, file->st_ino) || !S_ISREG(file->st_mode))
            return false;
        return (file->st_dev == program.device && file->st_ino == program.inode) ||
               (rootOnly(*file) && folders_.rootOnlyUpToTop(fs::path(mapping.path).parent_path()));
    }

    /// Maps the files at `paths` (which `worthMapping` chose) all at once, and keeps how the kernel shows
    /// each mapping: one reading of this process's own table for them all.
    void mapNow(const std::set<std::string>& paths) {
        const auto length = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::map<std::uint64_t, std::string> mapped;
        const Unmapping unmapping{mapped, length};
        for (const std::string& path : paths) {
            // The path may lie in another user's folders, who can change them meanwhile: only the file
            // stat showed is opened, and nothing reached through a link.
            const auto held = HeldFile::at(path);
            const auto& expected = status(path);
            if (!held || held->status().st_dev != expected->st_dev ||
                held->status().st_ino != expected->st_ino) {
                continue;
            }
            const FileDescriptor file = held->openForReading();
            if (file.get() < 0)
                continue;
            void* const at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.get(), 0);
            if (at != MAP_FAILED)
                mapped.emplace(reinterpret_cast<std::uintptr_t>(at), path);
        }
        if (mapped.empty())
            return;
        std::string table;
        try {
            table = readFile("/proc/self/maps", kMaximumTableBytes);
        } catch (const FileError&) {
            return;
        }
        std::istringstream lines(table);
        for (std::string line; std::getline(lines, line);) {
            const auto mapping = parse(line);
            const auto ours = mapping ? mapped.find(mapping->start) : mapped.end();
            if (ours != mapped.end())
                mappedNow_.emplace(ours->second, *mapping);
        }
    }

    /// Whether `mapping` maps the file at its path.
    bool isFileAtPath(const Mapping& mapping) {
        const auto& file = status(mapping.path);
        if (!file)
            return false;
        if (mapping.shows(file->st_dev, file->st_ino))
            return true;
        const auto now = mappedNow_.find(mapping.path);
        return now != mappedNow_.end() && now->second.sameFileAs(mapping);
    }

  private:
    /// Ends the mappings `mapNow` made, on every way out.
    struct Unmapping {
        const std::map<std::uint64_t, std::string>& mapped;
        std::size_t length;
        ~Unmapping() {
            for (const auto& entry : mapped)
                ::munmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(entry.first)), length);
        }
    };

    FolderCheck& folders_;
    std::map<std::string, std::optional<struct stat>> statuses_;
    std::map<std::string, Mapping> mappedNow_;
};

std::optional<std::string> refusalOf(const Mapping& mapping, const FileIdentity& program,
                                     FolderCheck& folders, FileCheck& files) {
    if (!mapping.executable())
        return std::nullopt;
    if (mapping.permissions[1] == 'w')
        return "writable and executable memory at " + mapping.path;
    if (mapping.path == "[vdso]" || mapping.path == "[vsyscall]" || mapping.path == "[uprobes]")
        return std::nullopt;
    if (mapping.path.empty() || mapping.path.front() != '/')
        return "executable memory no file backs" +
               (mapping.path.empty() ? std::string() : " " + mapping.path);
    if (mapping.shows(program.device, program.inode))
        return std::nullopt;

    if (!files.isFileAtPath(mapping))
        return "a library that is no longer the file at " + mapping.path;
    const struct stat& status = *files.status(mapping.path);
    // The program as stat shows it, where the mapping shows it otherwise.
    if (status.st_dev == program.device && status.st_ino == program.inode)
        return std::nullopt;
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
    std::vector<Mapping> mappings;
    std::optional<std::string> unreadable;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        auto mapping = parse(line);
        if (!mapping) {
            unreadable = "an unreadable mapping: " + line;
            break;
        }
        mappings.push_back(std::move(*mapping));
    }
    FolderCheck folders;
    FileCheck files(folders);
    // The files whose mappings stat cannot tell are mapped in one go.
    std::set<std::string> toMap;
    for (const Mapping& mapping : mappings) {
        if (mapping.fileCode() && !mapping.shows(program.device, program.inode) &&
            files.worthMapping(mapping, program)) {
            toMap.insert(mapping.path);
        }
    }
    files.mapNow(toMap);
    for (const Mapping& mapping : mappings) {
        if (auto refused = refusalOf(mapping, program, folders, files))
            return refused;
    }
    return unreadable;
}

}  // namespace zavrino::platform
