/*
 * Turns inotify events on folders into a list of changed files. The constructor stores each file
 * with the watch number of its folder, and takeChanges matches events against that pair of number
 * and file name. waitForChanges only adds a poll before it. The object owns the inotify
 * descriptor, and closing that ends all its watches.
 */
#include "foundation/FileWatcher.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "foundation/FileSystem.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t watchedEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;

}  // namespace

FileWatcher::FileWatcher(std::vector<fs::path> files) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        throw FileError("inotify_init1", fs::path(), errno);
    for (fs::path& file : files) {
        fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
        // Adding the same folder again returns the same watch number, so "d/a" and "d/b" differ
        // only by name when events are matched.
        int watch = ::inotify_add_watch(fd_, folder.c_str(), watchedEvents | IN_ONLYDIR);
        if (watch < 0) {
            int code = errno;
            // The destructor will not run after a throw from here, and closing may change errno,
            // hence the copy in `code`.
            close();
            throw FileError("inotify_add_watch", folder, code);
        }
        files_.push_back({std::move(file), watch});
    }
}

FileWatcher::~FileWatcher() {
    close();
}

FileWatcher::FileWatcher(FileWatcher&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), files_(std::move(other.files_)) {}

FileWatcher& FileWatcher::operator=(FileWatcher&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        files_ = std::move(other.files_);
    }
    return *this;
}

void FileWatcher::close() noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::vector<fs::path> FileWatcher::takeChanges() {
    std::vector<bool> changed(files_.size(), false);
    // Holds at least 16 events with names of the greatest length; a read into a buffer too small
    // for the next event would fail.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    while (fd_ >= 0) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // EAGAIN: nothing more is pending
        for (ssize_t offset = 0; offset < n;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            std::string_view name(buffer + offset + sizeof(inotify_event), event.len);
            name = name.substr(0, name.find('\0'));  // the kernel pads the name with NULs
            // event.len includes the padding, so the step must use it and not the trimmed name.
            // For "a.json" it is 16, which with the 16-byte header moves the offset by 32.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                // An overflow event belongs to no watch, so it cannot be matched to a file.
                std::fill(changed.begin(), changed.end(), true);
                continue;
            }
            for (std::size_t i = 0; i < files_.size(); ++i) {
                // Several events for one file set the same flag, which is why the file is listed
                // once.
                if (files_[i].watch == event.wd && files_[i].file.filename() == name)
                    changed[i] = true;
            }
        }
    }
    std::vector<fs::path> result;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (changed[i])
            result.push_back(files_[i].file);
    }
    return result;
}

std::vector<fs::path> FileWatcher::waitForChanges(std::chrono::milliseconds timeout) {
    pollfd entry{fd_, POLLIN, 0};
    int ready;
    do {
        // A negative timeout makes poll wait without limit.
        ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return {};
    return takeChanges();
}

}  // namespace zavrino::platform
