#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

namespace zavrino::platform {

/// What tells one state of a file's contents from another without reading them: the file (device and
/// inode) and what the file system changes whenever the contents change (size, modification and change
/// times). The change time cannot be set back by the file's owner, so a rewrite shows even when the
/// size and the modification time are put back as they were.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileIdentity of(const struct stat& status);
    /// Of the open file `fd`; none when fstat fails.
    static std::optional<FileIdentity> ofDescriptor(int fd);

    /// The same file, whatever state its contents are in.
    bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    bool operator==(const FileIdentity& other) const;
};

}  // namespace zavrino::platform
