#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace zavrino::platform {

/// Change notices for a few files through inotify. The folders that hold the files are watched, not
/// the files themselves, so every way a file changes is seen: written in place, replaced atomically
/// (renamed over), created, removed or renamed away. Notices about other files in those folders
/// (a writer's temporary file, for one) are left out.
///
/// No thread of its own: the owner waits on `descriptor()` (poll, an event loop) or calls
/// `waitForChanges`. Use from one thread at a time.
class FileWatcher {
  public:
    /// Throws `FileError` when inotify is unavailable or a folder cannot be watched (it does not
    /// exist, for one).
    explicit FileWatcher(std::vector<std::filesystem::path> files);
    ~FileWatcher();
    FileWatcher(FileWatcher&& other) noexcept;
    FileWatcher& operator=(FileWatcher&& other) noexcept;
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    /// Non-blocking descriptor that is readable while notices are pending.
    int descriptor() const { return fd_; }

    /// Reads every pending notice without blocking and answers the watched files that changed, each
    /// once, in the order given at construction. When the kernel dropped notices (its queue
    /// overflowed) every file counts as changed.
    std::vector<std::filesystem::path> takeChanges();

    /// Waits at most `timeout` for a notice, then takes the pending ones (empty when none came).
    std::vector<std::filesystem::path> waitForChanges(std::chrono::milliseconds timeout);

  private:
    struct Watched {
        std::filesystem::path file;
        int watch;  // the watch of its folder; files in one folder share it
    };

    void close() noexcept;

    int fd_ = -1;
    std::vector<Watched> files_;
};

}  // namespace zavrino::platform
