#include "foundation/EarlierFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "foundation/FileDescriptor.hpp"
#include "foundation/FileSystem.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

/// Whether `path` is still the version of a file that `seen` describes.
bool unchanged(const fs::path& path, const struct stat& seen) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && sameFile(now, seen) && now.st_size == seen.st_size &&
           now.st_mtim.tv_sec == seen.st_mtim.tv_sec && now.st_mtim.tv_nsec == seen.st_mtim.tv_nsec;
}

/// Removes `path` while it is still the file `copied` describes; true when it is gone.
bool removeIfUnchanged(const fs::path& path, const struct stat& copied) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0)
        return errno == ENOENT;
    if (!sameFile(now, copied))
        return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

EarlierFile::Outcome EarlierFile::takeOver(const fs::path& destination, const Logger& logger) const {
    // Never through a link, and without waiting on a FIFO or a device: only a regular file is read.
    FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (fd.get() < 0) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR)
            return Outcome::absent;
        if (code == ELOOP)
            return leaveAlone("it is a symbolic link", logger);
        return leaveAlone(FileError("open", path_, code).description(), logger);
    }
    struct stat earlier {};
    if (::fstat(fd.get(), &earlier) != 0)
        return leaveAlone(FileError("stat", path_, errno).description(), logger);
    if (!S_ISREG(earlier.st_mode))
        return leaveAlone("it is not a regular file", logger);
    if (earlier.st_uid != ::geteuid())
        return leaveAlone("it belongs to user id " + std::to_string(earlier.st_uid), logger);

    // The new place may lead to the earlier file itself, through a link to its folder.
    struct stat named {};
    if (::stat(destination.c_str(), &named) == 0 && sameFile(named, earlier))
        return Outcome::inUse;

    struct stat existing {};
    const bool replacing = ::lstat(destination.c_str(), &existing) == 0;
    if (!replacing) {
        if (const int code = errno; code != ENOENT && code != ENOTDIR)
            return leaveAlone(FileError("stat", destination, code).description(), logger);
    } else if (!holdsOnlyBookkeeping(destination, existing)) {
        return setAside(destination, logger);
    }
    try {
        const std::string data = readOpenFile(fd.get(), path_, maxBytes_);
        createDirectories(destination.parent_path(), kFolderMode);
        // Another process may have made or changed the file meanwhile; it is kept then. (There is no lock
        // between processes: a change in the instant between the look and the rename can be lost.)
        if (replacing) {
            if (!unchanged(destination, existing))
                return setAside(destination, logger);
            atomicWrite(destination, data, kFileMode);
        } else if (!atomicCreate(destination, data, kFileMode)) {
            return setAside(destination, logger);
        }
    } catch (const FileError& error) {
        return leaveAlone(error.description(), logger);
    }

    // A file put there meanwhile is not the one copied: it stays, and is set aside at the next start.
    if (!removeIfUnchanged(path_, earlier)) {
        logger.error(
            "Earlier file %s was taken over as %s but stays where it is: it changed or could not be "
            "removed",
            path_.string(), destination.string());
        return Outcome::taken;
    }
    if (replacing)
        logger.notice(
            "Earlier file %s was taken over as %s, which held only what the application keeps for "
            "itself",
            path_.string(), destination.string());
    else
        logger.notice("Earlier file %s was taken over as %s", path_.string(), destination.string());
    return Outcome::taken;
}

bool EarlierFile::holdsOnlyBookkeeping(const fs::path& destination, const struct stat& existing) const {
    if (!onlyBookkeeping_ || !S_ISREG(existing.st_mode) || existing.st_uid != ::geteuid())
        return false;
    FileDescriptor fd(::open(destination.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !sameFile(opened, existing))
        return false;
    try {
        return onlyBookkeeping_(readOpenFile(fd.get(), destination, maxBytes_));
    } catch (const FileError&) {
        return false;
    }
}

EarlierFile::Outcome EarlierFile::setAside(const fs::path& destination, const Logger& logger) const {
    std::optional<fs::path> aside;
    try {
        aside = moveAside(path_, ".superseded");
    } catch (const FileError& error) {
        // Gone meanwhile: another start of the application took it over at the same time.
        if (error.isNotFound())
            return Outcome::superseded;
        return leaveAlone(error.description(), logger);
    }
    if (!aside)
        return leaveAlone("every name to keep it aside is taken", logger);
    logger.notice("Earlier file %s was not taken over: %s is newer and kept; the earlier one is kept as %s",
                  path_.string(), destination.string(), aside->filename().string());
    return Outcome::superseded;
}

EarlierFile::Outcome EarlierFile::leaveAlone(std::string_view reason, const Logger& logger) const {
    logger.error("Earlier file %s is left where it is: %s", path_.string(), reason);
    return Outcome::leftAlone;
}

}  // namespace zavrino::platform
