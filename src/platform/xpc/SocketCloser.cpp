#include "platform/xpc/SocketCloser.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/FileDescriptor.hpp"
#include "foundation/FileSystem.hpp"

// Older C libraries name the thread a timer signals only by the union member.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace zavrino::platform {

namespace {

/// Cuts short a close that waits in a closer's thread: a close waiting for a lingering socket ends once a
/// signal is pending for its thread (what the close leaves undone, the kernel finishes on its own). Only a
/// closer's thread is ever sent it, by a timer of its own.
int interruptSignal() {
    return SIGRTMIN + 7;
}

/// How long a close goes on before it is interrupted, and again after each interrupt while it still
/// waits. Nothing of the process's own is lost by it: the sockets closed there hold what a peer passed.
/// Short, because the caller may wait for one of these closes for each connection in a whole accept
/// queue of the user's, and the connections of others queued behind them wait as long.
constexpr long kInterruptNanoseconds = 2'000'000;

void interrupted(int) {}

/// A timer of the calling thread that, armed, sends it the interrupt signal over and over; its close
/// waits unbounded where the system has no timer to spare.
class InterruptTimer {
  public:
    InterruptTimer() {
        sigset_t own;
        ::sigemptyset(&own);
        ::sigaddset(&own, interruptSignal());
        // The thread that made this one may have kept it blocked.
        ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = interruptSignal();
        event.sigev_notify_thread_id = ::gettid();
        made_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    }
    ~InterruptTimer() {
        if (made_)
            ::timer_delete(timer_);
    }
    InterruptTimer(const InterruptTimer&) = delete;
    InterruptTimer& operator=(const InterruptTimer&) = delete;

    void arm() { set(kInterruptNanoseconds); }
    void disarm() { set(0); }

  private:
    void set(long nanoseconds) {
        if (!made_)
            return;
        const itimerspec every{{0, nanoseconds}, {0, nanoseconds}};
        ::timer_settime(timer_, 0, &every, nullptr);
    }

    timer_t timer_{};
    bool made_ = false;
};

/// The descriptors in `fd`'s receive queue, as the kernel counts them for its own process (Linux 5.7);
/// none when it does not say.
std::optional<unsigned long> queuedDescriptors(int fd) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    const FileDescriptor info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (info.get() < 0)
        return std::nullopt;
    char text[4096];
    std::size_t size = 0;
    while (size < sizeof text) {
        const ssize_t count = ::read(info.get(), text + size, sizeof text - size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        size += static_cast<std::size_t>(count);
    }
    const std::string_view all(text, size);
    constexpr std::string_view lead = "scm_fds:";
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size());
        std::string_view line = all.substr(at, end - at);
        if (line.substr(0, lead.size()) == lead) {
            line.remove_prefix(lead.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            unsigned long count = 0;
            const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), count);
            if (error != std::errc() || rest != line.data() + line.size())
                return std::nullopt;
            return count;
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

struct SocketCloser::State {
    std::mutex mutex;
    /// The sockets waiting for their user's thread, oldest first, with the keys to report.
    std::map<uid_t, std::deque<std::pair<int, std::uint64_t>>> waiting;
    /// The users whose thread runs.
    std::set<uid_t> running;
    std::vector<std::uint64_t> closed;
    FileDescriptor wakeUp;
};

SocketCloser::SocketCloser() : state_(std::make_shared<State>()) {
    state_->wakeUp = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (state_->wakeUp.get() < 0)
        throw FileError("eventfd", "", errno);
    // Before any closer's thread runs, and never undone: a thread outlives its closer. Without
    // SA_RESTART, so that the interrupted wait ends rather than starts again.
    struct sigaction action {};
    action.sa_handler = interrupted;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(interruptSignal(), &action, nullptr) != 0)
        throw FileError("sigaction", "", errno);
}

SocketCloser::~SocketCloser() = default;

bool SocketCloser::mayHoldDescriptors(int fd) {
    // Once the receiving side is shut, the peer's sends fail: what the socket holds now is all it will.
    if (::shutdown(fd, SHUT_RD) != 0 && errno != ENOTCONN)
        return true;
    int unread = 0;
    if (::ioctl(fd, SIOCINQ, &unread) == 0 && unread == 0)
        return false;
    const auto descriptors = queuedDescriptors(fd);
    return !descriptors || *descriptors > 0;
}

bool SocketCloser::close(uid_t user, int fd, std::uint64_t key) {
    // The peer learns at once that the connection has ended, however long its close waits.
    ::shutdown(fd, SHUT_RDWR);
    if (!mayHoldDescriptors(fd)) {
        ::close(fd);
        return true;
    }
    const std::lock_guard lock(state_->mutex);
    state_->waiting[user].emplace_back(fd, key);
    if (state_->running.contains(user))
        return false;
    try {
        std::thread([state = state_, user] { closeInTurn(state, user); }).detach();
        state_->running.insert(user);
    } catch (const std::system_error&) {
        // No thread to be had now: the socket waits, and the user's next close tries again.
    }
    return false;
}

void SocketCloser::closeInTurn(const std::shared_ptr<State>& state, uid_t user) {
    InterruptTimer interrupts;
    while (true) {
        std::pair<int, std::uint64_t> next;
        {
            const std::lock_guard lock(state->mutex);
            auto& queue = state->waiting[user];
            if (queue.empty()) {
                state->waiting.erase(user);
                state->running.erase(user);
                return;
            }
            next = queue.front();
            queue.pop_front();
        }
        interrupts.arm();
        ::close(next.first);
        interrupts.disarm();
        {
            const std::lock_guard lock(state->mutex);
            state->closed.push_back(next.second);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(state->wakeUp.get(), &one, sizeof one);
    }
}

int SocketCloser::descriptor() const {
    return state_->wakeUp.get();
}

std::vector<std::uint64_t> SocketCloser::closed() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(state_->wakeUp.get(), &count, sizeof count);
    const std::lock_guard lock(state_->mutex);
    return std::exchange(state_->closed, {});
}

}  // namespace zavrino::platform
