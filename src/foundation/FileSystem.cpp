/*
 * Reads, writes, renames and creates files through POSIX calls and reports failures as FileError
 * with the errno value. The three readers end in readOpenFile, which checks type and size on the
 * open descriptor rather than on the path, so the checks hold for the very file that is read. Both
 * ways of writing share writeTemporary, which leaves a synced temporary file beside the target;
 * atomicWriteAt then renames it over the target, while atomicCreate hands it to
 * renameWithoutReplacing. Clean-up calls can overwrite errno, so the code saves it before them.
 */
#include "foundation/FileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "foundation/FileDescriptor.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

FileError::FileError(std::string operation, fs::path path, int code)
    : FileError(std::move(operation), std::move(path), code, std::strerror(code)) {}

// The base class is initialised before the members, so the message is built from `path` before
// `path` is moved into path_.
FileError::FileError(std::string operation, fs::path path, int code, std::string_view reason)
    : Error(operation + " " + path.string() + ": " + std::string(reason)),
      path_(std::move(path)),
      code_(code) {}

bool FileError::isNotFound() const {
    // ENOTDIR counts too: in "a/b/c" with `b` a plain file, nothing can exist at the path.
    return code_ == ENOENT || code_ == ENOTDIR;
}

namespace {

// Makes a rename in `directory` last through a crash: syncing the file covers its contents, not
// its entry in the folder.
void syncDirectory(int folder, const fs::path& directory) {
    FileDescriptor fd(::openat(folder, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        throw FileError("open", directory, errno);
    // EINVAL means the file system does not support syncing a folder; the write is not failed for
    // that.
    if (::fsync(fd.get()) != 0 && errno != EINVAL)
        throw FileError("fsync", directory, errno);
}

// A bare name such as "a.json" has an empty parent, which openat would refuse; "." stands for the
// folder the name is relative to.
fs::path folderOf(const fs::path& path) {
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// For "a.json" and the random value 0x1a2b the name is ".a.json.00001a2b.tmp". A clash is not
// ruled out here; O_EXCL in writeTemporary turns it into an error instead of an overwrite.
std::string temporaryName(const fs::path& path) {
    std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", random());
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about prepending to a string.
    std::string name = ".";
    name += path.filename().string();
    name += suffix;
    name += ".tmp";
    return name;
}

/// Writes `data` to a new temporary file beside `path` (relative to `folder`), synced and with `mode`,
/// and returns its path; on failure nothing is left.
fs::path writeTemporary(int folder, const fs::path& path, std::string_view data, mode_t mode) {
    const fs::path temporary = folderOf(path) / temporaryName(path);
    // Created with 0600 so that other users cannot open the file while it is being filled; `mode`
    // is applied once the data is complete.
    FileDescriptor fd(
        ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        throw FileError("create", temporary, errno);
    // Throws every time, so the code after a failed step is not reached. errno is read first
    // because unlinkat may change it.
    auto fail = [&](const char* operation) {
        int code = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        throw FileError(operation, temporary, code);
    };
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
        }
        // write may take fewer bytes than asked for; the next round goes on from there.
        written += static_cast<std::size_t>(n);
    }
    // fchmod ignores the umask, unlike the mode given to openat, and it comes before fsync so that
    // the mode is set when the file is synced.
    if (::fchmod(fd.get(), mode) != 0)
        fail("chmod");
    if (::fsync(fd.get()) != 0)
        fail("fsync");
    // Closed by hand because close can report a late write error. release() comes first so that
    // the destructor does not close the same number again.
    if (::close(fd.release()) != 0)
        fail("close");
    return temporary;
}

}  // namespace

std::string readFile(const fs::path& path, std::optional<std::size_t> maxBytes) {
    return readFileAt(AT_FDCWD, path, maxBytes, true);
}

std::string readFileAt(int folder, const fs::path& path, std::optional<std::size_t> maxBytes,
                       bool followLinks) {
    // Opened without blocking: opening a FIFO for reading would otherwise wait for a writer forever,
    // and a device could wait for its hardware. Only a regular file is read on.
    FileDescriptor fd(::openat(
        folder, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0)
        throw FileError("open", path, errno);
    return readOpenFile(fd.get(), path, maxBytes);
}

std::string readOpenFile(int fd, const fs::path& path, std::optional<std::size_t> maxBytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw FileError("stat", path, errno);
    if (!S_ISREG(info.st_mode))
        throw FileError("read", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL, "not a regular file");
    // Refuses an oversized file before memory for its size is reserved below.
    if (maxBytes && static_cast<std::size_t>(info.st_size) > *maxBytes)
        throw FileError("read", path, EFBIG);
    std::string data;
    data.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError("read", path, errno);
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
        // The file may have grown since it was measured.
        if (maxBytes && data.size() > *maxBytes)
            throw FileError("read", path, EFBIG);
    }
    return data;
}

void atomicWrite(const fs::path& path, std::string_view data, mode_t mode) {
    atomicWriteAt(AT_FDCWD, path, data, mode);
}

void atomicWriteAt(int folder, const fs::path& path, std::string_view data, mode_t mode) {
    const fs::path temporary = writeTemporary(folder, path, data, mode);
    if (::renameat(folder, temporary.c_str(), folder, path.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        throw FileError("rename", temporary, code);
    }
    // An error from here comes after the rename: the new content is already at `path`, but its
    // entry may not survive a crash.
    syncDirectory(folder, folderOf(path));
}

bool atomicCreate(const fs::path& path, std::string_view data, mode_t mode) {
    const fs::path temporary = writeTemporary(AT_FDCWD, path, data, mode);
    bool created = false;
    try {
        created = renameWithoutReplacing(temporary, path);
    } catch (const FileError&) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (!created) {
        ::unlink(temporary.c_str());
        return false;
    }
    syncDirectory(AT_FDCWD, folderOf(path));
    return true;
}

bool renameWithoutReplacing(const fs::path& from, const fs::path& to) {
    // The kernel checks and renames in one step, so no file can appear at `to` in between, as it
    // could after a separate existence test.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS)
        throw FileError("rename", from, errno);
    // A file system that cannot rename without replacing: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST)
            return false;
        throw FileError("link", to, errno);
    }
    // link leaves `from` in place, so the move is complete only once the old name is removed.
    if (::unlink(from.c_str()) != 0)
        throw FileError("unlink", from, errno);
    return true;
}

std::optional<fs::path> moveAside(const fs::path& path, std::string_view suffix) {
    const std::string base = path.filename().string() + std::string(suffix);
    // Each name is tried by renaming, not looked up first, so one taken at the last moment just
    // leads to the next number.
    for (int n = 1; n <= 100; ++n) {
        fs::path aside = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        if (renameWithoutReplacing(path, aside))
            return aside;
    }
    return std::nullopt;
}

// Works upwards until it meets an existing folder, then creates downwards: for "/a/b/c" with only
// "/a" present, it makes "/a/b", then "/a/b/c". An empty path, the parent of a bare file name,
// needs nothing.
void createDirectories(const fs::path& path, mode_t mode) {
    if (path.empty())
        return;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode))
            throw FileError("mkdir", path, ENOTDIR);
        return;
    }
    // The root is its own parent; comparing the two ends the recursion there.
    if (path.has_parent_path() && path.parent_path() != path)
        createDirectories(path.parent_path(), mode);
    if (::mkdir(path.c_str(), mode) != 0) {
        int code = errno;
        // Made by someone else meanwhile: an existing folder keeps its mode.
        if (code == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return;
        throw FileError("mkdir", path, code);
    }
    // mkdir applied the umask; the folder gets the mode asked for.
    if (::chmod(path.c_str(), mode) != 0)
        throw FileError("chmod", path, errno);
}

void setPermissions(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0)
        throw FileError("chmod", path, errno);
}

std::optional<mode_t> permissions(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    // Drops the file type bits and keeps the permissions together with setuid, setgid and sticky.
    return info.st_mode & 07777;
}

}  // namespace zavrino::platform
