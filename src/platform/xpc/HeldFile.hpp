#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "foundation/FileDescriptor.hpp"

namespace zavrino::platform {

/// An entry of the file system reached from "/" one name at a time, following no link on the way nor at
/// the end, and held without being opened (O_PATH): holding a device node, a FIFO or a folder only root
/// may enter has none of the effects opening one has. Whoever may change a folder on the way can make
/// the path lead nowhere, but never elsewhere: a link put in a folder's place stops the walk. Move-only.
class HeldFile {
  public:
    /// Holds the entry at the absolute `path`; none when it cannot be reached so, in particular when a
    /// part of it is a link, "." or "..".
    static std::optional<HeldFile> at(const std::filesystem::path& path);

    /// The status of the entry held, a link's own when it is one.
    const struct stat& status() const { return status_; }

    /// Opens the entry held for reading, not by its path: it is the entry whose status was taken. Only a
    /// regular file is opened: -1 for anything else, as when the open fails.
    FileDescriptor openForReading() const;

  private:
    HeldFile(FileDescriptor held, const struct stat& status);

    FileDescriptor held_;
    struct stat status_;
};

}  // namespace zavrino::platform
