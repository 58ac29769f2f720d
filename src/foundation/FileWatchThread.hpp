#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/FileWatcher.hpp"
#include "foundation/NoticeSubscription.hpp"

namespace zavrino::platform {

/// Delivers a `FileWatcher`'s notices from a thread of its own: `onChange` runs on that thread with
/// the files that changed, so a handler that touches main-thread state posts its work to the main
/// executor. Destruction stops the thread and waits for a running handler to finish; after it no
/// handler runs. A handler must not throw, and must not destroy its own `FileWatchThread`.
class FileWatchThread final : public NoticeSubscription {
  public:
    using Handler = std::function<void(const std::vector<std::filesystem::path>& changed)>;

    /// Throws `FileError` when the thread's wake-up descriptor cannot be made.
    FileWatchThread(FileWatcher watcher, Handler onChange);
    ~FileWatchThread() override;
    FileWatchThread(const FileWatchThread&) = delete;
    FileWatchThread& operator=(const FileWatchThread&) = delete;

    /// Notices about `file` through `onChange` (called without arguments), or none when the file's
    /// folder cannot be created (0755) or watched, or no thread can be started.
    static std::unique_ptr<NoticeSubscription> watchFile(const std::filesystem::path& file,
                                                         std::function<void()> onChange);

  private:
    void run();

    FileWatcher watcher_;
    Handler onChange_;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace zavrino::platform
