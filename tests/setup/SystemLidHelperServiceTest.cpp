/*
 * Tests the wrapper through which the setup talks to the privileged daemon: whether the
 * application is properly installed, whether its files are present and signed, registering and
 * unregistering, and the health check over XPC. The fixture builds a bundle in a temporary machine
 * and hands the wrapper scripted services, signature checks and connections, all shared with the
 * test. Tasks run on a manual executor, so a test starts one, plays the other side's part by
 * replying, failing or advancing the clock, and then runs the executor to see the outcome. The
 * last test uses a real listener instead of the fakes.
 */
#include "app/setup/SystemLidHelperService.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Eventually.hpp"
#include "FakeXpcConnector.hpp"
#include "TempDir.hpp"
#include "app/setup/LidHelperConnectionError.hpp"
#include "common/CodeRequirements.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/PlatformError.hpp"
#include "platform/CodeSigningStatus.hpp"
#include "platform/PresentAsPlatformError.hpp"
#include "platform/ServiceManagementError.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/MachineStaticCodeChecking.hpp"
#include "platform/xpc/XpcConnection.hpp"
#include "platform/xpc/XpcListener.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino {
namespace {

namespace fs = std::filesystem;
using Kind = LidHelperConnectionError::Kind;
using platform::PropertyArray;
using platform::PropertyValue;

/// The daemon service as a test scripts it: its status, what registering throws, and unregistrations
/// that complete only when the test says so.
class ScriptedAppService final : public platform::AppService {
  public:
    // Kept apart from the service object because each request for the daemon's service creates a
    // new one. Sharing the script lets the test steer and inspect them all.
    struct Script {
        platform::ServiceStatus status = platform::ServiceStatus::notRegistered;
        std::optional<int> registerError;
        int registrations = 0;
        // Completions are added and not removed, so indexes count the unregistrations that reached
        // the service manager since the start of the test.
        std::vector<UnregisterCompletion> pendingUnregistrations;
    };
    explicit ScriptedAppService(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    platform::ServiceStatus status() const override { return script_->status; }
    void registerService() override {
        // Counted before the possible throw, so a failed attempt counts as one that reached the
        // service manager.
        ++script_->registrations;
        if (script_->registerError)
            throw platform::ServiceManagementError(*script_->registerError);
    }
    void unregister(UnregisterCompletion completion) override {
        // Keeping the completion instead of calling it holds the unregistration open, which is
        // what lets a test overlap others with it.
        script_->pendingUnregistrations.push_back(std::move(completion));
    }

  private:
    std::shared_ptr<Script> script_;
};

class ScriptedServiceManagement final : public platform::ServiceManagement {
  public:
    std::shared_ptr<ScriptedAppService::Script> script = std::make_shared<ScriptedAppService::Script>();
    std::unique_ptr<platform::AppService> daemonService(const std::string& plistName) override {
        // Checked on each request, so a wrapper asking for a different property list fails
        // whichever test is running.
        EXPECT_EQ(plistName, "com.quillmarsh.zavrino.lid-helper.plist");
        return std::make_unique<ScriptedAppService>(script);
    }
    // No test here scripts the main application's service, so there is none to hand out.
    std::unique_ptr<platform::AppService> mainAppService() override { return nullptr; }
    void openSystemSettingsLoginItems() override {}
    std::optional<platform::ServiceAdministration> administration(const std::string&) const override {
        return administered;
    }
    /// Set: an administrator installs the daemon's service, from the bundle this names.
    std::optional<platform::ServiceAdministration> administered;
};

/// Counts the static checks, answering a status per path.
class ScriptedCodeChecks final : public platform::StaticCodeChecking {
  public:
    // Mutable because the interface's check is const while the fake has to record its calls. The
    // order of entries is the order of the checks.
    mutable std::vector<std::pair<fs::path, std::string>> checked;
    std::int32_t helperStatus = 0;
    std::int32_t checkValidity(const fs::path& path, std::string_view requirement,
                               std::uint32_t flags) const override {
        EXPECT_EQ(flags, 17u);
        checked.emplace_back(path, std::string(requirement));
        return path.filename() == "ZavrinoLidHelper" ? helperStatus : 0;
    }
};

/// How a task ended.
struct Outcome {
    // Separate from the error, because a null error alone could mean either success or a task
    // still waiting.
    bool done = false;
    std::exception_ptr error;

    // Empty covers three cases: no error yet, success, and an error of another type. Tests that
    // need to tell them apart also look at done and at error itself.
    std::optional<Kind> connectionError() const {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const LidHelperConnectionError& failure) {
            return failure.kind();
        } catch (...) {
            return std::nullopt;
        }
    }
};

// Wraps a task so that its exception ends up in the outcome instead of leaving the spawned
// coroutine. The outcome is shared and passed by value, so the coroutine's frame keeps it alive
// even if the test lets go of it first.
runtime::Task<void> capture(runtime::Task<void> task, std::shared_ptr<Outcome> outcome) {
    try {
        co_await std::move(task);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    // Reached after success and after failure alike, and set last, so a finished outcome already
    // holds its error.
    outcome->done = true;
}

// Builds the daemon's answer in the order the wrapper reads it: protocol version, user id, build
// stamp.
PropertyArray health(std::int64_t version, std::int64_t uid, std::string stamp) {
    return {PropertyValue(version), PropertyValue(uid), PropertyValue(std::move(stamp))};
}

// Members are initialised in the order they are declared, and that order matters: the paths are
// built from the folder, the bundle from the paths, and the executor takes the clock.
class SystemLidHelperServiceTest : public ::testing::Test {
  protected:
    testing::TempDir folder;
    platform::Paths paths = platform::Paths::simulated(folder / "machine");
    fs::path applications = paths.machine("/Applications");
    fs::path bundle = applications / "Zavrino.app";
    std::shared_ptr<ScriptedServiceManagement> services = std::make_shared<ScriptedServiceManagement>();
    std::shared_ptr<ScriptedCodeChecks> checks = std::make_shared<ScriptedCodeChecks>();
    std::shared_ptr<testing::FakeXpcConnector> connector = std::make_shared<testing::FakeXpcConnector>();
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};

    // Also called by hand in a test that deletes files, so it must work over a bundle that already
    // exists and put back whatever is missing.
    void SetUp() override {
        platform::createDirectories(bundle / "Contents" / "MacOS", 0755);
        platform::createDirectories(bundle / "Contents" / "Library" / "LaunchDaemons", 0755);
        platform::atomicWrite(bundle / "Contents" / "MacOS" / "ZavrinoLidHelper", "daemon", 0755);
        platform::atomicWrite(
            bundle / "Contents" / "Library" / "LaunchDaemons" / "com.quillmarsh.zavrino.lid-helper.plist",
            "list");
    }
    // Creates a fresh wrapper on each call, so nothing remembered by one carries over to the next,
    // while the fakes and the log are common to all. No installation rule is given, which leaves
    // the default one.
    std::shared_ptr<SystemLidHelperService> service(const fs::path& at) {
        return std::make_shared<SystemLidHelperService>(
            at,
            SystemLidHelperService::Machine{paths, services, checks, connector,
                                            platform::Logger("com.quillmarsh.zavrino", "LidService", log)});
    }
    std::shared_ptr<Outcome> start(runtime::Task<void> task) {
        auto outcome = std::make_shared<Outcome>();
        runtime::spawn(executor, capture(std::move(task), outcome));
        // On return the task has gone as far as it can without outside help. For a health check
        // that means the request is already recorded in the connector and can be answered.
        executor.runUntilIdle();
        return outcome;
    }
};

// The rule is about where the bundle really lies: its parent, after links are followed, must be
// the machine's own Applications folder.
TEST_F(SystemLidHelperServiceTest, TheApplicationCountsAsInstalledOnlyDirectlyInTheMachinesApplications) {
    platform::createDirectories(applications / "Utilities" / "Zavrino.app", 0755);
    platform::createDirectories(paths.home() / "Applications" / "Zavrino.app", 0755);
    platform::createDirectories(folder / "elsewhere" / "Zavrino.app", 0755);
    // The name lies in Applications but the bundle does not, so this must be refused.
    fs::create_symlink(folder / "elsewhere" / "Zavrino.app", applications / "Linked.app");
    // The same machine reached through a link to its folder.
    fs::create_symlink(folder / "machine", folder / "machine-link");
    struct Case {
        fs::path bundle;
        bool installed;
    };
    // Subfolders, the user's own Applications folder and a bundle that does not exist are refused.
    // The link to the machine's folder is accepted, because it leads to the same bundle.
    for (const auto& c : std::vector<Case>{{bundle, true},
                                           {folder / "machine-link" / "Applications" / "Zavrino.app", true},
                                           {applications / "Utilities" / "Zavrino.app", false},
                                           {paths.home() / "Applications" / "Zavrino.app", false},
                                           {applications / "Linked.app", false},
                                           {folder / "elsewhere" / "Zavrino.app", false},
                                           {applications / "Missing.app", false}}) {
        EXPECT_EQ(service(c.bundle)->isInstalledInApplications(), c.installed) << c.bundle;
    }
    // A machine whose own root is reached through a link still has its bundle in its /Applications.
    const auto linkedPaths = platform::Paths::simulated(folder / "machine-link");
    // The reverse of the second row above: here the machine's root is the linked path and the
    // bundle is given by its direct one. Both sides have to be resolved before they are compared.
    const SystemLidHelperService throughLink(bundle,
                                             {linkedPaths, services, checks, connector,
                                              platform::Logger("com.quillmarsh.zavrino", "LidService", log)});
    EXPECT_TRUE(throughLink.isInstalledInApplications());
}

TEST_F(SystemLidHelperServiceTest, OnThisLinuxSystemTheBundleCountsAsInstalledWhereOnlyRootCanChangeIt) {
    // Changing a file's owner needs root, so for other users the test is skipped rather than
    // failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "making folders of root and of another user takes root";
    constexpr uid_t kOtherUser = 1000;
    const fs::path machine = paths.machine("/");
    // Sets up one folder with exactly the given mode and owner. The separate chmod is needed
    // because the folder may already exist and because a umask can take bits away from the mode
    // passed at creation. Parents made on the way keep whatever they were created with.
    const auto folderOf = [](const fs::path& path, mode_t mode, uid_t owner = 0) {
        platform::createDirectories(path, 0755);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), owner, 0), 0) << path;
    };
    folderOf(machine, 0755);
    folderOf(machine / "opt", 0755);
    folderOf(machine / "opt" / "Zavrino.app", 0755);
    // The bundle inside belongs to root, but members of the group could rename it and put another
    // in its place, so the parent's mode decides.
    folderOf(machine / "group", 0775);
    folderOf(machine / "group" / "Zavrino.app", 0755);
    // The sticky bit keeps users from replacing each other's entries, yet the rule does not make
    // an exception for it: a folder that others may write is refused.
    folderOf(machine / "sticky", 01777);
    folderOf(machine / "sticky" / "Zavrino.app", 0755);
    folderOf(machine / "home", 0755);
    // The folder's owner could swap the bundle in it, although the bundle itself is root's.
    folderOf(machine / "home" / "p", 0700, kOtherUser);
    folderOf(machine / "home" / "p" / "Zavrino.app", 0755);
    folderOf(machine / "srv", 0755);
    folderOf(machine / "srv" / "Theirs.app", 0755, kOtherUser);
    // Mode 0757 is writable by others but not by the group, the counterpart to the 0775 folder
    // above.
    folderOf(machine / "srv" / "Writable.app", 0757);
    // Links: what they lead to counts.
    fs::create_symlink(machine / "home" / "p" / "Zavrino.app", machine / "opt" / "ToHome.app");
    // Placed in another user's folder but leading to root's bundle. It counts as installed,
    // because the folders judged are those of the target.
    fs::create_symlink(machine / "opt" / "Zavrino.app", machine / "home" / "p" / "ToOpt.app");

    struct Case {
        fs::path bundle;
        bool installed;
    };
    // Takes the machine's paths as a parameter so that the same rule can be asked first of the
    // simulated machine and, at the end, of the running system.
    const auto installed = [&](const fs::path& at, const platform::Paths& on) {
        SystemLidHelperService::Machine rootOwned{
            on,
            services,
            checks,
            connector,
            platform::Logger("com.quillmarsh.zavrino", "LidService", log),
            SystemLidHelperService::Installation::ownedByRoot};
        return SystemLidHelperService(at, std::move(rootOwned)).isInstalledInApplications();
    };
    // The two links give opposite answers: ToOpt.app in the user's folder passes because
    // /opt/Zavrino.app does, and ToHome.app in /opt fails because its target lies below the user's
    // folder.
    for (const auto& c : std::vector<Case>{{machine / "opt" / "Zavrino.app", true},
                                           {machine / "home" / "p" / "ToOpt.app", true},
                                           {machine / "group" / "Zavrino.app", false},
                                           {machine / "sticky" / "Zavrino.app", false},
                                           {machine / "home" / "p" / "Zavrino.app", false},
                                           {machine / "opt" / "ToHome.app", false},
                                           {machine / "srv" / "Theirs.app", false},
                                           {machine / "srv" / "Writable.app", false},
                                           {machine / "opt" / "Missing.app", false}})
        EXPECT_EQ(installed(c.bundle, paths), c.installed) << c.bundle;

    // What the service runs and reads inside the bundle counts too: a bundle laid out as the build lays
    // it out, root's throughout, with one entry spoiled per case.
    const auto rootsBundle = [&](const std::string& name) {
        const fs::path at = machine / "opt" / name;
        for (const char* inside :
             {"Contents/MacOS", "Contents/Library/LaunchDaemons", "Contents/Resources/systemd"})
            folderOf(at / inside, 0755);
        for (const auto& [file, mode] : std::vector<std::pair<const char*, mode_t>>{
                 {"Contents/MacOS/Zavrino", 0755},
                 {"Contents/MacOS/Zavrino.signature", 0644},
                 {"Contents/MacOS/ZavrinoLidHelper", 0755},
                 {"Contents/MacOS/ZavrinoLidHelper.signature", 0644},
                 {"Contents/MacOS/pmset", 0755},
                 {"Contents/Info.plist", 0644},
                 {"Contents/Library/LaunchDaemons/com.quillmarsh.zavrino.lid-helper.plist", 0644},
                 {"Contents/Resources/systemd/com.quillmarsh.zavrino.lid-helper.service", 0644}}) {
            platform::atomicWrite(at / file, "x", mode);
            EXPECT_EQ(::chown((at / file).c_str(), 0, 0), 0) << file;
        }
        return at;
    };
    const auto theirs = [](const fs::path& path) {
        // lchown changes the entry itself; chown would follow a link and change what it points to.
        EXPECT_EQ(::lchown(path.c_str(), kOtherUser, 0), 0) << path;
    };
    // Always sets 0775, for files as well as folders, which is why the expected reason can quote
    // that one mode for each such case.
    const auto writable = [](const fs::path& path) { EXPECT_EQ(::chmod(path.c_str(), 0775), 0) << path; };
    struct Inside {
        const char* what;
        // Receives the bundle's path and damages one thing in it.
        std::function<void(const fs::path&)> spoil;
        /// The entry at fault in the bundle ("" for the bundle itself), and why; no reason: installed.
        std::string entry;
        // The end of the expected message, following the path of the entry, so its leading space
        // belongs to it.
        std::string reason;
    };
    const std::string otherOwner = " is owned by user " + std::to_string(kOtherUser) + ", not root";
    const std::string groupWritable = " is writable by others than root (mode 0775)";
    const std::string list = "Contents/Library/LaunchDaemons/com.quillmarsh.zavrino.lid-helper.plist";
    const std::string unit = "Contents/Resources/systemd/com.quillmarsh.zavrino.lid-helper.service";
    // The link replaces the real file and points outside the bundle to a file that is root's. A
    // check that followed it would find nothing wrong, so the refusal must come from its being a
    // link.
    const auto link = [](const fs::path& path) {
        fs::remove(path);
        fs::create_symlink("/etc/hostname", path);
    };
    // An administrator installs the service from this bundle: what is at fault in it is named.
    services->administered =
        platform::ServiceAdministration{"enable", "disable", "/opt/Inside.app", "restore"};
    // The cases cover folders on the way, files the daemon runs, files it reads and the bundle
    // itself. Each refusal must name the very entry that was spoiled, so an administrator knows
    // what to repair.
    for (const auto& c : std::vector<Inside>{
             {"nothing spoiled", [](const fs::path&) {}, "", ""},
             {"Contents/MacOS another user's", [&](const fs::path& at) { theirs(at / "Contents/MacOS"); },
              "Contents/MacOS", otherOwner},
             {"Contents another user's", [&](const fs::path& at) { theirs(at / "Contents"); }, "Contents",
              otherOwner},
             {"Contents/MacOS writable by its group",
              [&](const fs::path& at) { writable(at / "Contents/MacOS"); }, "Contents/MacOS", groupWritable},
             {"the daemon's program another user's",
              [&](const fs::path& at) { theirs(at / "Contents/MacOS/ZavrinoLidHelper"); },
              "Contents/MacOS/ZavrinoLidHelper", otherOwner},
             {"the daemon's signature record writable by others",
              [&](const fs::path& at) { writable(at / "Contents/MacOS/ZavrinoLidHelper.signature"); },
              "Contents/MacOS/ZavrinoLidHelper.signature", groupWritable},
             {"the pmset it runs another user's",
              [&](const fs::path& at) { theirs(at / "Contents/MacOS/pmset"); }, "Contents/MacOS/pmset",
              otherOwner},
             {"Info.plist another user's", [&](const fs::path& at) { theirs(at / "Contents/Info.plist"); },
              "Contents/Info.plist", otherOwner},
             {"the unit file another user's", [&](const fs::path& at) { theirs(at / unit); }, unit,
              otherOwner},
             {"the launchd list a link to a file of root's", [&](const fs::path& at) { link(at / list); },
              list, " is a link, which is not followed"},
             {"the bundle itself another user's", [&](const fs::path& at) { theirs(at); }, "", otherOwner},
         }) {
        SCOPED_TRACE(c.what);
        // The log is shared by all cases, and the count below must cover this one alone.
        log->clear();
        const fs::path at = rootsBundle("Inside.app");
        c.spoil(at);
        // One wrapper is kept for the whole case, since the questions that follow depend on what
        // it has already logged.
        const SystemLidHelperService wrapper(at,
                                             {paths, services, checks, connector,
                                              platform::Logger("com.quillmarsh.zavrino", "LidService", log),
                                              SystemLidHelperService::Installation::ownedByRoot});
        EXPECT_EQ(wrapper.isInstalledInApplications(), c.reason.empty());
        // The answer stays the same when asked again, but the fault is not logged a second time;
        // the single message expected below depends on both calls having been made.
        EXPECT_EQ(wrapper.isInstalledInApplications(), c.reason.empty()) << "asked again";
        if (!c.reason.empty()) {
            // An empty entry is handled apart because joining a path with an empty one adds a
            // trailing slash, which the expected text does not have.
            const std::string why = (c.entry.empty() ? at : at / c.entry).string() + c.reason;
            EXPECT_EQ(wrapper.installedCopyFault(), why);
            ASSERT_EQ(log->messages().size(), 1u) << "said once";
            // The log line names the installed copy and then the fault, whose text is the same as
            // the one installedCopyFault returns.
            EXPECT_EQ(log->messages()[0],
                      "The installed copy at " + at.string() + " is not root's alone: " + why);
        } else {
            EXPECT_EQ(wrapper.installedCopyFault(), std::nullopt);
            EXPECT_TRUE(log->messages().empty());
        }
        // Building over the old copy would not undo each kind of damage: folderOf resets the
        // innermost folders, not the owner of Contents or of the bundle itself. Removing it gives
        // the next case a clean start.
        fs::remove_all(at);
    }
    // A copy anywhere else is not the installed one, whatever is wrong with it.
    EXPECT_EQ(installed(machine / "home" / "p" / "Zavrino.app", paths), false);
    // This bundle would fail the ownership rule, but no fault is reported, because a fault is
    // meant for the copy at the place the administration names.
    EXPECT_EQ(SystemLidHelperService(machine / "home" / "p" / "Zavrino.app",
                                     {paths, services, checks, connector,
                                      platform::Logger("com.quillmarsh.zavrino", "LidService", log),
                                      SystemLidHelperService::Installation::ownedByRoot})
                  .installedCopyFault(),
              std::nullopt);
    // Ends the administered setting, so the questions below are asked as for a system without one.
    services->administered.reset();

    // The machine is this system: the folders up to the real "/" count, and the temporary folder that
    // everybody may write does not do. (The headers of a package the build needs are root's throughout,
    // without a link.)
    const platform::Paths thisSystem(std::nullopt, folder.path());
    EXPECT_TRUE(installed("/usr/include/gtest", thisSystem));
    // The same bundle passed when the simulated root was the top. Now the check goes on upwards
    // through the temporary folder, and the answer changes.
    EXPECT_FALSE(installed(machine / "opt" / "Zavrino.app", thisSystem)) << "below " << folder.path();
    // The simulated machine keeps its rule.
    EXPECT_FALSE(service(machine / "opt" / "Zavrino.app")->isInstalledInApplications());
}

TEST_F(SystemLidHelperServiceTest, MissingDaemonFilesAreAnInvalidInstallationWithoutASignatureCheck) {
    const fs::path list =
        bundle / "Contents" / "Library" / "LaunchDaemons" / "com.quillmarsh.zavrino.lid-helper.plist";
    const fs::path program = bundle / "Contents" / "MacOS" / "ZavrinoLidHelper";
    // Either file alone is enough to make the installation invalid.
    for (const fs::path& missing : {list, program}) {
        // Puts back the file removed in the previous round, so that exactly one is missing.
        SetUp();
        fs::remove(missing);
        auto wrapper = service(bundle);
        EXPECT_FALSE(wrapper->helperFilesPresent());
        try {
            wrapper->validateCodeSignatures();
            ADD_FAILURE() << "accepted without " << missing;
        } catch (const LidHelperConnectionError& error) {
            EXPECT_EQ(error.kind(), Kind::invalidInstallation);
        }
        // Presence is tested before signatures. Were the order reversed, a missing file would show
        // up as a signature error and lead to different advice.
        EXPECT_TRUE(checks->checked.empty());
    }
    SetUp();
    service(bundle)->validateCodeSignatures();
    // Nothing was recorded in the rounds before, so these two entries come from the one complete
    // bundle. The application is checked first and the daemon second.
    ASSERT_EQ(checks->checked.size(), 2u);
    EXPECT_EQ(checks->checked[0].first, bundle);
    EXPECT_EQ(checks->checked[1].first, bundle / "Contents" / "MacOS" / "ZavrinoLidHelper");
}

TEST_F(SystemLidHelperServiceTest, AnUnsignedOrReSignedDaemonFailsOnTheSecondItemWithItsStatus) {
    // The real checks on the machine's code signing, with the application signed and the daemon not.
    platform::CodeSigning::generateKey(folder / "key.pem", folder / "anchor.pem");
    platform::CodeSigning::generateKey(folder / "other.pem", folder / "other-anchor.pem");
    // CFBundleExecutable names the bundle's main program, here the Zavrino file written and signed
    // next.
    platform::atomicWrite(bundle / "Contents" / "Info.plist",
                          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                          "<string>Zavrino</string></dict></plist>");
    platform::atomicWrite(bundle / "Contents" / "MacOS" / "Zavrino", "application", 0755);
    // With the application validly signed, the first check passes, so each status seen below comes
    // from the daemon.
    platform::CodeSigning::sign(bundle / "Contents" / "MacOS" / "Zavrino", "com.quillmarsh.zavrino",
                                "R8KD2MW7JH", folder / "key.pem");
    const fs::path daemon = bundle / "Contents" / "MacOS" / "ZavrinoLidHelper";
    // The fixture's scripted checks always accept the bundle; this wrapper gets real ones that
    // trust only anchor.pem.
    auto wrapper = std::make_shared<SystemLidHelperService>(
        bundle, SystemLidHelperService::Machine{
                    paths, services,
                    std::make_shared<platform::MachineStaticCodeChecking>(
                        platform::CodeSigning(folder / "anchor.pem")),
                    connector, platform::Logger("com.quillmarsh.zavrino", "LidService", log)});
    // Returns the status of a failed validation, or nothing when it succeeds, and on the way
    // confirms that the status arrives as a plain OSStatus error with no nested one. The same
    // wrapper is asked each time, so a result must not be remembered between calls.
    auto status = [&]() -> std::optional<std::int64_t> {
        try {
            wrapper->validateCodeSignatures();
        } catch (const platform::PlatformError& error) {
            EXPECT_EQ(error.domain(), "NSOSStatusErrorDomain");
            EXPECT_EQ(error.underlying(), nullptr);
            return error.code();
        }
        return std::nullopt;
    };
    EXPECT_EQ(status(), platform::CodeSigningStatus::unsigned_);
    // Identifier and team are right but the key is not the trusted one, so the signature itself
    // fails before the requirement matters.
    platform::CodeSigning::sign(daemon, "com.quillmarsh.zavrino.lid-helper", "R8KD2MW7JH",
                                folder / "other.pem");
    EXPECT_EQ(status(), platform::CodeSigningStatus::signatureFailed);
    // Now the key is trusted and the team is wrong. The signature holds, but the requirement does
    // not.
    platform::CodeSigning::sign(daemon, "com.quillmarsh.zavrino.lid-helper", "OTHERTEAM1",
                                folder / "key.pem");
    EXPECT_EQ(status(), platform::CodeSigningStatus::requirementFailed);
    platform::CodeSigning::sign(daemon, "com.quillmarsh.zavrino.lid-helper", "R8KD2MW7JH",
                                folder / "key.pem");
    EXPECT_EQ(status(), std::nullopt);
}

TEST_F(SystemLidHelperServiceTest,
       RegisteringWaitsForNoUnregistrationAndOverlappingUnregistrationsAreRefused) {
    auto wrapper = service(bundle);
    services->script->status = platform::ServiceStatus::enabled;
    // Stays suspended, since the script holds its completion. The wrapper counts as busy from here
    // until that completion is called.
    const auto first = start(wrapper->unregister());
    ASSERT_EQ(services->script->pendingUnregistrations.size(), 1u);
    EXPECT_FALSE(first->done);

    // While it runs: register fails without asking the service manager, a second unregistration at once.
    try {
        // Registering is synchronous and cannot wait for the unregistration, so it must fail at
        // once with an error the setup knows how to handle.
        wrapper->registerService();
        ADD_FAILURE() << "registered during an unregistration";
    } catch (const LidHelperConnectionError& error) {
        EXPECT_EQ(error.kind(), Kind::unavailable);
    }
    // Zero shows that the refusal came from the wrapper itself and not from the service manager.
    EXPECT_EQ(services->script->registrations, 0);
    const auto second = start(wrapper->unregister());
    // Finished without any completion having been called, so it was turned away and not queued
    // behind the first.
    EXPECT_TRUE(second->done);
    EXPECT_EQ(second->connectionError(), Kind::unavailable);
    EXPECT_EQ(services->script->pendingUnregistrations.size(), 1u);
    // Asking for the status is still allowed while an unregistration runs.
    EXPECT_EQ(wrapper->status(), platform::ServiceStatus::enabled);

    // The first completes, failing, from another thread; it is the service manager's error, unchanged.
    std::thread([completion = services->script->pendingUnregistrations[0]] {
        completion(std::make_exception_ptr(platform::ServiceManagementError(7)));
    }).join();
    executor.runUntilIdle();
    ASSERT_TRUE(first->done);
    try {
        // An error of any other type would escape this handler and fail the test, so the catch
        // also checks that nothing was wrapped.
        std::rethrow_exception(first->error);
    } catch (const platform::ServiceManagementError& error) {
        EXPECT_EQ(error.code(), 7);
    }
    // Afterwards register reaches the service manager again, with its errors unchanged.
    services->script->registerError = 1;
    EXPECT_THROW(wrapper->registerService(), platform::ServiceManagementError);
    // One attempt, although it failed: the earlier refusal never got this far, and the wrapper did
    // not try again by itself.
    EXPECT_EQ(services->script->registrations, 1);
    services->script->registerError.reset();
    EXPECT_NO_THROW(wrapper->registerService());

    const auto third = start(wrapper->unregister());
    // Index 1, because the refused second attempt left no completion behind. A null exception
    // means success.
    services->script->pendingUnregistrations[1](nullptr);
    executor.runUntilIdle();
    EXPECT_TRUE(third->done);
    EXPECT_FALSE(third->error);
}

TEST_F(SystemLidHelperServiceTest, TheHealthCheckAcceptsOnlyRootWithThisProtocolAndStamp) {
    struct Case {
        const char* name;
        PropertyArray reply;
        std::optional<Kind> outcome;
    };
    // The row with version 4 and user 501 is wrong in both respects and must give invalidIdentity,
    // so the user id is judged before the version. A user id sent as the text "0" is not
    // converted: a reply of the wrong types or length counts as no usable answer.
    for (const auto& c : std::vector<Case>{
             {"expected", health(5, 0, "2026.11.12.2"), std::nullopt},
             {"user id first", health(4, 501, "2026.11.12.2"), Kind::invalidIdentity},
             {"another user", health(5, 501, "2026.11.12.2"), Kind::invalidIdentity},
             {"another version", health(4, 0, "2026.11.12.2"), Kind::incompatible},
             {"a stamp one digit off", health(5, 0, "2026.11.12.3"), Kind::incompatible},
             {"wrong shape",
              {PropertyValue(std::int64_t{5}), PropertyValue("0"), PropertyValue("2026.11.12.2")},
              Kind::unavailable},
             {"too few values", {PropertyValue(std::int64_t{5})}, Kind::unavailable},
         }) {
        auto outcome = start(service(bundle)->checkConnection());
        // Each check opens its own connection, so the latest one belongs to the check just
        // started.
        auto& connection = connector->last();
        EXPECT_EQ(connection.serviceName, "com.quillmarsh.zavrino.lid-helper");
        // The requirement has to be set for the connection to accept no other program as the
        // daemon.
        EXPECT_EQ(connection.requirement, helperCodeRequirement());
        EXPECT_TRUE(connection.resumed);
        ASSERT_TRUE(connection.request);
        EXPECT_EQ(connection.request->method, "checkStatusWithReply:");
        EXPECT_EQ(connection.timeoutSeconds, 5.0);
        connection.reply(c.reply);
        executor.runUntilIdle();
        ASSERT_TRUE(outcome->done) << c.name;
        // Needed beside the next line, because connectionError is also empty for an error of
        // another type, which would otherwise pass as success.
        EXPECT_EQ(outcome->error == nullptr, !c.outcome) << c.name;
        EXPECT_EQ(outcome->connectionError(), c.outcome) << c.name;
        // Exactly one: the connection is closed whatever the answer was, and not twice.
        EXPECT_EQ(connection.invalidations, 1) << c.name;
    }
    // Judging a reply writes nothing to the log, even when it is refused.
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(SystemLidHelperServiceTest, TheFirstOutcomeWinsAndTheTimerStillFiresHarmlessly) {
    // Two answers: the first counts.
    auto twice = start(service(bundle)->checkConnection());
    // The bad answer comes first on purpose. If the later, good one could still win, the check
    // would succeed.
    connector->last().reply(health(5, 501, "2026.11.12.2"));
    connector->last().reply(health(5, 0, "2026.11.12.2"));
    executor.runUntilIdle();
    EXPECT_EQ(twice->connectionError(), Kind::invalidIdentity);

    // No answer: timed out at 5 s and not before; an answer afterwards changes nothing.
    auto silent = start(service(bundle)->checkConnection());
    // The manual clock makes the limit exact: 4.999 s leaves the check waiting, and the further
    // 0.001 s reaches 5 s and ends it.
    executor.advance(4.999);
    EXPECT_FALSE(silent->done);
    executor.advance(0.001);
    ASSERT_TRUE(silent->done);
    EXPECT_EQ(silent->connectionError(), Kind::timedOut);
    connector->last().reply(health(5, 0, "2026.11.12.2"));
    executor.runUntilIdle();
    EXPECT_EQ(silent->connectionError(), Kind::timedOut);
    // The timeout closes the connection, and the late answer does not close it again.
    EXPECT_EQ(connector->last().invalidations, 1);

    // A success leaves its timer armed; firing later it has no effect.
    auto passed = start(service(bundle)->checkConnection());
    connector->last().reply(health(5, 0, "2026.11.12.2"));
    executor.runUntilIdle();
    ASSERT_TRUE(passed->done);
    EXPECT_FALSE(passed->error);
    // Reaches the moment when the finished check's timer is due. A timer that could still decide
    // would turn success into a timeout.
    executor.advance(5);
    EXPECT_FALSE(passed->error);

    // An interruption or the service's invalidation before an answer: unavailable, a later answer ignored.
    auto interrupted = start(service(bundle)->checkConnection());
    connector->last().interrupt();
    // A healthy reply, so the result below shows that the interruption had already settled the
    // matter.
    connector->last().reply(health(5, 0, "2026.11.12.2"));
    executor.runUntilIdle();
    EXPECT_EQ(interrupted->connectionError(), Kind::unavailable);
    auto invalidated = start(service(bundle)->checkConnection());
    connector->last().invalidateFromService();
    executor.runUntilIdle();
    EXPECT_EQ(invalidated->connectionError(), Kind::unavailable);
    // Timeouts, interruptions and invalidations are reported through the outcome and leave no log
    // line.
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(SystemLidHelperServiceTest,
       TheProxysErrorIsLoggedOnceAndPassedOnUnchangedAnUnreachableDaemonsAtDebugLevel) {
    // A daemon that cannot be reached may be starting: the setup asks again and logs the error once it
    // gives up. Any other refusal is an error at once.
    struct Case {
        const char* what;
        std::exception_ptr error;
        std::int64_t code;
        // Depends on whether waiting can help: codes 4099 and 4097 are logged as debug, while
        // 4102, a failed requirement, is an error.
        platform::LogLevel level;
    };
    using platform::XpcError;
    const Case cases[] = {
        {"no daemon", std::make_exception_ptr(XpcError(XpcError::Kind::connectionInvalid)), 4099,
         platform::LogLevel::debug},
        {"ended without a reply", std::make_exception_ptr(XpcError(XpcError::Kind::connectionInterrupted)),
         4097, platform::LogLevel::debug},
        {"requirement failed", std::make_exception_ptr(XpcError(XpcError::Kind::requirementFailed, -67050)),
         4102, platform::LogLevel::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes the single expected line belong to this case.
        log->clear();
        auto outcome = start(service(bundle)->checkConnection());
        connector->last().proxyError(c.error);
        // The invalidation that follows finds nothing left to decide.
        connector->last().invalidateFromService();
        executor.runUntilIdle();
        ASSERT_TRUE(outcome->done);
        try {
            // The original XPC error must come out with its own type and code. Turning it into a
            // connection error here would lose the nested signing status that the classification
            // reads.
            std::rethrow_exception(outcome->error);
        } catch (const platform::XpcError& error) {
            EXPECT_EQ(error.code(), c.code);
        }
        const auto lines = log->lines();
        // One line, although two events arrived: the invalidation adds none.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].category, "LidService");
        const std::string said =
            "Health XPC error domain=NSCocoaErrorDomain code=" + std::to_string(c.code) + " details=";
        // Searching backwards from position 0 can match only at the start, so this tests a prefix
        // and leaves the wording of the details open.
        EXPECT_EQ(lines[0].message.rfind(said, 0), 0u) << lines[0].message;
    }

    // The invalidation first: unavailable, and nothing logged.
    log->clear();
    // The order is reversed here: the invalidation settles the outcome as unavailable, and the
    // proxy's error that follows cannot change it but still writes its one line.
    auto invalidatedFirst = start(service(bundle)->checkConnection());
    connector->last().invalidateFromService();
    connector->last().proxyError(
        std::make_exception_ptr(platform::XpcError(platform::XpcError::Kind::connectionInvalid)));
    executor.runUntilIdle();
    EXPECT_EQ(invalidatedFirst->connectionError(), Kind::unavailable);
    EXPECT_EQ(log->lines().size(), 1u) << "the proxy's error is logged before it is reported, won or not";
}

}  // namespace
}  // namespace zavrino

namespace zavrino {
namespace {

TEST_F(SystemLidHelperServiceTest, AgainstARealListenerNotSignedAsTheDaemonTheCheckIsASignatureRejection) {
    // The machine trusts this build's anchor; this test program, signed as the application, listens on
    // the daemon's service and would answer like a healthy daemon.
    platform::createDirectories(platform::CodeSigning::anchorPath(paths).parent_path(), 0755);
    // The anchor has to be in place before the check, so that signatures made in this build are
    // recognised and the refusal is about identity, not about an unknown signer.
    fs::copy_file(ZAVRINO_BUILD_ANCHOR, platform::CodeSigning::anchorPath(paths));
    // Atomic, so the handler can count from whatever thread the listener calls it on. Declared
    // before the listener, so it outlives the handler that refers to it.
    std::atomic<int> answered = 0;
    platform::XpcListener listener(
        paths, "com.quillmarsh.zavrino.lid-helper",
        platform::Logger("test", "listener", std::make_shared<platform::CapturingLogSink>()));
    listener.setHandler([&answered](platform::XpcRequest, platform::XpcReplyHandle reply) {
        ++answered;
        // A perfect answer, so if the request did get through, the check would pass and the test
        // would fail.
        reply.send(health(5, 0, "2026.11.12.2"));
    });
    listener.resume();

    // Assembles the wrapper from the machine's own parts; the fixture's fake connector and checks
    // are not involved, just its executor.
    auto wrapper = SystemLidHelperService::forMachine(bundle, paths, {});
    auto outcome = start(wrapper->checkConnection());
    // The real connection reports from outside the manual executor, so one run is not enough. The
    // executor is run repeatedly until the result has arrived, and the assertion stops the test if
    // it never does.
    ASSERT_TRUE(testing::eventually([&] {
        executor.runUntilIdle();
        return outcome->done;
    }));
    ASSERT_TRUE(outcome->error);
    try {
        std::rethrow_exception(outcome->error);
    } catch (const std::exception& error) {
        // Two views of one error: the domain and code as the platform shows them, and below it the
        // kind the setup acts on.
        const auto seen = platform::presentAsPlatformError(error);
        EXPECT_EQ(seen.domain(), "NSCocoaErrorDomain");
        EXPECT_EQ(seen.code(), 4102);
        const auto classified = LidHelperConnectionError::classify(error);
        ASSERT_TRUE(classified);
        EXPECT_EQ(classified->kind(), Kind::signatureRejected);
    }
    // The requirement is checked before the request is delivered; a refusal that came after the
    // reply would leave the count at 1.
    EXPECT_EQ(answered, 0) << "nothing is sent to a service that fails the requirement";
    listener.invalidate();
}

}  // namespace
}  // namespace zavrino
