// The daemon as a real process under what an attacker or a flood of calls would try: it never crashes,
// never leaves a pmset of its own to undo what it restored, and serves only the genuine application.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DescriptorsInFlight.hpp"
#include "HelperEndToEnd.hpp"
#include "SilentFileSystem.hpp"
#include "common/ZavrinoLidHelperProtocol.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace zavrino {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::kDisable;
using testing::kEnable;
using testing::leaseBody;
using testing::runProgram;
using Clock = std::chrono::steady_clock;

class HelperUnderAttackTest : public testing::HelperEndToEnd {
  protected:
    /// What an attack meets is the daemon as its service runs it: root with only the capabilities its
    /// unit leaves it, and the unit's descriptor limit.
    HelperUnderAttackTest() { daemon.runAsService(ZAVRINO_LID_HELPER_UNIT); }

    /// A number from the daemon's /proc/<pid>/status ("Threads", …).
    long daemonStatus(const std::string& field) {
        std::ifstream status("/proc/" + std::to_string(daemon.pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(field + ":", 0) == 0)
                return std::stol(line.substr(field.size() + 1));
        }
        return -1;
    }
    long daemonDescriptors() {
        std::error_code error;
        long count = 0;
        for ([[maybe_unused]] const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/fd", error))
            ++count;
        return error ? -1 : count;
    }

    /// The descriptors the daemon keeps its own within, as it logged them at start.
    std::optional<long> descriptorBudget() const {
        const std::string log = daemon.log();
        const std::string lead = "within a budget of ";
        const auto at = log.find(lead);
        if (at == std::string::npos)
            return std::nullopt;
        return std::stol(log.substr(at + lead.size()));
    }

    /// A connection to the daemon's service that the test holds and feeds by hand; -1 when there is none.
    int connectRaw() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = platform::xpc::socketPath(paths, kLidHelperMachServiceName);
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }

    /// A copy of the client program under `name`, signed by this build as the application, or unsigned.
    fs::path clientProgram(const std::string& name, bool signedAsApplication) {
        const fs::path copy = folder / "clients" / name / "Zavrino";
        platform::createDirectories(copy.parent_path(), 0755);
        fs::copy_file(ZAVRINO_E2E_CLIENT, copy, fs::copy_options::overwrite_existing);
        if (signedAsApplication) {
            const auto signedCopy =
                runProgram(ZAVRINO_CODESIGN_TOOL,
                           {"sign", ZAVRINO_BUILD_SIGNING_KEY, "com.quillmarsh.zavrino", "R8KD2MW7JH", copy});
            EXPECT_EQ(signedCopy.status, 0) << signedCopy.output;
        }
        return copy;
    }

    /// Opens the test's folder to other users, so that they may run the programs in it, and makes a
    /// folder in it where they may leave files.
    fs::path theirFolder() {
        fs::permissions(folder.path(), fs::perms(0755));
        const fs::path theirs = folder / "theirs";
        platform::createDirectories(theirs, 0777);
        return theirs;
    }
    /// A large copy of the client program beside the genuine signature record: a check that reads it
    /// through costs a lot.
    fs::path largeProgram() {
        const fs::path large = clientProgram("large", false);
        fs::resize_file(large, std::uintmax_t{500} << 20);
        fs::copy_file(clientProgram("signed", true).string() + ".signature", large.string() + ".signature",
                      fs::copy_options::overwrite_existing);
        return large;
    }

    /// The pmset runs of this machine that are still going.
    std::vector<pid_t> pmsetRuns() {
        std::vector<pid_t> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            std::error_code unreadable;
            if (fs::read_symlink(entry.path() / "exe", unreadable) == pmset.executable())
                found.push_back(std::stoi(entry.path().filename().string()));
        }
        return found;
    }

    struct Answers {
        int withinASecond = 0;
        double slowest = 0;
        /// The most descriptors the daemon held at once, seen between the calls.
        long mostDescriptors = 0;
    };
    /// The application's health and status calls, 100 of them in turn, 20 ms apart.
    Answers probe() {
        const testing::LidHelperTestClient application(paths, 1);
        Answers answers;
        for (int i = 0; i < 100; ++i) {
            const auto started = Clock::now();
            try {
                if (i % 2 == 0)
                    application.checkStatus(1);
                else
                    application.powerStatus();
                const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
                answers.withinASecond += seconds < 1 ? 1 : 0;
            } catch (const platform::XpcError&) {
            }
            answers.slowest =
                std::max(answers.slowest, std::chrono::duration<double>(Clock::now() - started).count());
            answers.mostDescriptors = std::max(answers.mostDescriptors, daemonDescriptors());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return answers;
    }

    /// Starts the daemon as on a kernel that cannot refuse passed descriptors, and has the application
    /// hold a lease.
    void startHoldingALease() {
        acceptPassedDescriptors();
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_NE(daemon.log().find("descriptors that callers pass are not refused"), std::string::npos)
            << daemon.log();
        ASSERT_EQ(client.applyLease(leaseBody(Uuid::random())), "") << diagnostics();
        ASSERT_EQ(sleepDisabled(), true);
        threadsBefore_ = daemonStatus("Threads");
    }
    /// While other users pass descriptors whose closes take long or never end (under way, started after
    /// `startHoldingALease`): the application's health and status calls are answered within a second, the
    /// daemon starts no thread for those closes, a SIGTERM restores the sleep setting and ends the daemon
    /// well within its unit's stop time, and a daemon started again at once serves at once.
    void servedWhileOthersPass(const std::string& attack);
    long threadsBefore_ = 0;

    /// `user`'s own file system that never answers a write, where that user passes the daemon a file of
    /// it whose last close is the daemon's and so never ends, then /dev/null with every connection (see
    /// the client's "pass-never-closing", run from `program`); under way once that close waits.
    std::unique_ptr<testing::SilentFileSystem> passingAFileThatNeverCloses(uid_t user,
                                                                           const fs::path& program) {
        const fs::path theirs = theirFolder() / std::to_string(user);
        const fs::path mountPoint = theirs / "silent";
        const fs::path ready = theirs / "ready";
        platform::createDirectories(mountPoint, 0755);
        platform::setPermissions(theirs, 0777);
        auto silent = std::make_unique<testing::SilentFileSystem>(
            mountPoint, user, program,
            std::vector<std::string>{machineRoot.string(), "pass-never-closing",
                                     (mountPoint / "file").string(), ready.string()});
        eventually([&] { return fs::exists(ready) || !silent->running(); }, 60);
        EXPECT_TRUE(silent->running()) << user;
        EXPECT_TRUE(eventually([&] { return silent->writeHeld(); }, 10))
            << "no close of " << user << " waits";
        return silent;
    }

    /// Calls the health check over and over while `work` runs, and checks each time that it answered
    /// within a second and that the daemon still runs with its threads and descriptors in bounds.
    void whileHealthy(const std::function<bool()>& work) {
        std::atomic<bool> done = false;
        std::thread worker([&] {
            while (!done && work()) {
            }
            done = true;
        });
        int checks = 0;
        while (!done) {
            const auto started = Clock::now();
            try {
                client.checkStatus(1);
            } catch (const platform::XpcError& error) {
                ADD_FAILURE() << "no health check answer: " << error.what();
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            EXPECT_LT(seconds, 1.0);
            if (!daemon.running()) {
                ADD_FAILURE() << "the daemon ended " << daemon.termination() << "\n" << daemon.log();
                break;
            }
            // The loop, the program checker, the operation worker, the maintenance and the main thread.
            EXPECT_LE(daemonStatus("Threads"), 6);
            // Two for each connection in the loop (its socket and its sender's pidfd), one for each call
            // waiting for its operation or running, and the daemon's own.
            EXPECT_LE(daemonDescriptors(), 2 * 64 + 17 + 24);
            ++checks;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        done = true;
        worker.join();
        EXPECT_GT(checks, 10);
    }
};

/// Keeps up to `keep` connections of one kind open, replacing the oldest by a new one, for `seconds`.
class ConnectionFlood {
  public:
    ConnectionFlood(std::function<int()> open, std::size_t keep) : open_(std::move(open)), keep_(keep) {}
    ~ConnectionFlood() {
        for (int fd : held_)
            ::close(fd);
    }
    /// One more connection.
    void step() {
        const int fd = open_();
        if (fd >= 0)
            held_.push_back(fd);
        if (held_.size() > keep_) {
            ::close(held_.front());
            held_.erase(held_.begin());
        }
    }

  private:
    std::function<int()> open_;
    std::size_t keep_;
    std::vector<int> held_;
};

TEST_F(HelperUnderAttackTest,
       AFloodOfSilentHalfSentAndStatusCallsWithAHangingPmsetNeverHoldsUpTheHealthCheck) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    pmset.writeFaults({.hang = true});
    auto apply =
        std::async(std::launch::async, [this] { return client.applyLease(leaseBody(Uuid::random())); });
    ASSERT_TRUE(eventually([&] { return !pmset.calls().empty(); })) << diagnostics();

    ConnectionFlood silent([this] { return connectRaw(); }, 300);
    ConnectionFlood halfSent(
        [this] {
            const int fd = connectRaw();
            // A frame that announces a kilobyte and brings ten bytes of it.
            const unsigned char part[14] = {0, 0, 4, 0, '{', '"', 'm', 'e', 't', 'h', 'o', 'd', '"', ':'};
            if (fd >= 0)
                ::send(fd, part, sizeof part, MSG_NOSIGNAL);
            return fd;
        },
        300);
    std::atomic<int> answered = 0, refused = 0;
    std::atomic<bool> flooding = true;
    std::vector<std::thread> statusCallers;
    for (int i = 0; i < 8; ++i) {
        statusCallers.emplace_back([&] {
            const testing::LidHelperTestClient impatient(paths, 1.5);
            while (flooding) {
                try {
                    impatient.powerStatus();
                    ++answered;
                } catch (const platform::XpcError& error) {
                    // Turned away when too many wait, or given up on by the caller.
                    if (error.kind() == platform::XpcError::Kind::connectionInterrupted)
                        ++refused;
                }
            }
        });
    }
    const auto end = Clock::now() + std::chrono::seconds(6);
    whileHealthy([&] {
        silent.step();
        halfSent.step();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return Clock::now() < end;
    });
    flooding = false;
    for (auto& caller : statusCallers)
        caller.join();

    // The waiting calls were bounded: the surplus was refused with the connection's end.
    EXPECT_GT(refused, 0);
    pmset.writeFaults({});
    EXPECT_EQ(apply.get(), "commandTimedOut") << diagnostics();
    ASSERT_TRUE(daemon.running()) << daemon.log();
    EXPECT_EQ(client.checkStatus(1).protocolVersion, 5);
    // The restore that the hanging pmset held up is retried until it is done.
    EXPECT_TRUE(eventually([&] { return !markerExists(); }, 40)) << diagnostics();
    EXPECT_EQ(sleepDisabled(), false);
}

TEST_F(HelperUnderAttackTest, UnderALowProcessLimitTheDaemonRefusesAndSurvives) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // Not one more thread or process than it has now.
    if (!daemon.limitTasks(static_cast<int>(daemonStatus("Threads"))))
        GTEST_SKIP() << "no pids control group can be made here (it takes root)";

    const std::string reply = client.applyLease(leaseBody(Uuid::random()));
    EXPECT_NE(reply.find("Resource temporarily unavailable"), std::string::npos) << reply << "\n"
                                                                                 << diagnostics();
    EXPECT_TRUE(pmset.calls().empty());

    ConnectionFlood silent([this] { return connectRaw(); }, 100);
    std::atomic<bool> flooding = true;
    std::thread statusCaller([&] {
        while (flooding) {
            try {
                client.powerStatus();
            } catch (const platform::XpcError&) {
            }
        }
    });
    const auto end = Clock::now() + std::chrono::seconds(2);
    whileHealthy([&] {
        silent.step();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return Clock::now() < end;
    });
    flooding = false;
    statusCaller.join();
    EXPECT_GT(daemon.limitRefusals(), 0);
    // The marker is written, the restore could not run: it is owed, and the daemon says so.
    EXPECT_TRUE(client.powerStatus().cleanupPending) << diagnostics();
    EXPECT_TRUE(daemon.running()) << daemon.log();
}

TEST_F(HelperUnderAttackTest, KilledAloneWhileASlowPmsetDisablesSleepTheRestartedDaemonRestoresItForGood) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // Slow enough that the run is surely still going when the daemon is killed on a busy machine, and
    // still within the daemon's 4 s time-out for pmset.
    pmset.writeFaults({.slowMilliseconds = 3000});
    auto apply = std::async(std::launch::async, [this] {
        try {
            return client.applyLease(leaseBody(Uuid::random()));
        } catch (const platform::XpcError& error) {
            return std::string(error.what());
        }
    });
    ASSERT_TRUE(eventually([&] { return !pmset.calls().empty(); })) << diagnostics();
    ASSERT_EQ(pmsetRuns().size(), 1u);
    // The daemon alone: what it started is not signalled by anyone else.
    daemon.endAlone(SIGKILL);
    apply.get();
    EXPECT_TRUE(eventually([&] { return pmsetRuns().empty(); }, 1)) << "the pmset run outlived its daemon";

    pmset.writeFaults({});
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_TRUE(eventually([&] { return !markerExists(); })) << diagnostics();
    EXPECT_EQ(sleepDisabled(), false);
    // Long after the killed run would have written, and across two maintenance ticks.
    const bool changed = eventually([&] { return sleepDisabled() != false; }, 11);
    EXPECT_FALSE(changed) << diagnostics();
    EXPECT_EQ(pmset.calls(), (std::vector<std::string>{kDisable, kEnable})) << diagnostics();
    EXPECT_FALSE(markerExists());
}

TEST_F(HelperUnderAttackTest, ARunThatAnEarlierDaemonLeftGoingIsEndedBeforeTheStartUpRestore) {
    // What a daemon that died left behind: a marker, sleep disabled, and a slow write of "1" of its own
    // still going (with the daemon's environment), which nothing killed. It would go on far longer than
    // the daemon takes to start even on a busy machine, so only the daemon ends it.
    platform::createDirectories(stateDirectory, 0700);
    platform::atomicWrite(marker, "", 0600);
    sleepSetting.write(true);
    pmset.writeFaults({.slowMilliseconds = 30000});
    std::vector<std::string> texts{pmset.executable().string(), "-a", "disablesleep", "1"};
    std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"};
    pid_t leftover = 0;
    ASSERT_EQ(::posix_spawn(&leftover, texts[0].c_str(), nullptr, nullptr, testing::pointers(texts).data(),
                            testing::pointers(environment).data()),
              0);
    ASSERT_TRUE(eventually([&] { return !pmset.calls().empty(); }));
    pmset.writeFaults({});

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    int status = 0;
    ASSERT_EQ(::waitpid(leftover, &status, 0), leftover);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(eventually([&] { return !markerExists(); })) << diagnostics();
    EXPECT_EQ(sleepDisabled(), false);
    EXPECT_FALSE(eventually([&] { return sleepDisabled() != false; }, 3)) << diagnostics();
    EXPECT_EQ(pmset.calls(), (std::vector<std::string>{kDisable, kEnable})) << diagnostics();
    EXPECT_NE(daemon.log().find("Ended 1 setting write(s) left running by an earlier run"), std::string::npos)
        << diagnostics();
}

TEST_F(HelperUnderAttackTest, OnlyTheGenuineApplicationIsServedWhateverRunsOrSendsInItsName) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const std::string lease = leaseBody(Uuid::random());
    const fs::path genuine = clientProgram("genuine", true);
    const fs::path unsignedProgram = clientProgram("unsigned", false);

    // A library in a folder anyone may write, standing for a library nobody signed.
    const fs::path writable = folder / "writable";
    platform::createDirectories(writable, 0777);
    platform::setPermissions(writable, 0777);
    fs::copy_file(ZAVRINO_E2E_INJECTED_LIBRARY, writable / "libinjected.so");

    struct Case {
        std::string name;
        fs::path program;
        std::vector<std::string> arguments;
        std::vector<std::string> environment = {};
    };
    const std::vector<Case> cases{
        {"the signed program with an injected library",
         genuine,
         {"apply", lease},
         // The sanitizers' runtime wants to be loaded first; the library is loaded before it here.
         {"LD_PRELOAD=" + (writable / "libinjected.so").string(), "ASAN_OPTIONS=verify_asan_link_order=0"}},
        {"the signed program's connection handed to an unsigned one",
         genuine,
         {"handoff", unsignedProgram.string(), lease}},
        {"an unsigned program's connection kept by its child while the signed one runs in its place",
         unsignedProgram,
         {"handoff-exec", genuine.string(), lease}},
        {"an unsigned program's request, the signed one run in its place right after",
         unsignedProgram,
         {"send-exec", genuine.string(), lease}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{machineRoot.string()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto outcome = runProgram(c.program, arguments, c.environment);
        // Whoever sent the request got no reply (the one that ran the signed program in its place never
        // reads one).
        EXPECT_TRUE(outcome.output.empty() || outcome.output.rfind("no reply", 0) == 0)
            << c.name << ": " << outcome.output;
        EXPECT_TRUE(pmset.calls().empty()) << c.name << "\n" << diagnostics();
    }

    // A program replaced after it connected: the file at its path is the signed program by the time it
    // sends, but what it runs is the unsigned one.
    const fs::path replaced = clientProgram("replaced", false);
    const fs::path ready = folder / "connected", go = folder / "go";
    auto connected = std::async(std::launch::async, [&] {
        return runProgram(replaced,
                          {machineRoot.string(), "connect-wait", ready.string(), go.string(), lease});
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    fs::copy_file(genuine, replaced.string() + ".new");
    fs::copy_file(genuine.string() + ".signature", replaced.string() + ".signature",
                  fs::copy_options::overwrite_existing);
    fs::rename(replaced.string() + ".new", replaced);
    platform::atomicWrite(go, "");
    const auto outcome = connected.get();
    EXPECT_EQ(outcome.status, 3) << outcome.output;

    EXPECT_TRUE(pmset.calls().empty()) << diagnostics();
    EXPECT_FALSE(markerExists());
    const std::string log = daemon.log();
    EXPECT_EQ(log.find("Apply"), std::string::npos) << log;

    // The genuine program, on its own, is served.
    const auto served = runProgram(genuine, {machineRoot.string(), "apply", lease});
    EXPECT_EQ(served.status, 0) << served.output;
    EXPECT_EQ(served.output, "\n");
    EXPECT_EQ(pmset.calls(), std::vector<std::string>{kDisable});
}

/// A program run as another local user without privileges (nobody, unless another is named), ended and
/// reaped when this goes away.
class OtherUsersProgram {
  public:
    static constexpr uid_t kUser = 65534;

    OtherUsersProgram(const fs::path& program, std::vector<std::string> arguments, uid_t user = kUser) {
        std::vector<std::string> texts{program.string()};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv = testing::pointers(texts);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0) {
                ::_exit(126);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~OtherUsersProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    OtherUsersProgram(const OtherUsersProgram&) = delete;
    OtherUsersProgram& operator=(const OtherUsersProgram&) = delete;

    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    /// Waits until it has created the file `ready`, as each attack does once it is under way; false when
    /// it ended first.
    bool underWay(const fs::path& ready) const {
        eventually([&] { return fs::exists(ready) || !running(); }, 60);
        return running();
    }

  private:
    pid_t pid_ = -1;
};

TEST_F(HelperUnderAttackTest, WhateverAnotherUserDoesTheApplicationsHealthAndStatusCallsAreAnswered) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another local user takes root";
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const fs::path theirs = theirFolder();
    const fs::path large = largeProgram();
    const fs::path signedCopy = clientProgram("signed", true);
    const fs::path unsignedCopy = clientProgram("unsigned", false);

    struct Attack {
        std::string name;
        fs::path program;
        std::vector<std::string> arguments;
    };
    const std::vector<Attack> attacks{
        {"holds 64 silent or half-sent connections", unsignedCopy, {"hold", "64"}},
        {"sends unsigned whole requests over 64 connections", unsignedCopy, {"flood", "64", "0"}},
        {"sends from a signed program with 5000 threads", signedCopy, {"flood", "64", "5000"}},
        {"sends as a 500 MiB program beside a copied signature record", large, {"flood", "64", "0"}},
        {"calls on 64 threads at once as a signed client", signedCopy, {"burst", "64"}},
    };
    for (const Attack& attack : attacks) {
        const fs::path ready = theirs / (std::to_string(&attack - attacks.data()) + ".ready");
        std::vector<std::string> arguments{machineRoot.string()};
        arguments.insert(arguments.end(), attack.arguments.begin(), attack.arguments.end());
        arguments.push_back(ready.string());
        const OtherUsersProgram attacker(attack.program, arguments);
        ASSERT_TRUE(attacker.underWay(ready)) << attack.name;

        const Answers answers = probe();
        std::printf("%s: %d of 100 answered within 1 s, the slowest after %.3f s\n", attack.name.c_str(),
                    answers.withinASecond, answers.slowest);
        EXPECT_GE(answers.withinASecond, 99) << attack.name << "\n" << diagnostics();
        ASSERT_TRUE(daemon.running()) << daemon.log();
    }
    EXPECT_TRUE(pmset.calls().empty()) << diagnostics();
}

TEST_F(HelperUnderAttackTest,
       OneUsersAbandonedChecksBehindABusyCheckNeitherUseUpDescriptorsNorHoldUpTheApplication) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another local user takes root";
    // The service manager's usual limit.
    constexpr long kLimit = 1024;
    daemon.limitDescriptors(kLimit);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const long budget = descriptorBudget().value_or(kLimit);
    EXPECT_LT(budget, kLimit) << daemon.log();

    const fs::path theirs = theirFolder();
    // Theirs, so that they may change its times: each change makes the daemon read all of it again.
    const fs::path large = largeProgram();
    ASSERT_EQ(::chown(large.c_str(), OtherUsersProgram::kUser, OtherUsersProgram::kUser), 0);

    const fs::path ready = theirs / "ready";
    const OtherUsersProgram attacker(large, {machineRoot.string(), "abandon", "16", ready.string()});
    ASSERT_TRUE(attacker.underWay(ready));
    // Time for what the abandoned checks would hold to pile up.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const Answers answers = probe();
    std::printf(
        "%d of 100 answered within 1 s, the slowest after %.3f s; at most %ld descriptors open, "
        "within a budget of %ld\n",
        answers.withinASecond, answers.slowest, answers.mostDescriptors, budget);
    EXPECT_GE(answers.withinASecond, 99) << diagnostics();
    EXPECT_LE(answers.mostDescriptors, budget);
    ASSERT_TRUE(daemon.running()) << daemon.log();
    EXPECT_TRUE(pmset.calls().empty()) << diagnostics();
}

TEST_F(HelperUnderAttackTest,
       ThreeOtherUsersHoldingTheirShareOfUnansweredChallengesNeverKeepTheApplicationOut) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing other local users takes root";
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const fs::path theirs = theirFolder();
    const fs::path signedCopy = clientProgram("signed", true);

    // Each a whole share: together, every connection the daemon keeps.
    std::vector<std::unique_ptr<OtherUsersProgram>> attackers;
    std::vector<fs::path> readies;
    for (const uid_t user : {uid_t{65534}, uid_t{65533}, uid_t{65532}}) {
        readies.push_back(theirs / (std::to_string(user) + ".ready"));
        attackers.push_back(std::make_unique<OtherUsersProgram>(
            signedCopy,
            std::vector<std::string>{machineRoot.string(), "unechoed", "64", readies.back().string()}, user));
    }
    for (std::size_t i = 0; i < attackers.size(); ++i)
        ASSERT_TRUE(attackers[i]->underWay(readies[i]));
    // Time for all of their connections to be checked and challenged.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const Answers answers = probe();
    std::printf("%d of 100 answered within 1 s, the slowest after %.3f s\n", answers.withinASecond,
                answers.slowest);
    EXPECT_GE(answers.withinASecond, 99) << diagnostics();
    ASSERT_TRUE(daemon.running()) << daemon.log();
    EXPECT_TRUE(pmset.calls().empty()) << diagnostics();
}

void HelperUnderAttackTest::servedWhileOthersPass(const std::string& attack) {
    const auto answers = probe();
    std::printf("%s: %d of 100 answered within 1 s, the slowest after %.3f s\n", attack.c_str(),
                answers.withinASecond, answers.slowest);
    EXPECT_GE(answers.withinASecond, 99) << diagnostics();
    ASSERT_TRUE(daemon.running()) << daemon.log();
    EXPECT_LE(daemonStatus("Threads"), threadsBefore_);

    const auto sent = Clock::now();
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    // The unit's stop time is 15 s.
    const bool exited = eventually([&] { return !daemon.running(); }, 10);
    const double stopping = std::chrono::duration<double>(Clock::now() - sent).count();
    std::printf("%s: stopped %.3f s after the signal\n", attack.c_str(), stopping);
    ASSERT_TRUE(exited) << diagnostics();
    EXPECT_EQ(daemon.termination(), "exited(0)") << diagnostics();
    EXPECT_EQ(sleepDisabled(), false) << diagnostics();
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(pmset.calls(), (std::vector<std::string>{kDisable, kEnable})) << diagnostics();
    EXPECT_EQ(daemon.log().find("Stop took too long"), std::string::npos) << diagnostics();

    // Whatever the closes of the daemon that stopped still wait for.
    const auto restarted = Clock::now();
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const double serving = std::chrono::duration<double>(Clock::now() - restarted).count();
    std::printf("%s: started again, serving after %.3f s\n", attack.c_str(), serving);
    EXPECT_LT(serving, 5);
}

TEST_F(HelperUnderAttackTest,
       ADescriptorWhoseLastCloseLingersHoldsUpNeitherAnotherClientsCallsNorTheRestoreOnStop) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another local user takes root";
    ASSERT_NO_FATAL_FAILURE(startHoldingALease());
    // Another user passes, beside a whole health request, the last reference to a TCP socket that
    // lingers an hour over a send queue its peer never reads.
    const fs::path ready = theirFolder() / "ready";
    const OtherUsersProgram attacker(clientProgram("unsigned", false),
                                     {machineRoot.string(), "pass-lingering", "3600", ready.string()});
    ASSERT_TRUE(attacker.underWay(ready));
    servedWhileOthersPass("a close lingering an hour");
}

TEST_F(HelperUnderAttackTest, AFileWhoseLastCloseNeverEndsHoldsUpNeitherAnotherClientsCallsNorTheStop) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another local user and mounting its file system take root";
    if (!fs::exists("/dev/fuse"))
        GTEST_SKIP() << "no /dev/fuse here: a FUSE file system cannot be served";
    ASSERT_NO_FATAL_FAILURE(startHoldingALease());
    const auto silent =
        passingAFileThatNeverCloses(OtherUsersProgram::kUser, clientProgram("unsigned", false));
    servedWhileOthersPass("a file whose last close never ends");
    EXPECT_TRUE(silent->running());
}

TEST_F(HelperUnderAttackTest, ThreeUsersWhoseClosesNeverEndKeepNobodyElseOut) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing other local users and mounting their file systems take root";
    if (!fs::exists("/dev/fuse"))
        GTEST_SKIP() << "no /dev/fuse here: a FUSE file system cannot be served";
    ASSERT_NO_FATAL_FAILURE(startHoldingALease());
    // Each keeps connecting behind its close that never ends: together, far more connections than the
    // daemon keeps. More users, to see that no more socket closers run than their bound, and a longer
    // attack are set by hand (ZAVRINO_NEVER_CLOSING_USERS, ZAVRINO_NEVER_CLOSING_SECONDS).
    const fs::path program = clientProgram("unsigned", false);
    const char* users = std::getenv("ZAVRINO_NEVER_CLOSING_USERS");
    std::vector<std::unique_ptr<testing::SilentFileSystem>> silent;
    for (uid_t user = 65534; user > 65534 - (users != nullptr ? std::stoul(users) : 3); --user)
        silent.push_back(passingAFileThatNeverCloses(user, program));
    // Time for their connections to pile up behind.
    const char* seconds = std::getenv("ZAVRINO_NEVER_CLOSING_SECONDS");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds != nullptr ? std::stod(seconds) : 1));
    servedWhileOthersPass("three users' closes that never end");
}

TEST_F(HelperUnderAttackTest, FilesWhoseReleaseIsSlowHoldUpNeitherAnotherClientsCallsNorTheStop) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another local user takes root";
    ASSERT_NO_FATAL_FAILURE(startHoldingALease());
    // Four unlinked files of 32,768 extents each, whose release takes seconds, then an eventfd with
    // every connection.
    const fs::path theirs = theirFolder();
    const fs::path ready = theirs / "ready";
    const OtherUsersProgram attacker(
        clientProgram("unsigned", false),
        {machineRoot.string(), "pass-slow-release", theirs.string(), "4", ready.string()});
    ASSERT_TRUE(attacker.underWay(ready));
    servedWhileOthersPass("four files of 32,768 extents");
}

TEST_F(HelperUnderAttackTest, WhereTheKernelCanTheDaemonRefusesEveryDescriptorAnotherUserPasses) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another local user takes root";
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const std::string log = daemon.log();
    const std::string firstLine = log.substr(0, log.find('\n'));
    if (firstLine.find("descriptors that callers pass are refused") == std::string::npos) {
        EXPECT_NE(firstLine.find("descriptors that callers pass are not refused"), std::string::npos) << log;
        GTEST_SKIP() << "this kernel cannot refuse passed descriptors (it takes Linux 6.16)";
    }
    const auto passing = runAsAnotherUser(clientProgram("unsigned", false),
                                          {"pass-lingering", "3600", (theirFolder() / "ready").string()});
    EXPECT_EQ(passing.status, 1) << passing.output;
    EXPECT_EQ(passing.output, "failed: cannot send\n");
    EXPECT_EQ(client.checkStatus(1).protocolVersion, 5);
}

/// Users of their own for the attacks that pass descriptors as fast and as long as they can: the kernel
/// keeps a user to its limit of descriptors in flight, which such an attack reaches, so that another
/// test's user passing one beside it would find none left.
constexpr uid_t kFloodingUser = 1600;

/// The descriptors of process `pid`: each number with what it names ("socket:[inode]", a path, …).
std::map<std::string, std::string> descriptorsOf(pid_t pid) {
    std::map<std::string, std::string> descriptors;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        descriptors[entry.path().filename().string()] = fs::read_symlink(entry.path(), unreadable).string();
    }
    return descriptors;
}

std::set<std::string> socketsOf(pid_t pid) {
    std::set<std::string> sockets;
    for (const auto& [number, target] : descriptorsOf(pid)) {
        if (target.rfind("socket:", 0) == 0)
            sockets.insert(target);
    }
    return sockets;
}

pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // After the command in parentheses, which may hold anything: the state, then the parent.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

TEST_F(HelperUnderAttackTest,
       PmsetStartsFromAProcessThatHoldsNoConnectionWhileAnotherUserPassesLingeringSocketsAndTheStopRestores) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another local user takes root";
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // Another user keeps connections open, each with a socket passed on it whose last close would linger
    // an hour, and passes more without pause. Were pmset started from a process that holds such a
    // connection, the start could end up making that last close.
    const fs::path ready = theirFolder() / "ready";
    const OtherUsersProgram attacker(
        clientProgram("unsigned", false),
        {machineRoot.string(), "pass-lingering-share", "3600", "16", ready.string()}, kFloodingUser);
    ASSERT_TRUE(attacker.underWay(ready));

    // A run that stays, so that its start can be looked at: the daemon holds the caller's connection
    // (and its listener, and whatever the other user keeps open) meanwhile.
    pmset.writeFaults({.hang = true});
    auto apply =
        std::async(std::launch::async, [this] { return client.applyLease(leaseBody(Uuid::random())); });
    ASSERT_TRUE(eventually([&] { return !pmset.calls().empty(); })) << diagnostics();
    ASSERT_EQ(pmsetRuns().size(), 1u);
    const pid_t run = pmsetRuns().front();
    const pid_t starter = parentOf(run);
    const std::set<std::string> daemonSockets = socketsOf(daemon.pid());
    const std::set<std::string> starterSockets = socketsOf(starter);
    const auto runDescriptors = descriptorsOf(run);
    pmset.writeFaults({});
    EXPECT_EQ(apply.get(), "commandTimedOut") << diagnostics();

    EXPECT_GE(daemonSockets.size(), 2u) << "the daemon held no connection";
    EXPECT_NE(starter, daemon.pid());
    // Its one socket is its private channel to the daemon, none of the daemon's.
    EXPECT_EQ(starterSockets.size(), 1u) << ::testing::PrintToString(starterSockets);
    std::vector<std::string> shared;
    std::set_intersection(starterSockets.begin(), starterSockets.end(), daemonSockets.begin(),
                          daemonSockets.end(), std::back_inserter(shared));
    EXPECT_TRUE(shared.empty()) << ::testing::PrintToString(shared);
    std::vector<std::string> numbers;
    for (const auto& [number, target] : runDescriptors)
        numbers.push_back(number);
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"})) << ::testing::PrintToString(runDescriptors);

    // A stop with a lease held, under the same attack, restores the setting.
    ASSERT_EQ(client.applyLease(leaseBody(Uuid::random())), "") << diagnostics();
    ASSERT_EQ(sleepDisabled(), true);
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return !daemon.running(); }, 15)) << diagnostics();
    EXPECT_EQ(daemon.termination(), "exited(0)") << diagnostics();
    EXPECT_EQ(sleepDisabled(), false) << diagnostics();
    EXPECT_FALSE(markerExists());
}

/// For `seconds`, another user passes, over and over, a TCP socket lingering an hour
/// beside a whole health request, each on a connection of its own: every one of root's health checks
/// (four a second) is answered within a second, the application renews its lease, and the stop and a
/// daemon started again are as after any other attack. `refused`: on the path where the kernel refuses
/// what callers pass.
class LingeringFloodTest : public HelperUnderAttackTest {
  public:
    template <class T>
    static T fromEnvironment(const char* name, T fallback) {
        const char* value = std::getenv(name);
        return value != nullptr ? static_cast<T>(std::stod(value)) : fallback;
    }

    /// The socket closers below `ancestor` (the process that starts them and one for each user), summed.
    struct Figures {
        long processes = 0, descriptors = 0, threads = 0, resident = 0;
    };
    static Figures closersOf(pid_t ancestor) {
        Figures figures;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const pid_t pid = std::stoi(name);
            std::ifstream comm(entry.path() / "comm");
            std::string command;
            std::getline(comm, command);
            if (command != "socket-closer")
                continue;
            pid_t above = pid;
            while (above > 1 && above != ancestor)
                above = parentOf(above);
            if (above != ancestor)
                continue;
            ++figures.processes;
            std::ifstream status(entry.path() / "status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("Threads:", 0) == 0)
                    figures.threads += std::stol(line.substr(8));
                else if (line.rfind("VmRSS:", 0) == 0)
                    figures.resident += std::stol(line.substr(6));
            }
            for ([[maybe_unused]] const auto& fd : fs::directory_iterator(entry.path() / "fd", error))
                ++figures.descriptors;
        }
        return figures;
    }

    struct Checks {
        int made = 0, late = 0, renewals = 0;
        double slowest = 0;
    };
    /// For `seconds`, root's health checks four times a second, each failing the test unless answered,
    /// and the application's renewal of `session` every two seconds, each failing it unless it succeeds.
    void checkWhileRenewing(const Uuid& session, double seconds, Checks& checks) {
        const auto started = Clock::now();
        auto renewed = started;
        while (std::chrono::duration<double>(Clock::now() - started).count() < seconds) {
            const auto asked = Clock::now();
            try {
                client.checkStatus(1);
            } catch (const platform::XpcError& error) {
                ADD_FAILURE() << "no health check answer: " << error.what();
            }
            const double took = std::chrono::duration<double>(Clock::now() - asked).count();
            checks.slowest = std::max(checks.slowest, took);
            checks.late += took < 1 ? 0 : 1;
            ++checks.made;
            if (std::chrono::duration<double>(Clock::now() - renewed).count() >= 2) {
                EXPECT_EQ(client.applyLease(leaseBody(session)), "") << "a renewal failed";
                renewed = Clock::now();
                ++checks.renewals;
            }
            ASSERT_TRUE(daemon.running()) << diagnostics();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    void run(bool refused, double seconds) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "playing another local user takes root";
        if (!refused)
            acceptPassedDescriptors();
        // By hand: the daemon's descriptor limits ("soft:hard"), lower than the flooding user's, so that
        // one user fills a socket closer; and this process's descriptors in flight over the daemon's
        // limit, the count being root's, which the daemon shares.
        if (const char* limits = std::getenv("ZAVRINO_FLOOD_DAEMON_DESCRIPTORS")) {
            const std::string text = limits;
            daemon.limitDescriptors(std::stoul(text), std::stoul(text.substr(text.find(':') + 1)));
        }
        const testing::DescriptorsInFlight inFlight(
            fromEnvironment<std::size_t>("ZAVRINO_FLOOD_ROOT_IN_FLIGHT", 0));
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        const std::string log = daemon.log();
        if (refused && log.find("descriptors that callers pass are refused") == std::string::npos)
            GTEST_SKIP() << "this kernel cannot refuse passed descriptors (it takes Linux 6.16)";
        ASSERT_NE(log.find(refused ? "are refused" : "are not refused"), std::string::npos) << log;
        const Uuid session = Uuid::random();
        ASSERT_EQ(client.applyLease(leaseBody(session)), "") << diagnostics();
        threadsBefore_ = daemonStatus("Threads");

        const fs::path theirs = theirFolder();
        const fs::path program = clientProgram("unsigned", false);
        std::vector<std::unique_ptr<OtherUsersProgram>> attackers;
        // One process: its descriptor limit keeps what it has lingering, two loopback ports each, within
        // the ports that tests running beside it still need. A longer attack by more processes is
        // measured by hand (ZAVRINO_FLOOD_SECONDS, ZAVRINO_FLOOD_PROCESSES).
        const int processes = fromEnvironment("ZAVRINO_FLOOD_PROCESSES", 1);
        seconds = fromEnvironment("ZAVRINO_FLOOD_SECONDS", seconds);
        for (int i = 0; i < processes; ++i) {
            const fs::path ready = theirs / ("ready" + std::to_string(i));
            attackers.push_back(std::make_unique<OtherUsersProgram>(
                program,
                std::vector<std::string>{machineRoot.string(), "pass-lingering-share", "3600",
                                         std::to_string(fromEnvironment("ZAVRINO_FLOOD_KEPT", 0)),
                                         ready.string()},
                kFloodingUser + 1));
            ASSERT_TRUE(attackers.back()->underWay(ready));
        }
        Checks checks;
        ASSERT_NO_FATAL_FAILURE(checkWhileRenewing(session, seconds, checks));
        const Figures closers = closersOf(daemon.pid());
        std::printf(
            "%d health checks, %d later than 1 s, the slowest after %.3f s; %d renewals; the daemon: "
            "%ld descriptors, %ld threads, %ld KiB resident; its %ld socket closers: %ld "
            "descriptors, %ld threads, %ld KiB resident\n",
            checks.made, checks.late, checks.slowest, checks.renewals, daemonDescriptors(),
            daemonStatus("Threads"), daemonStatus("VmRSS"), closers.processes, closers.descriptors,
            closers.threads, closers.resident);
        EXPECT_EQ(checks.late, 0) << diagnostics();
        EXPECT_EQ(sleepDisabled(), true) << "the lease was lost\n" << diagnostics();
        EXPECT_LE(daemonDescriptors(), *descriptorBudget());
        servedWhileOthersPass(refused ? "a lingering flood, refused" : "a lingering flood");
        // However many the flood passed, a hold of its user's is told at most once each time it begins.
        const std::string all = daemon.log();
        std::size_t holds = 0;
        for (auto at = all.find("no socket closer takes them"); at != std::string::npos;
             at = all.find("no socket closer takes them", at + 1))
            ++holds;
        EXPECT_LE(holds, 10U) << all;
    }
};

TEST_F(LingeringFloodTest, OneUsersFloodOfLingeringSocketsKeepsNobodyElseOutWhereTheKernelCannotRefuseThem) {
    run(false, 5);
}

TEST_F(LingeringFloodTest, OneUsersFloodOfLingeringSocketsKeepsNobodyElseOutWhereTheKernelRefusesThem) {
    run(true, 3);
}

/// Where the socket closers cannot take the sockets that wait (the unit's filter refusing pidfd_getfd,
/// as a security module may; or no task to start one with, for a while), one user of its own floods
/// the daemon from four threads, each connection passing an eventfd beside a whole health request, the
/// last 1,500 kept open: root's health checks are answered within a second (once a closer can be
/// started again, within seconds), the application renews its lease, and the daemon keeps room for its
/// own work: below 300 descriptors, its own, the 64 sockets that may wait and a few callers'.
class ClosersHinderedFloodTest : public LingeringFloodTest {
  protected:
    /// The most descriptors process `pid` holds at once, looked at every 10 ms until stopped.
    class MostDescriptors {
      public:
        explicit MostDescriptors(pid_t pid)
            : sampler_([this, path = "/proc/" + std::to_string(pid) + "/fd"] {
                  while (sampling_) {
                      long count = 0;
                      std::error_code error;
                      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path, error))
                          ++count;
                      most_ = std::max(most_.load(), count);
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  }
              }) {}
        ~MostDescriptors() { stop(); }
        MostDescriptors(const MostDescriptors&) = delete;
        MostDescriptors& operator=(const MostDescriptors&) = delete;
        void stop() {
            sampling_ = false;
            if (sampler_.joinable())
                sampler_.join();
        }
        long most() const { return most_; }

      private:
        std::atomic<bool> sampling_ = true;
        std::atomic<long> most_ = 0;
        std::thread sampler_;
    };

    void run(bool takeRefused, bool tasksUsedUp) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "playing another local user takes root";
        acceptPassedDescriptors();
        if (takeRefused)
            daemon.addSystemCallFilter("~pidfd_getfd");
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        const Uuid session = Uuid::random();
        ASSERT_EQ(client.applyLease(leaseBody(session)), "") << diagnostics();
        threadsBefore_ = daemonStatus("Threads");

        MostDescriptors most(daemon.pid());
        // The service's group of tasks (TasksMax), full of other processes for a while.
        constexpr int kTasks = 40;
        std::shared_ptr<testing::ProcessLimit> limit;
        std::vector<std::unique_ptr<testing::BackgroundProgram>> others;
        if (tasksUsedUp) {
            limit = testing::ProcessLimit::create(kTasks);
            if (!limit)
                GTEST_SKIP() << "no pids control group can be made here (it takes root)";
            ASSERT_TRUE(daemon.limitTasks(limit));
            others = fillTasks(*limit, kTasks);
        }
        const fs::path ready = theirFolder() / "ready";
        const OtherUsersProgram attacker(clientProgram("unsigned", false),
                                         {machineRoot.string(), "pass-eventfds", "1500", "4", ready.string()},
                                         kFloodingUser + 2);
        ASSERT_TRUE(attacker.underWay(ready));
        if (tasksUsedUp) {
            // Until as many sockets wait as may, and a while longer (by hand, ZAVRINO_TASK_OUTAGE_SECONDS);
            // then tasks can be had again.
            EXPECT_TRUE(eventually(
                [&] { return daemon.log().find("no connection is taken") != std::string::npos; }, 20))
                << diagnostics();
            std::this_thread::sleep_for(
                std::chrono::duration<double>(fromEnvironment("ZAVRINO_TASK_OUTAGE_SECONDS", 2.0)));
            const auto freed = Clock::now();
            others.clear();
            const bool recovered = eventually(
                [&] {
                    const auto asked = Clock::now();
                    try {
                        client.checkStatus(1);
                    } catch (const platform::XpcError&) {
                        return false;
                    }
                    return std::chrono::duration<double>(Clock::now() - asked).count() < 1;
                },
                10);
            std::printf("answered within 1 s again %.3f s after tasks could be had\n",
                        std::chrono::duration<double>(Clock::now() - freed).count());
            ASSERT_TRUE(recovered) << diagnostics();
        }

        Checks checks;
        ASSERT_NO_FATAL_FAILURE(
            checkWhileRenewing(session, fromEnvironment("ZAVRINO_FLOOD_SECONDS", 5.0), checks));
        most.stop();
        std::printf(
            "%d health checks, %d later than 1 s, the slowest after %.3f s; %d renewals; the daemon "
            "held at most %ld descriptors\n",
            checks.made, checks.late, checks.slowest, checks.renewals, most.most());
        EXPECT_EQ(checks.late, 0) << diagnostics();
        EXPECT_LT(most.most(), 300) << diagnostics();
        EXPECT_EQ(sleepDisabled(), true) << "the lease was lost\n" << diagnostics();
        const std::string log = daemon.log();
        if (takeRefused) {
            EXPECT_EQ(occurrences(log, "they are passed them instead"), 1U) << log;
            EXPECT_EQ(log.find("could not take a socket"), std::string::npos) << log;
        }
        if (tasksUsedUp) {
            EXPECT_EQ(occurrences(log, "Cannot start a socket closer"), 1U) << log;
        }
        servedWhileOthersPass(takeRefused ? "an eventfd flood, pidfd_getfd refused"
                                          : "an eventfd flood, tasks used up for a while");
    }
};

TEST_F(ClosersHinderedFloodTest, WhereClosersCannotTakeSocketsOutOfTheDaemonTheyArePassedThem) {
    run(true, false);
}

TEST_F(ClosersHinderedFloodTest, WhileNoClosersCanBeStartedTheDaemonKeepsRoomAndServesAgainOnceTheyCan) {
    run(false, true);
}

TEST_F(HelperUnderAttackTest, AnOversizedRequestGetsInvalidRequestAndTheDaemonServesOn) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    for (std::size_t size :
         {std::size_t{4097}, std::size_t{49'200}, std::size_t{70'000}, std::size_t{1} << 20}) {
        std::string body = leaseBody(Uuid::random());
        body.resize(size, ' ');
        EXPECT_EQ(client.applyLease(body), "invalidRequest") << size;
        EXPECT_EQ(client.stopLease(std::string(size, 'A')), "invalidRequest") << size;
    }
    EXPECT_TRUE(pmset.calls().empty());
    EXPECT_EQ(client.applyLease(leaseBody(Uuid::random())), "") << diagnostics();
}

}  // namespace
}  // namespace zavrino
