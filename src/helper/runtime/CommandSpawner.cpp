#include "helper/runtime/CommandSpawner.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "helper/runtime/CancellationState.hpp"
#include "helper/runtime/ChildProcessError.hpp"
#include "helper/runtime/CommandError.hpp"
#include "helper/runtime/CommandRunner.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {

namespace {

// What goes over the channel, each message framed by its length. From the maker: a run, or the cancel
// of the run going. From the spawner, one per run: its result or how it failed.
constexpr char kRun = 'R';
constexpr char kCancel = 'C';
constexpr char kResult = 'O';
constexpr char kTimedOut = 'T';
constexpr char kChildProcessFailed = 'E';
constexpr char kCancelled = 'X';
constexpr char kFailed = 'F';

/// More than any run asks for or any result brings back: what claims more is no message of ours.
constexpr std::uint32_t kMessageLimit = 64u << 20;

/// Builds one message.
class Writer {
  public:
    explicit Writer(char kind) : bytes_(1, kind) {}
    template <class Number>
    Writer& number(Number value) {
        bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    Writer& text(const std::string& value) {
        number<std::uint64_t>(value.size());
        bytes_ += value;
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

/// Reads one message; throws `std::runtime_error` past its end.
class Reader {
  public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}
    char kind() { return number<char>(); }
    template <class Number>
    Number number() {
        Number value{};
        std::memcpy(&value, take(sizeof value), sizeof value);
        return value;
    }
    std::string text() {
        const auto size = number<std::uint64_t>();
        if (size > bytes_.size() - at_)
            throw std::runtime_error("a message cut short");
        return {take(static_cast<std::size_t>(size)), static_cast<std::size_t>(size)};
    }

  private:
    const char* take(std::size_t size) {
        if (size > bytes_.size() - at_)
            throw std::runtime_error("a message cut short");
        const char* start = bytes_.data() + at_;
        at_ += size;
        return start;
    }
    const std::string& bytes_;
    std::size_t at_ = 0;
};

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::read(fd, data, size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

bool writeMessage(int fd, const std::string& message) {
    const auto size = static_cast<std::uint32_t>(message.size());
    return writeAll(fd, reinterpret_cast<const char*>(&size), sizeof size) &&
           writeAll(fd, message.data(), message.size());
}

/// None at the channel's end, or for what is no message of ours.
std::optional<std::string> readMessage(int fd) {
    std::uint32_t size = 0;
    if (!readAll(fd, reinterpret_cast<char*>(&size), sizeof size) || size == 0 || size > kMessageLimit)
        return std::nullopt;
    std::string message(size, '\0');
    if (!readAll(fd, message.data(), size))
        return std::nullopt;
    return message;
}

/// Runs what `request` asks for here, watching `channel` for a cancel, and tells how it went.
std::string answer(const std::string& request, int channel) {
    try {
        Reader reader(request);
        reader.kind();
        const auto timeout = reader.number<double>();
        const auto outputLimit = reader.number<std::uint64_t>();
        const auto errorLimit = reader.number<std::uint64_t>();
        const std::string executable = reader.text();
        std::vector<std::string> arguments;
        for (auto count = reader.number<std::uint64_t>(); count > 0; --count)
            arguments.push_back(reader.text());
        // The maker writes nothing more until it cancels (or ends): whatever comes is the cancel.
        const CancellationToken cancellation(
            std::make_shared<const CancellationState>(CancellationState::Watched{channel}));
        const CommandResult result =
            CommandRunner().run(executable, arguments, timeout, outputLimit, errorLimit, cancellation);
        return Writer(kResult)
            .number<std::int32_t>(result.processID)
            .number<std::int32_t>(result.parentProcessID)
            .number<std::uint8_t>(result.succeeded ? 1 : 0)
            .text(result.termination)
            .text(result.standardOutput)
            .text(result.standardError)
            .bytes();
    } catch (const CommandError&) {
        return Writer(kTimedOut).bytes();
    } catch (const ChildProcessError& error) {
        return Writer(kChildProcessFailed)
            .number<std::int32_t>(static_cast<std::int32_t>(error.reason()))
            .text(error.description())
            .bytes();
    } catch (const runtime::CancellationError&) {
        return Writer(kCancelled).bytes();
    } catch (const std::exception& error) {
        return Writer(kFailed).text(error.what()).bytes();
    }
}

}  // namespace

std::shared_ptr<CommandSpawner> CommandSpawner::start() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    const pid_t maker = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        // Dies with the thread that made it; should that have ended already, no signal will come.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != maker)
            ::_exit(0);
        serve(ends[1]);
    }
    const int forkError = errno;
    ::close(ends[1]);
    if (child < 0) {
        ::close(ends[0]);
        throw std::system_error(forkError, std::generic_category(), "fork");
    }
    return std::shared_ptr<CommandSpawner>(new CommandSpawner(child, ends[0]));
}

CommandSpawner::CommandSpawner(pid_t processID, int channel) : processID_(processID), channel_(channel) {}

CommandSpawner::~CommandSpawner() {
    bury();
}

void CommandSpawner::serve(int channel) {
    // The stop signals go to the whole group; the maker takes them, and may then still need a run.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        ::sigaction(signal, &ignore, nullptr);
    // Nothing of the maker's but the standard descriptors (where its log goes) and the channel.
    if (channel > STDERR_FILENO + 1)
        ::syscall(SYS_close_range, STDERR_FILENO + 1, channel - 1, 0);
    ::syscall(SYS_close_range, channel + 1, ~0U, 0);
    while (const std::optional<std::string> request = readMessage(channel)) {
        // A cancel that crossed the result of its run asks for nothing more.
        if (request->front() != kRun)
            continue;
        if (!writeMessage(channel, answer(*request, channel)))
            break;
    }
    // Nothing of the maker's to run at exit: this copy of it only ends.
    ::_exit(0);
}

CommandResult CommandSpawner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                  double timeout, std::size_t outputLimit, std::size_t errorLimit,
                                  const CancellationToken& cancellation) {
    cancellation.throwIfCancelled();
    const std::lock_guard lock(mutex_);
    if (gone_)
        throw ChildProcessError(ChildProcessError::Reason::spawnerGone,
                                "could not start " + executable + ": the spawner has ended");
    Writer request(kRun);
    request.number<double>(timeout)
        .number<std::uint64_t>(outputLimit)
        .number<std::uint64_t>(errorLimit)
        .text(executable)
        .number<std::uint64_t>(arguments.size());
    for (const std::string& argument : arguments)
        request.text(argument);
    if (!writeMessage(channel_, request.bytes())) {
        bury();
        throw ChildProcessError(ChildProcessError::Reason::spawnerGone,
                                "could not start " + executable + ": the spawner has ended");
    }
    bool cancelled = false;
    const std::string reply = awaitReply(executable, cancellation, cancelled);
    // A result that comes after the cancel is dropped, as the runner drops one.
    if (cancelled)
        throw runtime::CancellationError();
    try {
        Reader reader(reply);
        switch (reader.kind()) {
            case kResult: {
                CommandResult result;
                result.processID = reader.number<std::int32_t>();
                result.parentProcessID = reader.number<std::int32_t>();
                result.succeeded = reader.number<std::uint8_t>() != 0;
                result.termination = reader.text();
                result.standardOutput = reader.text();
                result.standardError = reader.text();
                return result;
            }
            case kTimedOut:
                throw CommandError(CommandError::Code::timedOut);
            case kChildProcessFailed: {
                const auto reason = static_cast<ChildProcessError::Reason>(reader.number<std::int32_t>());
                throw ChildProcessError(reason, reader.text());
            }
            case kCancelled:
                throw runtime::CancellationError();
            case kFailed:
                throw ChildProcessError(ChildProcessError::Reason::watchFailed, reader.text());
            default:
                throw std::runtime_error("a reply of no known kind");
        }
    } catch (const std::runtime_error& error) {
        throw ChildProcessError(ChildProcessError::Reason::watchFailed,
                                "could not learn how " + executable + " ended: " + error.what());
    }
}

std::string CommandSpawner::awaitReply(const std::string& executable, const CancellationToken& cancellation,
                                       bool& cancelled) {
    while (true) {
        if (!cancelled && cancellation.isCancelled()) {
            cancelled = true;
            // A spawner that has gone ends the wait below all the same.
            writeMessage(channel_, Writer(kCancel).bytes());
        }
        pollfd watched[] = {
            {channel_, POLLIN, 0},
            {cancelled ? -1 : cancellation.descriptor(), POLLIN, 0},
        };
        if (::ppoll(watched, std::size(watched), nullptr, nullptr) < 0 && errno != EINTR) {
            const int code = errno;
            bury();
            throw ChildProcessError(ChildProcessError::Reason::watchFailed,
                                    "could not watch " + executable + ": " + std::strerror(code));
        }
        if (watched[0].revents != 0)
            break;
    }
    std::optional<std::string> reply = readMessage(channel_);
    if (!reply) {
        // Its children die with it.
        bury();
        throw ChildProcessError(ChildProcessError::Reason::watchFailed,
                                "could not learn how " + executable + " ended: the spawner has ended");
    }
    return std::move(*reply);
}

void CommandSpawner::bury() noexcept {
    if (gone_)
        return;
    gone_ = true;
    ::close(channel_);
    // Its own child, not reaped yet, so the process ID still names it.
    ::kill(processID_, SIGKILL);
    while (::waitpid(processID_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace zavrino
