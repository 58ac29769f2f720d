#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BackgroundProgram.hpp"
#include "ChildProgram.hpp"
#include "Eventually.hpp"
#include "HelperDaemonProcess.hpp"
#include "LaunchdMachineFixture.hpp"
#include "LidHelperTestClient.hpp"
#include "TempDir.hpp"
#include "app/setup/LidHelperConnectionError.hpp"
#include "app/setup/SystemLidHelperService.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/ServiceManagementError.hpp"
#include "platform/simulated/SimulatedServiceManagement.hpp"
#include "platform/simulated/SimulatedServiceRecords.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/XpcConnection.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino {
namespace {

namespace fs = std::filesystem;
using platform::SimulatedServiceRecords;
using Kind = SimulatedServiceRecords::Kind;

/// The launchd stand-in with the machine's service manager, as the application's wrapper reaches it.
class LaunchdStandInTest : public testing::LaunchdMachineFixture {
  protected:
    platform::SimulatedServiceManagement manager{paths, bundle};
    std::unique_ptr<platform::AppService> service;

    void SetUp() override {
        LaunchdMachineFixture::SetUp();
        service = manager.daemonService(kPlist);
    }

    /// The application's health check against whatever listens on the machine: none when it passed,
    /// else the error it ended with. Real threads answer it, so it is waited for in real time.
    std::exception_ptr healthCheck() {
        auto wrapper = SystemLidHelperService::forMachine(bundle, paths, {});
        auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
        runtime::spawn(executor, recordOutcome(wrapper->checkConnection(), outcome));
        const bool ended = testing::eventually([&] {
            executor.runUntilIdle();
            return outcome->has_value();
        });
        EXPECT_TRUE(ended) << logs();
        return ended ? **outcome : nullptr;
    }
    static runtime::Task<void> recordOutcome(runtime::Task<void> task,
                                             std::shared_ptr<std::optional<std::exception_ptr>> outcome) {
        try {
            co_await std::move(task);
            *outcome = std::exception_ptr();
        } catch (...) {
            *outcome = std::current_exception();
        }
    }
    static std::optional<LidHelperConnectionError::Kind> classified(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            const auto found = LidHelperConnectionError::classify(failure);
            return found ? std::optional(found->kind()) : std::nullopt;
        }
    }

    /// Unregisters and answers whether the daemon `pid` was gone by the time the completion came.
    bool unregisterEnds(pid_t pid) {
        auto done = std::make_shared<std::promise<bool>>();
        service->unregister(
            [done, pid](std::exception_ptr error) { done->set_value(!error && processGone(pid)); });
        auto future = done->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }

    /// How many lines of the supervisor's log hold `text`.
    std::size_t logged(const std::string& text) const {
        std::string log;
        try {
            log = platform::readFile(folder / "launchd.log");
        } catch (const std::exception&) {
            return 0;
        }
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++count;
        return count;
    }

    /// Makes `change` while the supervisor is stopped, so that it sees the whole change at once.
    void whileSupervisorStopped(const std::function<void()>& change) {
        const pid_t supervisor = records.supervisor().value_or(0);
        ASSERT_GT(supervisor, 0);
        ASSERT_EQ(::kill(supervisor, SIGSTOP), 0);
        // The signal is only sent by then: a read the supervisor is in the middle of could still see
        // part of the change.
        ASSERT_TRUE(testing::eventually([&] { return stateOf(supervisor) == 'T'; })) << logs();
        change();
        ASSERT_EQ(::kill(supervisor, SIGCONT), 0);
    }

    /// Registers the daemon as the bundle's property list describes it, but with `label`.
    void registerWithLabel(const std::string& label) {
        whileSupervisorStopped([&] {
            service->registerService();
            auto registration = records.registration(Kind::daemon, kPlist);
            registration.label = label;
            records.writeRegistration(Kind::daemon, kPlist, registration);
        });
    }

    /// The state letter the kernel gives process `pid` ('S' sleeping, 'T' stopped, ...), 0 when gone.
    static char stateOf(pid_t pid) {
        try {
            const std::string stat = platform::readFile("/proc/" + std::to_string(pid) + "/stat");
            const auto after = stat.rfind(") ");
            return after == std::string::npos ? 0 : stat.at(after + 2);
        } catch (const std::exception&) {
            return 0;
        }
    }

    /// Whether process `pid` sleeps in its wait for events (the kernel names the call it is blocked in,
    /// or says "running").
    static bool waitsForEvents(pid_t pid) {
        try {
            const std::string call = platform::readFile("/proc/" + std::to_string(pid) + "/syscall");
            long number = -1;
            std::from_chars(call.data(), call.data() + call.size(), number);
            return number == SYS_poll || number == SYS_ppoll;
        } catch (const std::exception&) {
            return false;
        }
    }

    /// How often the supervisor went to sleep and was woken during `window` of real time, measured by
    /// the kernel (a poll that returns is one voluntary switch). Counted from when it waits for events,
    /// so that what it still had to do about the last one (however long a loaded machine makes that
    /// take) is not taken for wakes.
    static long wakesDuring(pid_t pid, std::chrono::milliseconds window) {
        EXPECT_TRUE(testing::eventually([&] { return waitsForEvents(pid); }));
        auto switches = [pid] {
            const std::string status = platform::readFile("/proc/" + std::to_string(pid) + "/status");
            const std::string key = "voluntary_ctxt_switches:";
            const auto at = status.find("\n" + key);
            return at == std::string::npos ? -1L : std::stol(status.substr(at + key.size() + 1));
        };
        const long before = switches();
        std::this_thread::sleep_for(window);
        return switches() - before;
    }
};

TEST_F(LaunchdStandInTest, AnApprovedDaemonRunsAsTheMachinesRootAndIsGoneBeforeItsUnregistrationCompletes) {
    ASSERT_NO_FATAL_FAILURE(startLaunchd());
    service->registerService();
    EXPECT_EQ(service->status(), platform::ServiceStatus::requiresApproval);
    // The supervisor has acted on the registration and runs nothing without approval.
    const auto generation = records.registration(Kind::daemon, kPlist).generation;
    ASSERT_TRUE(testing::eventually([&] {
        const auto process = records.supervised(kPlist);
        return process && process->generation == generation;
    }));
    EXPECT_EQ(daemonPid(), 0);
    EXPECT_THROW(client.checkStatus(1), platform::XpcError);

    ASSERT_EQ(machineTool({"service", "approve"}), 0);
    EXPECT_EQ(service->status(), platform::ServiceStatus::enabled);
    const pid_t pid = healthyDaemon();
    EXPECT_EQ(client.checkStatus(2).effectiveUserID, 0);
    EXPECT_FALSE(healthCheck()) << "the application's health check passes";

    EXPECT_TRUE(unregisterEnds(pid)) << logs();
    EXPECT_EQ(service->status(), platform::ServiceStatus::notRegistered);
    EXPECT_EQ(daemonPid(), 0);
}

TEST_F(LaunchdStandInTest, ADaemonThatEndsIsStartedAgainAndARefusalEndsIt) {
    ASSERT_NO_FATAL_FAILURE(startLaunchd());
    records.setApproval(Kind::daemon, kPlist, SimulatedServiceRecords::Approval::approved);
    service->registerService();
    const pid_t first = healthyDaemon();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const pid_t second = healthyDaemon(first);
    EXPECT_NE(second, first);

    // Its user id follows the machine's fault; the daemon reads it at every health check.
    ASSERT_EQ(machineTool({"service-fault", "daemon-uid", "501"}), 0);
    EXPECT_EQ(client.checkStatus(2).effectiveUserID, 501);
    EXPECT_EQ(classified(healthCheck()), LidHelperConnectionError::Kind::invalidIdentity);
    ASSERT_EQ(machineTool({"service-fault", "daemon-uid", "none"}), 0);

    ASSERT_EQ(machineTool({"service", "refuse"}), 0);
    EXPECT_TRUE(testing::eventually([&] { return daemonPid() == 0 && processGone(second); })) << logs();
    EXPECT_EQ(service->status(), platform::ServiceStatus::requiresApproval);
}

TEST_F(LaunchdStandInTest, OneSupervisorPerMachineAndItsDaemonEndsWithWhateverStartedIt) {
    records.setApproval(Kind::daemon, kPlist, SimulatedServiceRecords::Approval::approved);
    service->registerService();
    // Started by a shell that then gets killed, as a crashed test or a closed terminal would be.
    testing::BackgroundProgram starter(
        {"/bin/sh", "-c", std::string(ZAVRINO_LAUNCHD) + " --root '" + root.string() + "' & wait"}, {},
        std::nullopt, folder / "launchd.log");
    ASSERT_TRUE(testing::eventually([&] { return records.supervisor().has_value(); })) << logs();
    const pid_t daemon = healthyDaemon();

    const auto second = testing::runProgram(ZAVRINO_LAUNCHD, {"--root", root.string()});
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.output.find("another one runs this machine"), std::string::npos) << second.output;

    starter.signal(SIGKILL);
    EXPECT_TRUE(testing::eventually([&] { return !records.supervisor() && processGone(daemon); })) << logs();
    // With no supervisor an unregistration completes at once.
    EXPECT_TRUE(unregisterEnds(daemon));
}

TEST_F(LaunchdStandInTest, AProgramThatLeadsOutOfItsBundleIsNeverStarted) {
    const fs::path program = bundle / "Contents" / "MacOS" / "ZavrinoLidHelper";
    fs::remove(program);
    fs::create_symlink(ZAVRINO_LID_HELPER, program);
    ASSERT_NO_FATAL_FAILURE(startLaunchd());
    records.setApproval(Kind::daemon, kPlist, SimulatedServiceRecords::Approval::approved);
    service->registerService();
    EXPECT_TRUE(testing::eventually([&] {
        return platform::readFile(folder / "launchd.log").find("refused to start") != std::string::npos;
    })) << logs();
    EXPECT_EQ(daemonPid(), 0);
}

TEST_F(LaunchdStandInTest, IdleItSleepsAndADaemonThatEndsIsStartedAgainAfterItsPause) {
    ASSERT_NO_FATAL_FAILURE(startLaunchd());
    const pid_t supervisor = records.supervisor().value_or(0);
    ASSERT_GT(supervisor, 0);
    // A loop that polls wakes dozens of times a second; one that waits on events not at all.
    constexpr auto kWindow = std::chrono::seconds(3);
    EXPECT_LE(wakesDuring(supervisor, kWindow), 1) << "with no service";

    records.setApproval(Kind::daemon, kPlist, SimulatedServiceRecords::Approval::approved);
    service->registerService();
    const pid_t first = healthyDaemon();
    EXPECT_LE(wakesDuring(supervisor, kWindow), 1) << "with a daemon running";

    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // One reading of the record: two could see the killed daemon and then the none recorded once it
    // was reaped, which is no restart.
    ASSERT_TRUE(testing::eventually([&] {
        const pid_t now = daemonPid();
        return now > 0 && now != first;
    })) << logs();
    const std::chrono::duration<double> restartedAfter = std::chrono::steady_clock::now() - killed;
    EXPECT_GE(restartedAfter.count(), 0.9) << "the pause before a restart\n" << logs();
    // Nothing else wakes it here, so a restart at all is its pause ending; the bound, far above what a
    // loaded machine adds, only catches a pause much longer than the one it keeps.
    EXPECT_LT(restartedAfter.count(), 10.0) << "the restart comes when its pause is over\n" << logs();
}

TEST_F(LaunchdStandInTest, ALabelThatIsNotASingleFileNameIsRefused) {
    ASSERT_NO_FATAL_FAILURE(startLaunchd());
    records.setApproval(Kind::daemon, kPlist, SimulatedServiceRecords::Approval::approved);
    for (const std::string label : {"../../../..", "../escape", "a/b", "..", "/tmp/absolute"}) {
        // Named with its label: a refused label is refused again each time its pause ends.
        const std::string refused = "\"" + label + "\" is not a single file name";
        const std::size_t before = logged(refused);
        ASSERT_NO_FATAL_FAILURE(registerWithLabel(label));
        EXPECT_TRUE(testing::eventually([&] { return logged(refused) > before; })) << label << "\n" << logs();
        EXPECT_EQ(daemonPid(), 0) << label;
        const fs::path log = records.daemonLog(label).lexically_normal();
        EXPECT_FALSE(fs::exists(log)) << log;
    }
    // The label the bundle gives is one.
    ASSERT_NO_FATAL_FAILURE(registerWithLabel("com.quillmarsh.zavrino.lid-helper"));
    healthyDaemon();
}

/// Run as root, the supervisor starts only what root alone can have put in place.
TEST_F(LaunchdStandInTest, AsRootAJobThatAnotherUserCouldHaveChangedIsNotStarted) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to hand files to another user";
    constexpr uid_t kOtherUser = 65534;
    const fs::path serviceFolder = records.serviceFolder(Kind::daemon, kPlist);
    const fs::path program = bundle / "Contents" / "MacOS" / "ZavrinoLidHelper";
    auto owner = [](fs::path path, uid_t user) {
        return [path, user] { ASSERT_EQ(::chown(path.c_str(), user, static_cast<gid_t>(-1)), 0) << path; };
    };
    auto mode = [](fs::path path, fs::perms perms) {
        return [path, perms] { fs::permissions(path, perms); };
    };
    struct Case {
        const char* what;
        std::function<void()> fault;
        std::function<void()> mend;
        const char* reason;
    };
    const std::string otherOwner = "is owned by user 65534, not root";
    const std::vector<Case> cases{
        {"a record owned by another user", owner(serviceFolder / "registration.json", kOtherUser),
         owner(serviceFolder / "registration.json", 0), otherOwner.c_str()},
        {"an approval owned by another user", owner(serviceFolder / "approval", kOtherUser),
         owner(serviceFolder / "approval", 0), otherOwner.c_str()},
        {"a program owned by another user", owner(program, kOtherUser), owner(program, 0),
         otherOwner.c_str()},
        {"a bundle folder that others may write", mode(program.parent_path(), fs::perms(0777)),
         mode(program.parent_path(), fs::perms(0755)), "is writable by others than root"},
        {"a machine folder owned by another user", owner(root, kOtherUser), owner(root, 0),
         otherOwner.c_str()},
    };
    ASSERT_NO_FATAL_FAILURE(startLaunchd());
    records.setApproval(Kind::daemon, kPlist, SimulatedServiceRecords::Approval::approved);
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        const std::size_t before = logged(each.reason);
        ASSERT_NO_FATAL_FAILURE(whileSupervisorStopped([&] {
            service->registerService();
            each.fault();
        }));
        EXPECT_TRUE(testing::eventually([&] { return logged(each.reason) > before; })) << logs();
        EXPECT_EQ(daemonPid(), 0);

        // Mended and registered again, the same job runs.
        ASSERT_NO_FATAL_FAILURE(whileSupervisorStopped([&] {
            each.mend();
            service->registerService();
        }));
        EXPECT_TRUE(unregisterEnds(healthyDaemon())) << logs();
    }
}

TEST_F(LaunchdStandInTest, ADaemonWhoseExecutableCannotBeIdentifiedIsAnUnavailableIdentity) {
    // Started by hand from a copy that is then deleted: the kernel no longer names its executable.
    const fs::path copy = folder / "ZavrinoLidHelper";
    fs::copy_file(ZAVRINO_LID_HELPER, copy);
    fs::copy_file(platform::CodeSigning::signaturePath(ZAVRINO_LID_HELPER),
                  platform::CodeSigning::signaturePath(copy));
    testing::HelperDaemonProcess daemon{copy, root, folder / "helper.log"};
    daemon.start();
    ASSERT_TRUE(testing::eventually([&] {
        try {
            client.checkStatus(1);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    })) << daemon.log();
    // Started by hand it answers with its real user id, which the application refuses unless it is 0.
    if (::geteuid() != 0) {
        EXPECT_EQ(classified(healthCheck()), LidHelperConnectionError::Kind::invalidIdentity);
    }
    fs::remove(copy);
    const auto error = healthCheck();
    try {
        std::rethrow_exception(error);
    } catch (const platform::XpcError& failure) {
        EXPECT_EQ(failure.code(), 4099);
        EXPECT_EQ(failure.underlyingStatus(), -67065);
    }
    EXPECT_EQ(classified(error), LidHelperConnectionError::Kind::identityUnavailable);
}

/// Run as root, beside another local user ("nobody") who owns folders of its own in the test's folder
/// and makes links there.
class LaunchdStandInAsRootTest : public LaunchdStandInTest {
  protected:
    static constexpr uid_t kOtherUser = 65534;

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to play another user";
        LaunchdStandInTest::SetUp();
        // The other user may pass through the test's folder to its own.
        fs::permissions(folder.path(), fs::perms(0755));
    }

    /// Gives `path` and everything below it to the other user, links included.
    static void giveToOtherUser(const fs::path& path) {
        ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
        if (!fs::is_directory(fs::symlink_status(path)))
            return;
        for (const auto& entry : fs::recursive_directory_iterator(path))
            ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0) << entry.path();
    }

    /// Runs `command` as the other user; its exit status.
    static int asOtherUser(const std::string& command) {
        const auto outcome =
            testing::runProgram("/usr/bin/setpriv", {"--reuid=" + std::to_string(kOtherUser),
                                                     "--regid=" + std::to_string(kOtherUser),
                                                     "--clear-groups", "/bin/sh", "-c", command});
        EXPECT_EQ(outcome.status, 0) << command << "\n" << outcome.output;
        return outcome.status;
    }

    /// A folder of root's that nobody else may enter, holding `files` (name and content) of root's.
    fs::path rootOnlyFolder(const std::vector<std::pair<std::string, std::string>>& files) const {
        const fs::path rootOnly = folder / "root-only";
        platform::createDirectories(rootOnly, 0700);
        for (const auto& [name, content] : files)
            platform::atomicWrite(rootOnly / name, content, 0600);
        return rootOnly;
    }

    /// The value of `name` in the environment of process `pid`.
    static std::string environmentOf(pid_t pid, const std::string& name) {
        const std::string environment = platform::readFile("/proc/" + std::to_string(pid) + "/environ");
        for (std::size_t at = 0; at < environment.size();) {
            const std::size_t end = std::min(environment.find('\0', at), environment.size());
            const std::string entry = environment.substr(at, end - at);
            if (entry.starts_with(name + "="))
                return entry.substr(name.size() + 1);
            at = end + 1;
        }
        return {};
    }

    /// The processes that the supervisor started and that run now.
    std::string supervisorsChildren() const {
        const std::string pid = std::to_string(launchd->pid());
        try {
            return platform::readFile("/proc/" + pid + "/task/" + pid + "/children");
        } catch (const std::exception&) {
            return {};
        }
    }

    static std::string contentOf(const fs::path& file) {
        try {
            return platform::readFile(file);
        } catch (const std::exception& failure) {
            return failure.what();
        }
    }
};

TEST_F(LaunchdStandInAsRootTest,
       AMachineRootReachedThroughAnotherUsersLinkIsResolvedOnceAndRepointingItLeadsNowhere) {
    // The other user's folder, holding a machine of its own with the service registered and approved,
    // naming root's own bundle, and a link to root's machine.
    const fs::path own = folder / "nobody";
    const fs::path theirs = own / "machine";
    const fs::path link = own / "link";
    ASSERT_EQ(testing::runProgram(ZAVRINO_MACHINE_TOOL, {"--root", theirs.string(), "init"}).status, 0);
    const platform::Paths theirPaths = platform::Paths::simulated(theirs);
    const SimulatedServiceRecords theirRecords{theirPaths};
    theirRecords.setApproval(Kind::daemon, kPlist, SimulatedServiceRecords::Approval::approved);
    platform::SimulatedServiceManagement{theirPaths, bundle}.daemonService(kPlist)->registerService();
    fs::create_directory_symlink(root, link);
    ASSERT_NO_FATAL_FAILURE(giveToOtherUser(own));

    ASSERT_NO_FATAL_FAILURE(startLaunchdAt(link));
    const fs::path machine = fs::canonical(root);
    EXPECT_TRUE(testing::eventually([&] {
        return logged("running the services of " + machine.string()) == 1;
    })) << logs();
    records.setApproval(Kind::daemon, kPlist, SimulatedServiceRecords::Approval::approved);
    service->registerService();
    const pid_t first = healthyDaemon();
    EXPECT_EQ(environmentOf(first, "ZAVRINO_PLATFORM_ROOT"), machine.string());

    // Repointed at the other user's machine, the link changes nothing the supervisor does.
    ASSERT_EQ(asOtherUser("ln -sfn '" + theirs.string() + "' '" + link.string() + "'"), 0);
    ASSERT_EQ(fs::read_symlink(link), theirs);
    const auto generation =
        records.writeRegistration(Kind::daemon, kPlist, records.registration(Kind::daemon, kPlist));
    ASSERT_TRUE(testing::eventually([&] {
        const auto process = records.supervised(kPlist);
        return process && process->generation == generation;
    })) << "the supervisor still acts on root's machine\n"
        << logs();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const pid_t second = healthyDaemon(first);
    EXPECT_EQ(environmentOf(second, "ZAVRINO_PLATFORM_ROOT"), machine.string());

    EXPECT_FALSE(fs::exists(theirRecords.serviceFolder(Kind::daemon, kPlist) / "process.json"));
    EXPECT_FALSE(fs::exists(theirRecords.supervisorLock()));
    EXPECT_FALSE(fs::exists(theirRecords.daemonLog("com.quillmarsh.zavrino.lid-helper")));
}

TEST_F(LaunchdStandInAsRootTest,
       OverAMachineAnotherUserMadeALinkedServiceFolderIsRefusedAndNothingIsRecorded) {
    records.setApproval(Kind::daemon, kPlist, SimulatedServiceRecords::Approval::approved);
    service->registerService();
    const fs::path serviceFolder = records.serviceFolder(Kind::daemon, kPlist);
    // Records in a folder of root's that would pass as root's own, which the other user links to as a
    // service of its machine.
    const fs::path rootOnly = rootOnlyFolder(
        {{"registration.json", contentOf(serviceFolder / "registration.json")}, {"approval", "approved\n"}});
    const fs::path linked = records.serviceFolder(Kind::daemon, "com.example.linked.plist");
    fs::create_directory_symlink(rootOnly, linked);
    ASSERT_NO_FATAL_FAILURE(giveToOtherUser(root));

    ASSERT_NO_FATAL_FAILURE(startLaunchd());
    EXPECT_TRUE(testing::eventually([&] { return logged(linked.string() + " is a link") > 0; })) << logs();
    EXPECT_TRUE(testing::eventually([&] {
        return logged(kPlist + std::string(": ")) > 0 &&
               logged(root.string() + " is owned by user 65534, not root") > 0;
    })) << logs();
    EXPECT_FALSE(fs::exists(rootOnly / "process.json"));
    EXPECT_FALSE(fs::exists(serviceFolder / "process.json")) << "a refused service is not reported";
    EXPECT_EQ(supervisorsChildren(), "");
}

TEST_F(LaunchdStandInAsRootTest, ALockFileItDidNotMakeIsNeitherUsedNorTruncated) {
    const fs::path rootsFile = rootOnlyFolder({{"launchd.lock", "root's own lock\n"}}) / "launchd.lock";
    const fs::path lock = records.supervisorLock();
    platform::createDirectories(lock.parent_path(), 0755);
    ASSERT_NO_FATAL_FAILURE(giveToOtherUser(root));
    const std::string notMade = "not a lock that a supervisor of this user made";
    struct Case {
        const char* what;
        std::function<void()> place;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"a second name of a file of root's", [&] { fs::create_hard_link(rootsFile, lock); }, notMade},
        {"a link to a file of root's",
         [&] {
             fs::create_symlink(rootsFile, lock);
             ASSERT_EQ(::lchown(lock.c_str(), kOtherUser, kOtherUser), 0);
         },
         lock.string() + " is a link"},
        {"a file of the other user's",
         [&] {
             platform::atomicWrite(lock, "its own lock\n", 0644);
             ASSERT_EQ(::lchown(lock.c_str(), kOtherUser, kOtherUser), 0);
         },
         notMade},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        fs::remove(lock);
        ASSERT_NO_FATAL_FAILURE(each.place());
        const std::string placed = contentOf(lock);
        launchd.emplace(std::vector<std::string>{ZAVRINO_LAUNCHD, "--root", root.string()},
                        std::vector<std::string>{}, std::nullopt, folder / "launchd.log");
        const auto ended = launchd->wait(std::chrono::seconds(10));
        EXPECT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) != 0) << logs();
        EXPECT_EQ(logged(each.reason), 1u) << logs();
        EXPECT_EQ(contentOf(rootsFile), "root's own lock\n");
        EXPECT_EQ(contentOf(lock), placed);
    }
}

/// The other user, who owns the machine, puts a link to a folder of root's (holding a lock file of
/// root's by the name the supervisor's has) in place of the services folder, before or after the
/// supervisor starts.
class LaunchdStandInLinkedServicesTest : public LaunchdStandInAsRootTest {
  protected:
    static constexpr char kRootsLock[] = "root's own lock\n";
    fs::path rootOnly;

    void SetUp() override {
        LaunchdStandInAsRootTest::SetUp();
        if (IsSkipped())
            return;
        records.setApproval(Kind::daemon, kPlist, SimulatedServiceRecords::Approval::approved);
        service->registerService();
        rootOnly = rootOnlyFolder({{"launchd.lock", kRootsLock}});
        ASSERT_NO_FATAL_FAILURE(giveToOtherUser(root));
    }

    void linkServices() {
        const fs::path services = records.folder();
        ASSERT_EQ(asOtherUser("mv '" + services.string() + "' '" + services.string() + ".away' && ln -s '" +
                              rootOnly.string() + "' '" + services.string() + "'"),
                  0);
    }

    /// Whether nothing was created in root's folder and its lock file is as it was.
    void expectRootsFolderUntouched() {
        EXPECT_EQ(contentOf(rootOnly / "launchd.lock"), kRootsLock);
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(rootOnly))
            entries.push_back(entry.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>{"launchd.lock"});
    }
};

TEST_F(LaunchdStandInLinkedServicesTest, LinkedBeforeTheStartTheSupervisorSaysWhyAndEnds) {
    ASSERT_NO_FATAL_FAILURE(linkServices());
    launchd.emplace(std::vector<std::string>{ZAVRINO_LAUNCHD, "--root", root.string()},
                    std::vector<std::string>{}, std::nullopt, folder / "launchd.log");
    const auto ended = launchd->wait(std::chrono::seconds(10));
    EXPECT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) != 0) << logs();
    EXPECT_EQ(logged(records.folder().string() + " is a link"), 1u) << logs();
    expectRootsFolderUntouched();
}

TEST_F(LaunchdStandInLinkedServicesTest, LinkedAfterTheStartNothingIsMadeThroughIt) {
    ASSERT_NO_FATAL_FAILURE(startLaunchd());
    ASSERT_NO_FATAL_FAILURE(linkServices());
    // A change in the records it watches wakes the supervisor, which looks at every folder again.
    ASSERT_EQ(asOtherUser("touch '" + records.folder().string() + ".away/daemons/" + kPlist + "/approval'"),
              0);
    EXPECT_TRUE(testing::eventually([&] { return logged(records.folder().string() + " is a link") > 0; }))
        << logs();
    expectRootsFolderUntouched();
    EXPECT_EQ(supervisorsChildren(), "");
}

}  // namespace
}  // namespace zavrino
