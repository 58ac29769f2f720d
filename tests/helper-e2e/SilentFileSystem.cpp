#include "SilentFileSystem.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ChildProgram.hpp"

namespace zavrino::testing {

namespace {

constexpr std::uint64_t kRoot = FUSE_ROOT_ID;
constexpr std::uint64_t kFile = 2;

fuse_attr attributes(std::uint64_t node, uid_t user) {
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = node == kRoot ? (S_IFDIR | 0755) : (S_IFREG | 0666);
    attr.nlink = node == kRoot ? 2 : 1;
    attr.uid = user;
    attr.gid = user;
    attr.blksize = 4096;
    return attr;
}

/// Answers `unique` with `error` (a positive errno, or 0) and `payload`.
void answer(int device, std::uint64_t unique, int error, const void* payload = nullptr,
            std::size_t size = 0) {
    char reply[sizeof(fuse_out_header) + 256];
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    std::memcpy(reply, &header, sizeof header);
    if (size > 0)
        std::memcpy(reply + sizeof header, payload, size);
    [[maybe_unused]] const ssize_t written = ::write(device, reply, header.len);
}

/// Serves the file system on `device` until `program` ends; reports each write it holds on `reports`.
[[noreturn]] void serve(int device, int program, int reports, uid_t user) {
    static char request[FUSE_MIN_READ_BUFFER + (1 << 20)];
    while (true) {
        pollfd ready[2] = {{device, POLLIN, 0}, {program, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0 && errno != EINTR)
            ::_exit(1);
        if (ready[1].revents != 0)
            ::_exit(0);
        if ((ready[0].revents & POLLIN) == 0)
            continue;
        const ssize_t count = ::read(device, request, sizeof request);
        if (count < static_cast<ssize_t>(sizeof(fuse_in_header)))
            continue;
        fuse_in_header header;
        std::memcpy(&header, request, sizeof header);
        const char* body = request + sizeof header;
        switch (header.opcode) {
            case FUSE_INIT: {
                fuse_init_in in;
                std::memcpy(&in, body, sizeof in);
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = in.max_readahead;
                out.flags = in.flags & FUSE_WRITEBACK_CACHE;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = 1 << 20;
                out.time_gran = 1;
                out.max_pages = 256;
                answer(device, header.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_LOOKUP: {
                if (header.nodeid != kRoot || std::strcmp(body, "file") != 0) {
                    answer(device, header.unique, ENOENT);
                    break;
                }
                fuse_entry_out out{};
                out.nodeid = kFile;
                out.generation = 1;
                out.entry_valid = 3600;
                out.attr_valid = 3600;
                out.attr = attributes(kFile, user);
                answer(device, header.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR:
            case FUSE_SETATTR: {
                fuse_attr_out out{};
                out.attr_valid = 3600;
                out.attr = attributes(header.nodeid, user);
                answer(device, header.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPEN: {
                fuse_open_out out{};
                out.fh = 1;
                answer(device, header.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_WRITE:
                // Never answered: whoever waits for it waits for ever.
                [[maybe_unused]] ssize_t written;
                written = ::write(reports, "W", 1);
                break;
            case FUSE_RELEASE:
            case FUSE_ACCESS:
                answer(device, header.unique, 0);
                break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break;
            default:
                answer(device, header.unique, ENOSYS);
                break;
        }
    }
}

}  // namespace

SilentFileSystem::SilentFileSystem(const std::filesystem::path& mountPoint, uid_t user,
                                   const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments) {
    int reports[2];
    if (::pipe2(reports, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(texts);
    server_ = ::fork();
    if (server_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        const std::string options = "fd=" + std::to_string(device) +
                                    ",rootmode=40000,user_id=" + std::to_string(user) +
                                    ",group_id=" + std::to_string(user);
        if (device < 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("zavrino-silent", mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
                0) {
            [[maybe_unused]] const ssize_t written = ::write(reports[1], "F", 1);
            ::_exit(1);
        }
        [[maybe_unused]] const ssize_t written = ::write(reports[1], "M", 1);
        const pid_t child = ::fork();
        if (child == 0) {
            // Its parent-death signal is set once it is that user: a change of user clears it.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
                ::getppid() == 1) {
                ::_exit(126);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (child < 0 || pidfd < 0)
            ::_exit(1);
        serve(device, pidfd, reports[1], user);
    }
    ::close(reports[1]);
    reports_ = reports[0];
    if (server_ < 0) {
        ::close(reports_);
        throw std::runtime_error("fork failed");
    }
    char first = 0;
    pollfd mounted{reports_, POLLIN, 0};
    if (::poll(&mounted, 1, 30'000) != 1 || ::read(reports_, &first, 1) != 1 || first != 'M') {
        end();
        throw std::runtime_error("cannot mount a FUSE file system");
    }
}

SilentFileSystem::~SilentFileSystem() {
    end();
}

void SilentFileSystem::end() {
    if (server_ > 0) {
        // Its end answers every request still waiting with an error: what waited for ever ends.
        ::kill(server_, SIGKILL);
        ::waitpid(server_, nullptr, 0);
        server_ = -1;
    }
    if (reports_ >= 0)
        ::close(reports_);
    reports_ = -1;
}

bool SilentFileSystem::running() {
    if (server_ > 0 && ::waitpid(server_, nullptr, WNOHANG) != 0)
        server_ = -1;
    return server_ > 0;
}

bool SilentFileSystem::writeHeld() {
    char report;
    pollfd ready{reports_, POLLIN, 0};
    while (!writeHeld_ && ::poll(&ready, 1, 0) == 1 && ::read(reports_, &report, 1) == 1)
        writeHeld_ = report == 'W';
    return writeHeld_;
}

}  // namespace zavrino::testing
