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

/// Removes `path` while it is still the file `copied` describes; true when it is gone.
bool removeIfUnchanged(const fs::path& path, const struct stat& copied) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0)
        return errno == ENOENT;
    if (now.st_dev != copied.st_dev || now.st_ino != copied.st_ino)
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

    struct stat existing {};
    if (::lstat(destination.c_str(), &existing) == 0)
        return setAside(destination, logger);
    if (const int code = errno; code != ENOENT && code != ENOTDIR)
        return leaveAlone(FileError("stat", destination, code).description(), logger);
    try {
        const std::string data = readOpenFile(fd.get(), path_, maxBytes_);
        createDirectories(destination.parent_path(), kFolderMode);
        // Another process may have made the file meanwhile; it is kept then.
        if (!atomicCreate(destination, data, kFileMode))
            return setAside(destination, logger);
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
    logger.notice("Earlier file %s was taken over as %s", path_.string(), destination.string());
    return Outcome::taken;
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
