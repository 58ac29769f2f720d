/*
 * Takes the lid wake setup through its whole life against a real daemon process: turned on,
 * approved, found healthy and removed. The fixture supplies the simulated machine, while SetUp()
 * builds an application bundle in it and creates the setup on top. Each operation goes through
 * runToEnd(), because the answers come from other threads and the setup moves on only when this
 * test runs its executor.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Eventually.hpp"
#include "LaunchdMachineFixture.hpp"
#include "app/setup/LidWakeSetup.hpp"
#include "app/setup/SystemLidHelperService.hpp"
#include "foundation/BundleInfo.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Logger.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino {
namespace {

namespace fs = std::filesystem;

/// The setup over the real service wrapper of a simulated machine: its service manager, the launchd
/// stand-in running the real daemon, the code signing. This test program, signed by the build as the
/// application, is also the installed application's executable, so both signature checks pass and the
/// daemon answers its health checks.
class LidWakeSetupEndToEndTest : public testing::LaunchdMachineFixture {
  protected:
    // The bundle has to be complete before the dependencies are made, because the installation
    // stamp is computed from the bundle and its Info.plist. The CFBundleVersion written here, 7,
    // comes back as the stamp's appBuild in the test.
    void SetUp() override {
        LaunchdMachineFixture::SetUp();
        platform::atomicWrite(bundle / "Contents" / "Info.plist",
                              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                              "<key>CFBundleExecutable</key><string>Zavrino</string>"
                              "<key>CFBundleVersion</key><string>7</string></dict></plist>");
        // Resolves the link to the path of the running program, which is needed to find its
        // signature as well.
        const fs::path self = fs::read_symlink("/proc/self/exe");
        const fs::path application = bundle / "Contents" / "MacOS" / "Zavrino";
        fs::copy_file(self, application);
        // The signature is a file of its own, so copying the executable does not bring it along.
        fs::copy_file(platform::CodeSigning::signaturePath(self),
                      platform::CodeSigning::signaturePath(application));

        LidWakeSetup::Dependencies dependencies;
        dependencies.service = SystemLidHelperService::forMachine(bundle, paths, {});
        dependencies.defaults = &defaults;
        dependencies.installationStamp =
            InstallationStamp::of(bundle, platform::BundleInfo::read(bundle), "2026.11.12.2");
        dependencies.executor = &executor;
        dependencies.continuousNow = [this] { return clock.continuousNow(); };
        dependencies.readInternalBattery = [] { return true; };
        dependencies.logger = platform::Logger("com.quillmarsh.zavrino", "LidService", log);
        setup = LidWakeSetup::create(std::move(dependencies));
    }

    // Drops the setup first, then lets the executor finish what is still queued while the
    // fixture's members exist.
    void TearDown() override {
        setup.reset();
        executor.runUntilIdle();
    }

    /// Runs `task` to its end; the daemon and the service manager answer on threads of their own.
    void runToEnd(runtime::Task<void> task) {
        const runtime::TaskHandle handle = runtime::spawn(executor, std::move(task));
        // Each try runs the executor before asking, since an answer from another thread may have
        // queued new work in the meantime.
        const bool ended = testing::eventually([&] {
            executor.runUntilIdle();
            return handle.isDone();
        });
        ASSERT_TRUE(ended) << logs();
    }

    std::string setupLog() const {
        std::string text;
        for (const auto& message : log->messages())
            text += message + "\n";
        return text;
    }

    // Declared before setup, which keeps a plain pointer to it: members are destroyed in reverse
    // order, so the defaults outlive the setup.
    platform::UserDefaults defaults{"com.quillmarsh.zavrino", paths};
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    std::shared_ptr<LidWakeSetup> setup;
};

TEST_F(LidWakeSetupEndToEndTest, TurnedOnApprovedReadyAndRemovedWithTheDaemonGone) {
    // A fatal failure inside startLaunchd() leaves only that function, so the macro is needed to
    // stop the test here.
    ASSERT_NO_FATAL_FAILURE(startLaunchd());

    runToEnd(setup->setRequested(true));
    // Waiting for approval is a state with its own recovery action, not an issue.
    EXPECT_EQ(setup->state(), LidWakeSetup::State::needsApproval) << setupLog();
    EXPECT_EQ(setup->recoveryAction(), LidWakeSetup::RecoveryAction::openSettings);
    EXPECT_FALSE(setup->issue()) << setupLog();

    ASSERT_EQ(machineTool({"service", "approve"}), 0);
    // The process id is kept so that the removal can be checked against this very process.
    const pid_t daemon = healthyDaemon();
    ASSERT_GT(daemon, 0);
    // The approval was given outside the setup, which learns of it through this refresh.
    runToEnd(setup->runOperation(setup->refreshOperation()));
    EXPECT_EQ(setup->state(), LidWakeSetup::State::ready) << setupLog() << logs();
    EXPECT_FALSE(setup->issue());
    const auto& record = setup->store().record();
    EXPECT_EQ(record.confirmation, HelperRegistrationConfirmation::registeredAndHealthy);
    EXPECT_EQ(record.lastHealthyStamp, setup->installationStamp());
    EXPECT_EQ(setup->installationStamp().appBuild, "7");
    EXPECT_FALSE(record.pending);

    runToEnd(setup->runOperation(setup->removeServiceOperation()));
    EXPECT_TRUE(processGone(daemon)) << logs();
    EXPECT_EQ(daemonPid(), 0);
    EXPECT_EQ(setup->service().status(), platform::ServiceStatus::notRegistered);
    EXPECT_EQ(setup->state(), LidWakeSetup::State::notInstalled);
    EXPECT_FALSE(setup->isRequested());
    EXPECT_FALSE(defaults.boolForKey("lidWakeRequested"));
    // Equality with a default record shows that no stamp, confirmation or pending operation is
    // left behind.
    EXPECT_EQ(setup->store().record(), HelperRegistrationStore::Record());
    EXPECT_FALSE(setup->issue()) << setupLog();
}

}  // namespace
}  // namespace zavrino
