#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Error.hpp"

namespace zavrino::platform {

/// A failed file operation: the path, the operation and the system's reason (errno).
class FileError : public Error {
  public:
    FileError(std::string operation, std::filesystem::path path, int code);
    /// With a reason of its own in place of the system's text for `code`.
    FileError(std::string operation, std::filesystem::path path, int code, std::string_view reason);
    int code() const { return code_; }
    const std::filesystem::path& path() const { return path_; }
    bool isNotFound() const;

  private:
    std::filesystem::path path_;
    int code_;
};

/// Reads a whole regular file. Anything else at `path` (a FIFO, a device, a socket, a folder) is
/// refused without waiting for it ("not a regular file", code EISDIR for a folder, else EINVAL). With
/// `maxBytes`, a file larger than that is refused before it is read (code EFBIG).
std::string readFile(const std::filesystem::path& path, std::optional<std::size_t> maxBytes = std::nullopt);

/// readFile of `name` relative to the open folder `folder` (AT_FDCWD: the working folder). Without
/// `followLinks`, a link at `name` is refused (code ELOOP) instead of followed.
std::string readFileAt(int folder, const std::filesystem::path& name, std::optional<std::size_t> maxBytes,
                       bool followLinks);

/// readFile of the file open at `fd`, from where it stands; `path` names it in errors.
std::string readOpenFile(int fd, const std::filesystem::path& path, std::optional<std::size_t> maxBytes);

/// Replaces `path` atomically: a temporary file in the same folder is written, synced, given `mode`,
/// renamed over `path`, and the folder is synced. Readers see the old or the new file, never a part.
void atomicWrite(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

/// atomicWrite of `name` relative to the open folder `folder` (AT_FDCWD: the working folder). The rename
/// replaces whatever entry `name` is, a link included, and never writes into the file that was there.
void atomicWriteAt(int folder, const std::filesystem::path& name, std::string_view data, mode_t mode);

/// Like atomicWrite, but never replaces: when an entry (of any kind, a link included) is at `path` or
/// appears there meanwhile, it is left as it was, the temporary file is removed, and the result is false.
bool atomicCreate(const std::filesystem::path& path, std::string_view data, mode_t mode);

/// Renames `from` to `to` in one step unless an entry (of any kind) is at `to`: then nothing changes and
/// the result is false. Throws FileError for any other failure.
bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

/// Renames `path` beside itself to "<name><suffix>", or "<name><suffix>-2", "-3", … when that is taken,
/// never replacing anything. Returns the new path; none when a hundred names are taken. Throws FileError
/// for any other failure.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path, std::string_view suffix);

/// Creates `path` and any missing parents; folders it creates get `mode` (the umask does not apply).
/// Existing folders are left as they are.
void createDirectories(const std::filesystem::path& path, mode_t mode);

void setPermissions(const std::filesystem::path& path, mode_t mode);

/// The permission bits of `path` (without following a final link), or none when it does not exist.
std::optional<mode_t> permissions(const std::filesystem::path& path);

}  // namespace zavrino::platform
