#include "platform/simulated/SimulatedWorkspaceNotices.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/FileSystem.hpp"
#include "foundation/FileWatchThread.hpp"
#include "foundation/FileWatcher.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoticeFile = "workspace-notices";
constexpr const char* kLockFile = "workspace-notices.lock";
// Longer than any notice's name: a line that grows past it without ending is garbage.
constexpr std::size_t kMaxLineBytes = 256;
// Replacements in a row that one delivery follows before it waits for the next change notice.
constexpr int kMaxFilesPerDelivery = 8;

/// A descriptor closed at the end of its scope.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

/// Reads the lines writers append to the notice file, following the file when a writer replaces it.
/// Used by one thread at a time.
class NoticeFileReader {
  public:
    /// Starts at the end of the file as it is now: what was posted before is not replayed. Creates
    /// the file when missing, so the reader holds the first file from the start and follows it even
    /// when a writer replaces it before the reader's first look.
    explicit NoticeFileReader(fs::path file) : file_(std::move(file)) {
        fd_.reset(::open(file_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
        if (fd_.get() >= 0 && ::lseek(fd_.get(), 0, SEEK_END) < 0)
            fd_.reset();
    }

    /// The notices appended since the last call, in file order.
    std::vector<WorkspaceNotice> takeNew() {
        std::vector<WorkspaceNotice> notices;
        for (int files = 0; files < kMaxFilesPerDelivery; ++files) {
            if (fd_.get() < 0) {
                // A file that appeared (or replaced ours) holds only notices we have not seen.
                fd_.reset(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
                partial_.clear();
                if (fd_.get() < 0)
                    break;
            }
            drain(notices);
            if (isCurrent())
                break;
            fd_.reset();
        }
        return notices;
    }

  private:
    void drain(std::vector<WorkspaceNotice>& notices) {
        char buffer[4096];
        while (true) {
            ssize_t count = ::read(fd_.get(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            partial_.append(buffer, static_cast<std::size_t>(count));
            std::size_t start = 0;
            for (std::size_t end = partial_.find('\n'); end != std::string::npos;
                 end = partial_.find('\n', start)) {
                if (auto notice =
                        workspaceNoticeFromString(std::string_view(partial_).substr(start, end - start)))
                    notices.push_back(*notice);
                start = end + 1;
            }
            partial_.erase(0, start);
            if (partial_.size() > kMaxLineBytes)
                partial_.clear();
        }
    }

    /// Whether the open descriptor is still the file at the path (not replaced or removed).
    bool isCurrent() const {
        struct stat open {};
        struct stat named {};
        if (::fstat(fd_.get(), &open) != 0 || ::stat(file_.c_str(), &named) != 0)
            return false;
        return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    }

    fs::path file_;
    Descriptor fd_;
    std::string partial_;
};

class NoticeFileSubscription final : public NoticeSubscription {
  public:
    /// `watcher` already watches the file, so nothing posted after the reader took its starting
    /// point goes unnoticed.
    NoticeFileSubscription(FileWatcher watcher, const fs::path& file, WorkspaceNotices::Handler onNotice)
        : reader_(file),
          onNotice_(std::move(onNotice)),
          thread_(std::move(watcher), [this](const std::vector<fs::path>&) { deliver(); }) {}

  private:
    void deliver() {
        for (WorkspaceNotice notice : reader_.takeNew())
            onNotice_(notice);
    }

    NoticeFileReader reader_;
    WorkspaceNotices::Handler onNotice_;
    // Last: stopped first, so the handler never runs on a half-destroyed subscription.
    FileWatchThread thread_;
};

}  // namespace

SimulatedWorkspaceNotices::SimulatedWorkspaceNotices(fs::path machine, std::size_t rotationBytes)
    : machine_(std::move(machine)), rotationBytes_(rotationBytes) {}

SimulatedWorkspaceNotices::SimulatedWorkspaceNotices(const Paths& paths)
    : SimulatedWorkspaceNotices(paths.simulatedMachine()) {}

fs::path SimulatedWorkspaceNotices::file() const {
    return machine_ / kNoticeFile;
}

std::unique_ptr<NoticeSubscription> SimulatedWorkspaceNotices::observe(Handler onNotice) {
    try {
        createDirectories(machine_, 0755);
        FileWatcher watcher({file()});
        return std::make_unique<NoticeFileSubscription>(std::move(watcher), file(), std::move(onNotice));
    } catch (const FileError&) {
        return nullptr;
    } catch (const std::system_error&) {
        return nullptr;
    }
}

void SimulatedWorkspaceNotices::post(WorkspaceNotice notice) const {
    createDirectories(machine_, 0755);
    const fs::path lockPath = machine_ / kLockFile;
    Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.get() < 0)
        throw FileError("open", lockPath, errno);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            throw FileError("flock", lockPath, errno);
    }

    const fs::path path = file();
    const std::string line = std::string(toString(notice)) + "\n";
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        throw FileError("open", path, errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        throw FileError("fstat", path, errno);
    if (static_cast<std::size_t>(status.st_size) >= rotationBytes_) {
        fd.reset();
        atomicWrite(path, line, 0644);
        return;
    }
    ssize_t written;
    do {
        written = ::write(fd.get(), line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(line.size()))
        throw FileError("write", path, written < 0 ? errno : EIO);
}

}  // namespace zavrino::platform
