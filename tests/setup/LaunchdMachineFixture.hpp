#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BackgroundProgram.hpp"
#include "ChildProgram.hpp"
#include "Eventually.hpp"
#include "LidHelperTestClient.hpp"
#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Paths.hpp"
#include "platform/simulated/SimulatedServiceRecords.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"

namespace zavrino::testing {

/// A machine laid out by the control tool, the application installed in its /Applications with the
/// built daemon and its property list, and the machine's launchd stand-in run by the test.
class LaunchdMachineFixture : public ::testing::Test {
  protected:
    static constexpr char kPlist[] = "com.quillmarsh.zavrino.lid-helper.plist";

    static bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    TempDir folder;
    std::filesystem::path root = folder / "machine";
    platform::Paths paths = platform::Paths::simulated(root);
    platform::SimulatedServiceRecords records{paths};
    std::filesystem::path bundle = root / "Applications" / "Zavrino.app";
    LidHelperTestClient client{paths, 2};
    std::optional<BackgroundProgram> launchd;
    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};

    void SetUp() override {
        namespace fs = std::filesystem;
        const auto laidOut = runProgram(ZAVRINO_MACHINE_TOOL, {"--root", root.string(), "init"});
        ASSERT_EQ(laidOut.status, 0) << laidOut.output;
        const fs::path macos = bundle / "Contents" / "MacOS";
        platform::createDirectories(macos, 0755);
        platform::createDirectories(bundle / "Contents" / "Library" / "LaunchDaemons", 0755);
        for (const std::filesystem::path& file :
             {fs::path(ZAVRINO_LID_HELPER), platform::CodeSigning::signaturePath(ZAVRINO_LID_HELPER)})
            fs::copy_file(file, macos / file.filename());
        fs::copy_file(ZAVRINO_DAEMON_PLIST, bundle / "Contents" / "Library" / "LaunchDaemons" / kPlist);
    }

    void startLaunchd() { startLaunchdAt(root); }
    /// Starts the launchd stand-in on the machine named by `at` (the machine's root, or a way to it).
    void startLaunchdAt(const std::filesystem::path& at) {
        launchd.emplace(std::vector<std::string>{ZAVRINO_LAUNCHD, "--root", at.string()},
                        std::vector<std::string>{}, std::nullopt, folder / "launchd.log");
        // The lock is taken before the pid is noted in it: until then the supervisor reads as 0.
        ASSERT_TRUE(eventually([&] { return records.supervisor() == launchd->pid(); })) << logs();
    }
    int machineTool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--root", root.string()});
        return runProgram(ZAVRINO_MACHINE_TOOL, arguments).status;
    }
    /// The daemon the supervisor runs now, 0 when none.
    pid_t daemonPid() const {
        const auto process = records.supervised(kPlist);
        return process ? process->pid : 0;
    }
    /// Waits until a daemon runs and answers the health check; its pid.
    pid_t healthyDaemon(pid_t other = 0) {
        pid_t pid = 0;
        const bool answered = eventually([&] {
            pid = daemonPid();
            if (pid <= 0 || pid == other)
                return false;
            try {
                client.checkStatus(1);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
        EXPECT_TRUE(answered) << logs();
        return pid;
    }
    std::string logs() const {
        auto read = [](const std::filesystem::path& file) {
            try {
                return platform::readFile(file);
            } catch (const std::exception&) {
                return std::string("(none)");
            }
        };
        return "launchd:\n" + read(folder / "launchd.log") + "daemon:\n" +
               read(records.daemonLog("com.quillmarsh.zavrino.lid-helper"));
    }
};

}  // namespace zavrino::testing
