/*
 * Runs a FileWatcher on a thread that sleeps in poll on two descriptors: the watcher's own and an
 * eventfd that only signals the end. The destructor writes to the eventfd, joins the thread and
 * closes the descriptor last, since the thread may still be polling it.
 */
#include "foundation/FileWatchThread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "foundation/FileSystem.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

FileWatchThread::FileWatchThread(FileWatcher watcher, Handler onChange)
    : watcher_(std::move(watcher)), onChange_(std::move(onChange)) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0)
        throw FileError("eventfd", fs::path(), errno);
    // The destructor does not run for an object whose constructor throws, so the eventfd is closed
    // here.
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        ::close(stopFd_);
        throw;
    }
}

FileWatchThread::~FileWatchThread() {
    std::uint64_t one = 1;
    // run() never reads the eventfd, so it stays readable: a stop signalled during a handler is
    // seen at the next poll.
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(stopFd_);
}

void FileWatchThread::run() {
    pollfd entries[2] = {{watcher_.descriptor(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (true) {
        int ready = ::poll(entries, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the watcher, so changes still pending at the stop are dropped.
        if (entries[1].revents != 0)
            return;
        // These states would make every further poll return at once and the loop spin.
        if (entries[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return;
        std::vector<fs::path> changed = watcher_.takeChanges();
        if (!changed.empty())
            onChange_(changed);
    }
}

std::unique_ptr<NoticeSubscription> FileWatchThread::watchFile(const fs::path& file,
                                                               std::function<void()> onChange) {
    try {
        createDirectories(file.parent_path(), 0755);
        return std::make_unique<FileWatchThread>(
            FileWatcher({file}),
            [onChange = std::move(onChange)](const std::vector<fs::path>&) { onChange(); });
    } catch (const FileError&) {
        return nullptr;
    } catch (const std::system_error&) {
        return nullptr;
    }
}

}  // namespace zavrino::platform
