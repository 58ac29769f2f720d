// A client of the daemon as a program of its own, for the tests that need a client process whose
// signature, libraries and conduct they choose: the tests copy it and sign the copy (or leave it
// unsigned). The first argument is always the platform root.
//
//   apply <lease>                    applies the lease as the application does
//   puppet apply <lease> | puppet stop <session> | puppet status
//                                    calls as the application does, but takes whatever serves the
//                                    daemon's name for the daemon (as the genuine program can be made to
//                                    under its user's debugger); a status is printed on one line, each of
//                                    its four parts in brackets
//   send-on <fd> <lease>             applies the lease over the connection it was handed as <fd>
//   handoff <program> <lease>        connects, then hands the connection to <program> ("send-on 3")
//   handoff-exec <program> <lease>   connects, leaves the connection to a child of its own, and runs
//                                    <program> ("linger") in its place; the child applies the lease
//                                    once <program> runs
//   send-exec <program> <lease>      sends the request, then runs <program> ("linger") in its place
//   connect-wait <ready> <go> <lease>
//                                    connects, creates the file <ready>, and applies the lease once the
//                                    file <go> exists
//   linger <milliseconds>            waits, then exits
//
// And the attacks of another local user, each going on until the program is ended; each creates the
// file <ready> once it is under way:
//   hold <count> <ready>             keeps <count> connections open, every other one with half a
//                                    request sent, opening a new one whenever the daemon closes one
//   flood <count> <threads> <ready>  starts <threads> idle threads, then keeps <count> connections each
//                                    with a whole status request sent, opening a new one whenever the
//                                    daemon closes one (an unsigned or unknown program never gets further)
//   burst <count> <ready>            calls for the status on <count> threads at once, over and over,
//                                    answering the challenges as the application does
//   unechoed <count> <ready>         keeps <count> connections each with a whole status request sent,
//                                    reading the challenge but never sending it back, and opens a new
//                                    one whenever the daemon closes one
//   pass-lingering <seconds> <ready>
//                                    connects a TCP socket over loopback to a listener of its own that
//                                    never reads, fills its send queue, has it linger <seconds> when it
//                                    is closed, sends a whole health request with that socket attached
//                                    and closes its own copy, so that the daemon's holds the last
//                                    reference
//   pass-lingering-share <seconds> <count> <ready>
//                                    the same over <count> connections, each with a lingering socket of
//                                    its own, which it keeps open; then passes one more such socket with
//                                    each new connection, 16 connections at once, over and over
//   pass-slow-release <folder> <files> <ready>
//                                    makes <files> files in <folder>, each unlinked and of 32,768 extents
//                                    (4 KiB written every 8 KiB over 256 MiB), so that their last close
//                                    takes long, passes each beside a whole health request, and closes its
//                                    own copies; then passes an eventfd with each new connection
//   pass-eventfds <count> <threads> <ready>
//                                    on <threads> threads, connects over and over, each time passing an
//                                    eventfd beside a whole health request, and keeps the last <count>
//                                    connections open; a connection the daemon shut before the send is
//                                    tried again at once
//   pass-never-closing <file> <ready>
//                                    opens <file> (of a file system whose writes are never answered), puts
//                                    it in flight inside a socket pair of its own and closes its copy,
//                                    writes 64 KiB through a second descriptor that it keeps, and passes
//                                    the pair's other end beside a whole health request, so that the
//                                    daemon's close is the file's last; then passes /dev/null with each new
//                                    connection
//   abandon <threads> <ready>        keeps the daemon checking this program through: two connections
//                                    with a whole status request, each sent after changing the times of
//                                    the program's file so that its digest is taken again; meanwhile
//                                    <threads> threads connect, send a whole status request and hang up,
//                                    over and over
//
// Prints the reply and exits 0; prints "no reply" with the transport's description and exits 3 when no
// reply came.
#include <fcntl.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProgram.hpp"
#include "DescriptorPassing.hpp"
#include "LidHelperTestClient.hpp"
#include "LingeringSocket.hpp"
#include "common/LidHelperClientCoding.hpp"
#include "common/ZavrinoLidHelperProtocol.hpp"
#include "platform/xpc/XpcMessage.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace {

using namespace zavrino;
namespace fs = std::filesystem;

constexpr double kTimeout = 10;

void sleepMilliseconds(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

/// A connection to the daemon's service, passing credentials as the application's does; -1 when there is
/// none.
int connectRaw(const platform::Paths& paths) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto path = platform::xpc::socketPath(paths, kLidHelperMachServiceName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && platform::xpc::passCredentials(fd) &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

/// The same; exits 3 when there is none.
int connectToDaemon(const platform::Paths& paths) {
    const int fd = connectRaw(paths);
    if (fd < 0) {
        std::printf("no reply: cannot connect\n");
        std::exit(3);
    }
    return fd;
}

std::string applyRequest(const std::string& lease) {
    return platform::encodeXpcRequest(
        {ZavrinoLidHelperProtocol::kApplyLease,
         {platform::PropertyValue(platform::PropertyData(lease.begin(), lease.end()))}});
}

int printReply(const std::optional<std::string>& payload) {
    const auto reply = payload ? platform::decodeXpcReply(*payload) : std::nullopt;
    const std::string* text = reply && !reply->empty() ? (*reply)[0].asString() : nullptr;
    if (text == nullptr) {
        std::printf("no reply: the connection ended\n");
        return 3;
    }
    std::printf("%s\n", text->c_str());
    return 0;
}

int applyOn(int fd, const std::string& lease) {
    return printReply(platform::xpc::exchange(fd, applyRequest(lease), platform::xpc::now() + kTimeout));
}

int puppetCall(const platform::Paths& paths, const std::vector<std::string>& call) {
    std::optional<platform::XpcRequest> request;
    if (call.size() == 2 && call[0] == "apply")
        request = LidHelperClientCoding::applyLease(call[1]);
    else if (call.size() == 2 && call[0] == "stop")
        request = LidHelperClientCoding::stopLease(call[1]);
    else if (call.size() == 1 && call[0] == "status")
        request = LidHelperClientCoding::powerStatus();
    if (!request) {
        std::fprintf(stderr, "usage: puppet apply <lease> | puppet stop <session> | puppet status\n");
        return 2;
    }
    const int fd = connectToDaemon(paths);
    const auto payload =
        platform::xpc::exchange(fd, platform::encodeXpcRequest(*request), platform::xpc::now() + kTimeout);
    if (call[0] != "status")
        return printReply(payload);
    const auto values = payload ? platform::decodeXpcReply(*payload) : std::nullopt;
    const auto status = values ? LidHelperClientCoding::powerStatusReply(*values) : std::nullopt;
    if (!status) {
        std::printf("no reply: the connection ended\n");
        return 3;
    }
    std::printf("[%s] [%s] [%s] [%s]\n", status->activeID.c_str(), status->stoppedID.c_str(),
                status->cleanupPending ? "pending" : "", status->reason.c_str());
    return 0;
}

void createFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
}

/// Keeps `count` connections to the daemon open, each given `send` as it opens, and opens a new one
/// whenever the daemon closes one, or, unless `readWhatComes`, writes anything (a challenge is never
/// answered). Never returns.
[[noreturn]] void keepConnections(const platform::Paths& paths, std::size_t count, const std::string& ready,
                                  const std::function<void(int fd, std::size_t slot)>& send,
                                  bool readWhatComes = false) {
    std::vector<pollfd> slots(count, pollfd{-1, POLLIN, 0});
    bool underWay = false;
    while (true) {
        for (std::size_t slot = 0; slot < count; ++slot) {
            if (slots[slot].fd >= 0)
                continue;
            const int fd = connectRaw(paths);
            if (fd < 0)
                continue;
            send(fd, slot);
            slots[slot].fd = fd;
        }
        if (!underWay) {
            createFile(ready);
            underWay = true;
        }
        if (::poll(slots.data(), slots.size(), 100) <= 0)
            continue;
        for (auto& slot : slots) {
            if (slot.fd < 0 || slot.revents == 0)
                continue;
            char discard[256];
            if (readWhatComes && (slot.revents & POLLIN) != 0 &&
                ::recv(slot.fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
                continue;
            }
            ::close(slot.fd);
            slot.fd = -1;
        }
    }
}

/// Passes what `passed` opens, beside a whole health request, on one new connection after another as
/// fast as the daemon takes them, closing its own copies; never returns.
[[noreturn]] void keepPassing(const platform::Paths& paths, const std::function<int()>& passed) {
    const std::string request =
        testing::framed(platform::encodeXpcRequest({ZavrinoLidHelperProtocol::kCheckStatus, {}}));
    while (true) {
        const int fd = connectRaw(paths);
        const int descriptor = passed();
        if (fd < 0 || descriptor < 0 || !testing::sendWithDescriptors(fd, request, {descriptor}))
            sleepMilliseconds(1);
        if (descriptor >= 0)
            ::close(descriptor);
        if (fd >= 0)
            ::close(fd);
    }
}

/// Passes `passed` beside a whole health request on a new connection, and closes it and its own copy.
bool passOnce(const platform::Paths& paths, int passed) {
    const std::string request =
        testing::framed(platform::encodeXpcRequest({ZavrinoLidHelperProtocol::kCheckStatus, {}}));
    const int fd = connectToDaemon(paths);
    const bool sent = testing::sendWithDescriptors(fd, request, {passed});
    ::close(passed);
    ::close(fd);
    return sent;
}

void* idle(void*) {
    ::pause();
    return nullptr;
}

/// Starts `count` threads that do nothing, with small stacks.
void startIdleThreads(long count) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 128 * 1024);
    for (long i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, idle, nullptr) != 0) {
            std::printf("failed: started only %ld threads\n", i);
            std::exit(1);
        }
    }
    pthread_attr_destroy(&attributes);
}

[[noreturn]] void runInstead(const std::string& program, const std::string& root) {
    const std::string linger = "1500";
    ::execl(program.c_str(), program.c_str(), root.c_str(), "linger", linger.c_str(), nullptr);
    std::printf("failed: cannot run %s\n", program.c_str());
    std::exit(1);
}

int run(const std::vector<std::string>& arguments) {
    const std::string& root = arguments.at(0);
    const std::string& mode = arguments.at(1);
    const auto paths = platform::Paths::simulated(root);
    if (mode == "apply" && arguments.size() == 3) {
        try {
            const testing::LidHelperTestClient client(paths);
            std::printf("%s\n", client.applyLease(arguments[2]).c_str());
            return 0;
        } catch (const platform::XpcError& error) {
            std::printf("no reply: %s\n", error.what());
            return 3;
        }
    }
    if (mode == "puppet")
        return puppetCall(paths, std::vector<std::string>(arguments.begin() + 2, arguments.end()));
    if (mode == "linger" && arguments.size() == 3) {
        sleepMilliseconds(std::stoi(arguments[2]));
        return 0;
    }
    if (mode == "send-on" && arguments.size() == 4)
        return applyOn(std::stoi(arguments[2]), arguments[3]);
    if (mode == "handoff" && arguments.size() == 4) {
        const int fd = connectToDaemon(paths);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 3);
        std::vector<std::string> texts{arguments[2], root, "send-on", "3", arguments[3]};
        std::vector<char*> argv = testing::pointers(texts);
        pid_t child = 0;
        if (::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            std::printf("failed: cannot start %s\n", argv[0]);
            return 1;
        }
        ::close(fd);
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    if (mode == "handoff-exec" && arguments.size() == 4) {
        const int fd = connectToDaemon(paths);
        const pid_t parent = ::getpid();
        std::fflush(stdout);
        if (::fork() == 0) {
            // Once the parent runs the other program, the connection's owner looks like that program.
            const fs::path parentProgram = fs::path("/proc") / std::to_string(parent) / "exe";
            for (int waited = 0; waited < 10000; waited += 2) {
                std::error_code error;
                if (fs::read_symlink(parentProgram, error) == fs::path(arguments[2]))
                    break;
                sleepMilliseconds(2);
            }
            std::exit(applyOn(fd, arguments[3]));
        }
        runInstead(arguments[2], root);
    }
    if (mode == "send-exec" && arguments.size() == 4) {
        const int fd = connectToDaemon(paths);
        if (!platform::xpc::writeFrame(fd, applyRequest(arguments[3]), platform::xpc::now() + kTimeout)) {
            std::printf("no reply: cannot send\n");
            return 3;
        }
        std::fflush(stdout);
        runInstead(arguments[2], root);
    }
    if (mode == "hold" && arguments.size() == 4) {
        keepConnections(paths, std::stoul(arguments[2]), arguments[3], [](int fd, std::size_t slot) {
            // A frame that announces a kilobyte and brings ten bytes of it.
            const unsigned char part[14] = {0, 0, 4, 0, '{', '"', 'm', 'e', 't', 'h', 'o', 'd', '"', ':'};
            if (slot % 2 == 1)
                ::send(fd, part, sizeof part, MSG_NOSIGNAL);
        });
    }
    if (mode == "flood" && arguments.size() == 5) {
        startIdleThreads(std::stol(arguments[3]));
        const std::string request = platform::encodeXpcRequest({ZavrinoLidHelperProtocol::kPowerStatus, {}});
        keepConnections(paths, std::stoul(arguments[2]), arguments[4], [&request](int fd, std::size_t) {
            platform::xpc::writeFrame(fd, request, platform::xpc::now() + 1);
        });
    }
    if (mode == "unechoed" && arguments.size() == 4) {
        const std::string request = platform::encodeXpcRequest({ZavrinoLidHelperProtocol::kPowerStatus, {}});
        keepConnections(
            paths, std::stoul(arguments[2]), arguments[3],
            [&request](int fd, std::size_t) {
                platform::xpc::writeFrame(fd, request, platform::xpc::now() + 1);
            },
            true);
    }
    if (mode == "abandon" && arguments.size() == 4) {
        const std::string request = platform::encodeXpcRequest({ZavrinoLidHelperProtocol::kPowerStatus, {}});
        std::vector<std::thread> hangingUp;
        for (unsigned long i = 0; i < std::stoul(arguments[2]); ++i) {
            hangingUp.emplace_back([&paths, &request] {
                while (true) {
                    const int fd = connectRaw(paths);
                    if (fd >= 0) {
                        platform::xpc::writeFrame(fd, request, platform::xpc::now() + 1);
                        ::close(fd);
                    }
                }
            });
        }
        keepConnections(paths, 2, arguments[3], [&request](int fd, std::size_t) {
            // A file of other times is another file to the daemon, which has no digest of it yet.
            ::utimensat(AT_FDCWD, "/proc/self/exe", nullptr, 0);
            platform::xpc::writeFrame(fd, request, platform::xpc::now() + 1);
        });
    }
    if (mode == "pass-lingering" && arguments.size() == 4) {
        // Its peer stays open until this program is ended.
        static testing::LingeringSocket lingering(std::stoi(arguments[2]));
        const int fd = connectToDaemon(paths);
        const std::string request = platform::encodeXpcRequest({ZavrinoLidHelperProtocol::kCheckStatus, {}});
        if (!testing::sendWithDescriptors(fd, testing::framed(request), {lingering.descriptor()})) {
            std::printf("failed: cannot send\n");
            return 1;
        }
        lingering.close();
        createFile(arguments[3]);
        while (true)
            ::pause();
    }
    if (mode == "pass-lingering-share" && arguments.size() == 5) {
        // Each socket passed keeps two descriptors here (its peer and the peer's listening socket).
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        const int seconds = std::stoi(arguments[2]);
        const std::string request = platform::encodeXpcRequest({ZavrinoLidHelperProtocol::kCheckStatus, {}});
        std::mutex mutex;
        std::vector<std::unique_ptr<testing::LingeringSocket>> passed;
        const auto pass = [&](bool keepConnection) {
            auto lingering = std::make_unique<testing::LingeringSocket>(seconds);
            const int fd = connectToDaemon(paths);
            testing::sendWithDescriptors(fd, testing::framed(request), {lingering->descriptor()});
            lingering->close();
            if (!keepConnection)
                ::close(fd);
            const std::lock_guard lock(mutex);
            passed.push_back(std::move(lingering));
        };
        for (unsigned long i = 0; i < std::stoul(arguments[3]); ++i)
            pass(true);
        createFile(arguments[4]);
        // In bursts, so that the daemon finds some of the requests already sent when it takes their
        // connections.
        while (true) {
            std::atomic<bool> go = false;
            std::vector<std::thread> senders;
            for (int i = 0; i < 16; ++i) {
                senders.emplace_back([&pass, &go] {
                    while (!go)
                        std::this_thread::yield();
                    try {
                        pass(false);
                    } catch (const std::runtime_error&) {
                        // Out of descriptors or ports: those passed so far still linger.
                        sleepMilliseconds(10);
                    }
                });
            }
            go = true;
            for (auto& sender : senders)
                sender.join();
        }
    }
    if (mode == "pass-slow-release" && arguments.size() == 5) {
        for (unsigned long i = 0; i < std::stoul(arguments[3]); ++i) {
            const fs::path path = fs::path(arguments[2]) / ("extents-" + std::to_string(i));
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 || ::unlink(path.c_str()) != 0)
                throw std::runtime_error("cannot make " + path.string());
            const std::string block(4096, 'x');
            for (off_t at = 0; at < (off_t{256} << 20); at += 8192) {
                if (::pwrite(fd, block.data(), block.size(), at) != static_cast<ssize_t>(block.size()))
                    throw std::runtime_error("cannot write " + path.string());
            }
            if (!passOnce(paths, fd)) {
                std::printf("failed: cannot send\n");
                return 1;
            }
        }
        createFile(arguments[4]);
        keepPassing(paths, [] { return ::eventfd(0, EFD_CLOEXEC); });
    }
    if (mode == "pass-eventfds" && arguments.size() == 5) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        const std::string request =
            testing::framed(platform::encodeXpcRequest({ZavrinoLidHelperProtocol::kCheckStatus, {}}));
        const unsigned long threads = std::stoul(arguments[3]);
        const unsigned long kept = std::max(1UL, std::stoul(arguments[2]) / threads);
        std::atomic<bool> sent = false;
        std::vector<std::thread> passers;
        for (unsigned long i = 0; i < threads; ++i) {
            passers.emplace_back([&] {
                std::deque<int> open;
                while (true) {
                    const int fd = connectRaw(paths);
                    const int passed = ::eventfd(0, EFD_CLOEXEC);
                    const bool delivered =
                        fd >= 0 && passed >= 0 && testing::sendWithDescriptors(fd, request, {passed});
                    if (passed >= 0)
                        ::close(passed);
                    if (!delivered) {
                        if (fd >= 0)
                            ::close(fd);
                        if (fd < 0 || passed < 0)
                            sleepMilliseconds(1);
                        continue;
                    }
                    sent = true;
                    open.push_back(fd);
                    if (open.size() > kept) {
                        ::close(open.front());
                        open.pop_front();
                    }
                }
            });
        }
        while (!sent)
            sleepMilliseconds(5);
        createFile(arguments[4]);
        for (auto& passer : passers)
            passer.join();
    }
    if (mode == "pass-never-closing" && arguments.size() == 4) {
        int pair[2];
        const int file = ::open(arguments[2].c_str(), O_RDWR | O_CLOEXEC);
        if (file < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
            !testing::sendWithDescriptors(pair[0], "x", {file})) {
            throw std::runtime_error("cannot put " + arguments[2] + " in flight");
        }
        ::close(file);
        ::close(pair[0]);
        // Kept open until this program is ended.
        const int writing = ::open(arguments[2].c_str(), O_RDWR | O_CLOEXEC);
        const std::string written(64 * 1024, 'x');
        if (writing < 0 ||
            ::write(writing, written.data(), written.size()) != static_cast<ssize_t>(written.size()))
            throw std::runtime_error("cannot write " + arguments[2]);
        if (!passOnce(paths, pair[1])) {
            std::printf("failed: cannot send\n");
            return 1;
        }
        createFile(arguments[3]);
        keepPassing(paths, [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); });
    }
    if (mode == "burst" && arguments.size() == 4) {
        const std::string request = platform::encodeXpcRequest({ZavrinoLidHelperProtocol::kPowerStatus, {}});
        std::vector<std::thread> callers;
        std::atomic<int> answered = 0;
        for (unsigned long i = 0; i < std::stoul(arguments[2]); ++i) {
            // The daemon is not checked: what it is matters nothing to this caller.
            callers.emplace_back([&paths, &answered, &request] {
                while (true) {
                    const int fd = connectRaw(paths);
                    if (fd >= 0 && platform::xpc::exchange(fd, request, platform::xpc::now() + 5))
                        ++answered;
                    if (fd >= 0)
                        ::close(fd);
                }
            });
        }
        while (answered == 0)
            sleepMilliseconds(5);
        createFile(arguments[3]);
        for (auto& caller : callers)
            caller.join();
    }
    if (mode == "connect-wait" && arguments.size() == 5) {
        const int fd = connectToDaemon(paths);
        createFile(arguments[2]);
        for (int waited = 0; !fs::exists(arguments[3]) && waited < 20000; waited += 5)
            sleepMilliseconds(5);
        return applyOn(fd, arguments[4]);
    }
    std::fprintf(stderr, "usage: zavrino-helper-e2e-client <platform-root> <mode> ... (see its source)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zavrino-helper-e2e-client <platform-root> <mode> ...\n");
        return 2;
    }
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        return 1;
    }
}
