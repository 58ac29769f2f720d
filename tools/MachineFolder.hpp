#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FileDescriptor.hpp"

namespace zavrino::platform {

/// A folder of the simulated machine, held open and reached from the machine's root one entry at a
/// time, and what the launchd stand-in reads, writes and opens in it, always relative to it. Guarded
/// (the stand-in run as root), it follows no link, neither on the way to a folder nor at an entry it
/// opens: another user who may change a folder on the way cannot lead root's reads and writes elsewhere
/// with a link. Such a link fails with a FileError of code ELOOP, which names it.
class MachineFolder {
  public:
    /// The machine's root at `path`, resolved by the caller (no link in it). Throws FileError.
    MachineFolder(const std::filesystem::path& path, bool guarded);

    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return fd_.get(); }

    /// The folder `relative` (one or more entries, none of them "..") below this one; with `create`,
    /// missing ones are made with mode 0755. Throws FileError.
    MachineFolder folder(const std::filesystem::path& relative, bool create) const;

    /// The names of the entries that are folders, sorted; guarded, links too, so that opening one says
    /// why it is refused.
    std::vector<std::string> folders() const;

    /// This folder's status.
    struct stat status() const;

    /// A file as it was read: where, its content and the status of what was read.
    struct File {
        std::filesystem::path path;
        std::string content;
        struct stat status;
    };
    /// The regular file `name`; none when it is missing, larger than `maxBytes` or cannot be read.
    /// Guarded, a link at `name` is not taken for a missing file: it throws FileError (code ELOOP).
    std::optional<File> read(const std::string& name, std::size_t maxBytes) const;
    /// Replaces `name` atomically with `data`: a new file renamed over it, never a write into the file
    /// that is there. Throws FileError.
    void write(const std::string& name, const std::string& data) const;
    /// Opens `name` with `flags` (created with mode 0644 under O_CREAT). Throws FileError.
    FileDescriptor open(const std::string& name, int flags) const;

  private:
    MachineFolder(FileDescriptor fd, std::filesystem::path path, bool guarded);

    /// Opens the folder `name` of the folder `at`, -1 with errno when it cannot (ELOOP for a link when
    /// guarded).
    int openFolder(int at, const std::filesystem::path& name) const;
    int linkFlag() const;

    FileDescriptor fd_;
    std::filesystem::path path_;
    bool guarded_;
};

}  // namespace zavrino::platform
