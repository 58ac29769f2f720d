/*
 * Works on the entries of a folder through its open descriptor, so that once the root is open the
 * calls do not depend on a full path being resolved again. folder() walks down from there and
 * gives back a new object with a descriptor of its own and the same guarded setting. The object's
 * path_ names things in errors and results, while the system calls on entries start from fd_.
 * Failures are thrown as FileError, except that folders() and read() turn most of theirs into an
 * empty result.
 */
#include "MachineFolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/FileSystem.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

}  // namespace

MachineFolder::MachineFolder(const fs::path& path, bool guarded)
    : MachineFolder(FileDescriptor(::open(path.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (guarded ? O_NOFOLLOW : 0))),
                    path, guarded) {
    // The delegated constructor has already taken the result of open, so a failed one is found
    // here; throwing now still destroys the members.
    if (fd_.get() < 0)
        throw FileError("open", path, errno);
}

MachineFolder::MachineFolder(FileDescriptor fd, fs::path path, bool guarded)
    : fd_(std::move(fd)), path_(std::move(path)), guarded_(guarded) {}

int MachineFolder::linkFlag() const {
    return guarded_ ? O_NOFOLLOW : 0;
}

// O_NOFOLLOW guards only the last part of a path, so `name` must be a single entry; folder() calls
// this once for each.
int MachineFolder::openFolder(int at, const fs::path& name) const {
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | linkFlag());
    if (fd < 0 && errno == ENOTDIR && guarded_) {
        // A link is refused as one, whichever of the two flags the system checked first.
        struct stat info {};
        // fstatat may change errno, so both branches set it again for the caller.
        if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
            errno = ELOOP;
        else
            errno = ENOTDIR;
    }
    return fd;
}

MachineFolder MachineFolder::folder(const fs::path& relative, bool create) const {
    // The walk starts from a duplicate, because `held` closes what it holds when the next folder
    // replaces it and fd_ must stay open.
    FileDescriptor held(::dup(fd_.get()));
    if (held.get() < 0)
        throw FileError("open", path_, errno);
    fs::path path = path_;
    for (const fs::path& name : relative) {
        if (name == ".." || name == "/" || name.empty())
            throw FileError("open", path / name, EINVAL, "not an entry below the folder");
        path /= name;
        FileDescriptor next(openFolder(held.get(), name));
        bool made = false;
        if (next.get() < 0 && errno == ENOENT && create) {
            made = ::mkdirat(held.get(), name.c_str(), kFolderMode) == 0;
            // EEXIST means that someone else made the entry after the failed open. It is opened
            // like any other, and as `made` stays false its mode is left alone.
            if (!made && errno != EEXIST)
                throw FileError("mkdir", path, errno);
            next = FileDescriptor(openFolder(held.get(), name));
        }
        if (next.get() < 0)
            throw FileError("open", path, errno);
        // mkdir applied the umask; a folder made here gets the mode asked for.
        if (made && ::fchmod(next.get(), kFolderMode) != 0)
            throw FileError("chmod", path, errno);
        held = std::move(next);
    }
    return MachineFolder(std::move(held), std::move(path), guarded_);
}

std::vector<std::string> MachineFolder::folders() const {
    std::vector<std::string> found;
    // Opening "." gives the listing a read position of its own, which a dup would share with fd_.
    // Once fdopendir succeeds, closedir closes this descriptor too.
    const int copy = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = copy < 0 ? nullptr : ::fdopendir(copy);
    if (entries == nullptr) {
        if (copy >= 0)
            ::close(copy);
        return found;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        // Unguarded, the status is that of a link's target, so a link to a folder is listed and
        // one to a file is not.
        if (::fstatat(fd_.get(), name.c_str(), &info, guarded_ ? AT_SYMLINK_NOFOLLOW : 0) != 0)
            continue;
        if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))
            found.push_back(name);
    }
    ::closedir(entries);
    std::sort(found.begin(), found.end());
    return found;
}

struct stat MachineFolder::status() const {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0)
        throw FileError("stat", path_, errno);
    return info;
}

std::optional<MachineFolder::File> MachineFolder::read(const std::string& name, std::size_t maxBytes) const {
    const fs::path path = path_ / name;
    try {
        // Opened without blocking, as a FIFO could otherwise wait for a writer forever.
        const FileDescriptor fd = open(name, O_RDONLY | O_NONBLOCK);
        File file{path, {}, {}};
        if (::fstat(fd.get(), &file.status) != 0)
            return std::nullopt;
        file.content = readOpenFile(fd.get(), path, maxBytes);
        return file;
    } catch (const FileError& failure) {
        // Other failures, such as ENOENT or EACCES, become an empty result.
        if (guarded_ && failure.code() == ELOOP)
            throw;
        return std::nullopt;
    }
}

void MachineFolder::write(const std::string& name, const std::string& data) const {
    try {
        atomicWriteAt(fd_.get(), name, data, kFileMode);
    } catch (const FileError& failure) {
        // Thrown again with the full path, keeping the error code.
        throw FileError("write", path_ / name, failure.code());
    }
}

// The mode counts only when `flags` holds O_CREAT, and the umask still applies to it.
FileDescriptor MachineFolder::open(const std::string& name, int flags) const {
    FileDescriptor fd(
        ::openat(fd_.get(), name.c_str(), flags | O_CLOEXEC | O_NOCTTY | linkFlag(), kFileMode));
    if (fd.get() < 0)
        throw FileError("open", path_ / name, errno);
    return fd;
}

}  // namespace zavrino::platform
