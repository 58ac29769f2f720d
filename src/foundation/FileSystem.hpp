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

/// Replaces `path` atomically: a temporary file in the same folder is written, synced, given `mode`,
/// renamed over `path`, and the folder is synced. Readers see the old or the new file, never a part.
void atomicWrite(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

/// Creates `path` and any missing parents; folders it creates get `mode` (the umask does not apply).
/// Existing folders are left as they are.
void createDirectories(const std::filesystem::path& path, mode_t mode);

void setPermissions(const std::filesystem::path& path, mode_t mode);

/// The permission bits of `path` (without following a final link), or none when it does not exist.
std::optional<mode_t> permissions(const std::filesystem::path& path);

}  // namespace zavrino::platform
