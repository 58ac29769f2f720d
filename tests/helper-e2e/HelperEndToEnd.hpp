#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BackgroundProgram.hpp"
#include "ChildProgram.hpp"
#include "Eventually.hpp"
#include "HelperDaemonProcess.hpp"
#include "LidHelperTestClient.hpp"
#include "TempDir.hpp"
#include "common/LidLease.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/simulated/SimulatedPmset.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino::testing {

namespace fs = std::filesystem;
using Status = LidHelperTestClient::PowerStatus;

inline const std::string kDisable = "-a disablesleep 1";
inline const std::string kEnable = "-a disablesleep 0";

inline std::string leaseBody(const Uuid& session) {
    LidLease lease;
    lease.sessionID = session;
    return lease.encode();
}

/// The daemon built by this build, on a fresh machine laid out by the control tool (the pmset stand-in,
/// system sleep enabled, this build's code-signing anchor), talked to by this test program, which the
/// build signed as the application.
class HelperEndToEnd : public ::testing::Test {
  protected:
    TempDir folder;
    fs::path machineRoot = folder / "machine";
    platform::Paths paths = platform::Paths::simulated(machineRoot);
    SimulatedPmset pmset{paths};
    SimulatedSleepSetting sleepSetting{paths};
    fs::path stateDirectory = paths.machine("/var/db/com.quillmarsh.zavrino.lid-helper");
    fs::path marker = stateDirectory / "owned";
    LidHelperTestClient client{paths};
    HelperDaemonProcess daemon{ZAVRINO_LID_HELPER, machineRoot, folder / "helper.log"};

    void SetUp() override {
        const auto laidOut = runProgram(ZAVRINO_MACHINE_TOOL, {"--root", machineRoot.string(), "init"});
        ASSERT_EQ(laidOut.status, 0) << laidOut.output;
    }

    /// Starts the daemon and waits until it answers the health check.
    void startDaemon() {
        daemon.start();
        bool answered = eventually([&] {
            if (!daemon.running())
                return true;
            try {
                client.checkStatus(1);
                return true;
            } catch (const platform::XpcError&) {
                return false;
            }
        });
        ASSERT_TRUE(answered && daemon.running())
            << "the daemon never answered the health check; it " << (daemon.running() ? "runs" : "ended")
            << " " << daemon.termination() << "; its log:\n"
            << daemon.log();
    }

    /// Has the daemon started from now on take descriptors that callers pass, as on a kernel that cannot
    /// refuse them.
    void acceptPassedDescriptors() {
        platform::createDirectories(paths.simulatedMachine() / "xpc", 0755);
        platform::atomicWrite(paths.simulatedMachine() / "xpc" / "accept-passed-descriptors", "", 0644);
    }

    bool markerExists() const {
        std::error_code error;
        return fs::symlink_status(marker, error).type() != fs::file_type::not_found;
    }
    std::optional<bool> sleepDisabled() const {
        const auto reading = sleepSetting.read();
        if (reading.state != SimulatedSleepSetting::State::value)
            return std::nullopt;
        return reading.sleepDisabled;
    }
    std::string diagnostics() const {
        std::string calls;
        for (const auto& call : pmset.calls())
            calls += "  " + call + "\n";
        return "pmset calls:\n" + calls + "daemon log:\n" + daemon.log();
    }
    /// A copy of the client program (see client/HelperEndToEndClient.cpp) signed by this build as the
    /// application, where every user of the machine may run it.
    fs::path signedClient(const std::string& name) {
        const fs::path copy = folder / "clients" / name / "Zavrino";
        platform::createDirectories(copy.parent_path(), 0755);
        fs::copy_file(ZAVRINO_E2E_CLIENT, copy, fs::copy_options::overwrite_existing);
        const auto signedCopy =
            runProgram(ZAVRINO_CODESIGN_TOOL,
                       {"sign", ZAVRINO_BUILD_SIGNING_KEY, "com.quillmarsh.zavrino", "R8KD2MW7JH", copy});
        EXPECT_EQ(signedCopy.status, 0) << signedCopy.output;
        return copy;
    }
    /// Runs `client` (see `signedClient`) on this machine as a local user without privileges who is not
    /// the test's ("nobody"), with `arguments` after the platform root. The test's folder is opened to
    /// that user for it.
    ProgramOutcome runAsAnotherUser(const fs::path& client, const std::vector<std::string>& arguments) {
        fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        std::vector<std::string> all{"--reuid=" + std::to_string(kAnotherUser),
                                     "--regid=" + std::to_string(kAnotherUser), "--clear-groups",
                                     client.string(), machineRoot.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runProgram("/usr/bin/setpriv", all);
    }
    static constexpr uid_t kAnotherUser = 65534;

    /// Processes that only wait, put under `limit` until it has as many tasks as `maximum`: none more can
    /// start there. They end (and are reaped) as this goes.
    static std::vector<std::unique_ptr<BackgroundProgram>> fillTasks(ProcessLimit& limit, int maximum) {
        std::vector<std::unique_ptr<BackgroundProgram>> others;
        while (limit.tasks() >= 0 && limit.tasks() < maximum) {
            others.push_back(
                std::make_unique<BackgroundProgram>(std::vector<std::string>{"/bin/sleep", "600"}));
            if (others.back()->pid() <= 0 || !limit.add(others.back()->pid()))
                break;
        }
        EXPECT_EQ(limit.tasks(), maximum);
        return others;
    }

    static std::size_t occurrences(const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++count;
        return count;
    }
};

}  // namespace zavrino::testing
