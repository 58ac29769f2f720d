/*
 * Runs commands of the machine tool on a simulated machine in a temporary folder and checks what
 * they did, through the Simulated classes or the tool's own output. The folder is all that the
 * tool and these readers share. The table tests run their cases in order on one machine, so a case
 * may rely on what an earlier one left. An accepted command ends with status 0 and a refused one
 * with 2.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MachineTool.hpp"
#include "TempDir.hpp"
#include "app/engine/PowerStatus.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/simulated/SimulatedPmset.hpp"
#include "platform/simulated/SimulatedPowerAssertions.hpp"
#include "platform/simulated/SimulatedPowerSources.hpp"
#include "platform/simulated/SimulatedServiceRecords.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"
#include "platform/simulated/SimulatedThermalState.hpp"
#include "platform/simulated/SimulatedUpdateOffers.hpp"
#include "platform/simulated/SimulatedUserNotificationCenter.hpp"

namespace zavrino::platform {
namespace {

using testing::runMachineTool;
using testing::ToolRun;

// GoogleTest builds a new fixture for each test, so each starts with a folder of its own. The
// readers are made on request from paths() and carry nothing over from before a command.
class MachineControlToolTest : public ::testing::Test {
  protected:
    // Puts the root before the command, so {"battery", "20"} runs as --root, the folder, battery,
    // 20. The list is taken by value because it is changed here.
    ToolRun tool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--root", root_.path().string()});
        return runMachineTool(arguments);
    }
    Paths paths() const { return Paths::simulated(root_.path()); }
    PowerStatus power() const { return PowerStatus::current(SimulatedPowerSources(paths())); }
    // The clock gives the same default Date each time, so nothing read here depends on the time of
    // the run. The identifier is the one the tool's status output names.
    SimulatedUserNotificationCenter center() const {
        return SimulatedUserNotificationCenter(paths(), "com.quillmarsh.zavrino", [] { return Date(); });
    }

    testing::TempDir root_;
};

TEST_F(MachineControlToolTest, InitLaysOutAMachineAndKeepsWhatItAlreadyHolds) {
    ASSERT_EQ(tool({"init"}).status, 0);
    const SimulatedSleepSetting setting(paths());
    // A fresh machine holds an explicit false, which is a different reading from having no value.
    EXPECT_EQ(setting.read(), (SimulatedSleepSetting::Reading{SimulatedSleepSetting::State::value, false}));
    const auto pmset = SimulatedPmset(paths()).executable();
    EXPECT_EQ(pmset, root_.path() / "usr/bin/pmset");
    // Must hold before going on, because the test later runs this file through the shell.
    ASSERT_EQ(::access(pmset.c_str(), X_OK), 0);
    EXPECT_EQ(readFile(pmset),
              readFile(std::filesystem::path(ZAVRINO_MACHINE_TOOL).parent_path() / "zavrino-pmset"));

    // The build's code-signing anchor, when the build has one, becomes the machine's.
    const auto builtAnchor = std::filesystem::path(ZAVRINO_MACHINE_TOOL).parent_path().parent_path() /
                             "code-signing" / "anchor.pem";
    // The machine has an anchor exactly when the build has one, so the test passes with both kinds
    // of build.
    const auto machineAnchor = paths().simulatedMachine() / "code-signing" / "anchor.pem";
    if (std::filesystem::exists(builtAnchor))
        EXPECT_EQ(readFile(machineAnchor), readFile(builtAnchor));
    else
        EXPECT_FALSE(std::filesystem::exists(machineAnchor));

    // The stand-in it installed works on this machine.
    ASSERT_EQ(std::system((pmset.string() + " -a disablesleep 1").c_str()), 0);
    // The reader was made before the command and still sees the change, so read() must look at the
    // machine each time.
    EXPECT_TRUE(setting.read().sleepDisabled);
    // The setting is now true, unlike what the first init wrote. Had it still been false, a reset
    // could not be told from a kept value.
    ASSERT_EQ(tool({"init"}).status, 0);
    EXPECT_EQ(setting.read(), (SimulatedSleepSetting::Reading{SimulatedSleepSetting::State::value, true}))
        << "a second init keeps the machine's state";
}

TEST_F(MachineControlToolTest, ChangesReachTheMachinesReaders) {
    struct Case {
        std::vector<std::string> command;
        std::function<void()> check;
    };
    // The order matters: switching to battery expects the 20 set by the case before, and switching
    // back to mains expects the 100. The thermal names stand for numbers, nominal 0 and serious 2,
    // while a number such as 7 is stored as it is.
    const std::vector<Case> cases = {
        {{"battery", "20"},
         [&] {
             EXPECT_EQ(power(), (PowerStatus{PowerSource::ac, 20, true})) << "a fresh machine is on mains";
         }},
        {{"power-source", "battery"},
         [&] {
             EXPECT_EQ(power(), (PowerStatus{PowerSource::battery, 20, true}));
         }},
        {{"battery", "0"},
         [&] {
             EXPECT_EQ(power(), (PowerStatus{PowerSource::battery, 0, true}));
         }},
        {{"battery", "100"},
         [&] {
             EXPECT_EQ(power(), (PowerStatus{PowerSource::battery, 100, true}));
         }},
        {{"power-source", "ac"},
         [&] {
             EXPECT_EQ(power(), (PowerStatus{PowerSource::ac, 100, true}));
         }},
        {{"battery", "none"},
         [&] {
             // Without a battery the percentage is absent, not 0, which an empty battery has.
             EXPECT_EQ(power(), (PowerStatus{PowerSource::ac, std::nullopt, false}));
         }},
        {{"thermal", "serious"}, [&] { EXPECT_EQ(SimulatedThermalState(paths()).thermalState(), 2); }},
        {{"thermal", "nominal"}, [&] { EXPECT_EQ(SimulatedThermalState(paths()).thermalState(), 0); }},
        {{"thermal", "7"}, [&] { EXPECT_EQ(SimulatedThermalState(paths()).thermalState(), 7); }},
        {{"notification-authorization", "denied"},
         [&] { EXPECT_EQ(center().authorizationStatus(), NotificationAuthorizationStatus::denied); }},
        {{"notification-authorization", "notDetermined"},
         [&] { EXPECT_EQ(center().authorizationStatus(), NotificationAuthorizationStatus::notDetermined); }},
        {{"notification-answer", "deny"},
         [&] {
             auto c = center();
             // Starts as true, so the false below proves that the callback ran, and that it ran
             // before requestAuthorization returned. The case before left the status at
             // notDetermined, so the denied that follows comes from this request.
             bool granted = true;
             c.requestAuthorization({}, [&](bool g, std::exception_ptr) { granted = g; });
             EXPECT_FALSE(granted);
             EXPECT_EQ(c.authorizationStatus(), NotificationAuthorizationStatus::denied);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[0] + " " + c.command[1]);
        ToolRun run = tool(c.command);
        // Ends the test at the first refused command, since the later cases would start from the
        // wrong state. The expectations inside check only report and let the loop go on.
        ASSERT_EQ(run.status, 0) << run.errorOutput;
        c.check();
    }
}

// The UPS comes first in the list, so a tool that changed the first source of any type would fail
// here. The battery starts at 150 of 200, or 75 percent, so its capacity is not itself a
// percentage.
TEST_F(MachineControlToolTest, BatteryLevelChangesTheFirstBuiltInBatteryAndKeepsOtherSources) {
    SimulatedPowerSources sources(paths());
    sources.write(PowerSourcesSnapshot{"Battery Power",
                                       {{{"Type", "UPS"}, {"Current Capacity", 3}},
                                        {{"Type", "InternalBattery"},
                                         {"Is Present", true},
                                         {"Current Capacity", 150},
                                         {"Max Capacity", 200}}}});
    ASSERT_EQ(tool({"battery", "42"}).status, 0);
    auto snapshot = sources.snapshot();
    ASSERT_TRUE(snapshot);
    // Must hold before the descriptions are indexed.
    ASSERT_EQ(snapshot->descriptions.size(), 2u);
    EXPECT_EQ(snapshot->descriptions[0], (nlohmann::json{{"Type", "UPS"}, {"Current Capacity", 3}}));
    // Compares the computed percentage, so 42 has to come out in relation to Max Capacity; a plain
    // 42 of 200 would read as 21.
    EXPECT_EQ(power(), (PowerStatus{PowerSource::battery, 42, true}));
}

TEST_F(MachineControlToolTest, WrongCommandsAreRefusedAndChangeNothing) {
    // Gives the battery a known level, so the check after the loop can tell that no refused
    // command changed it.
    ASSERT_EQ(tool({"battery", "50"}).status, 0);
    // 101 is just past the highest level allowed. "5O" ends in a letter, so a parser that stopped
    // at the first non-digit would wrongly take it as 5. The last entry becomes a second --root
    // without a value.
    const std::vector<std::vector<std::string>> refused = {
        {"battery", "101"},
        {"battery", "-1"},
        {"battery", "5O"},
        {"battery"},
        {"power-source", "mains"},
        {"thermal", "hot"},
        {"thermal", "-2"},
        {"thermal", "unknown"},
        {"sleep", "now"},
        {"notification-authorization", "yes"},
        {"notification-answer", "maybe"},
        {"reboot"},
        {"--root"},
    };
    for (const auto& command : refused) {
        ToolRun run = tool(command);
        EXPECT_EQ(run.status, 2) << command[0];
        EXPECT_FALSE(run.errorOutput.empty()) << command[0];
    }
    // Checked once after the loop, which is enough because a change by any of the commands would
    // still show, as none of them could set it back.
    EXPECT_EQ(power(), (PowerStatus{PowerSource::ac, 50, true}));
    EXPECT_EQ(SimulatedThermalState(paths()).thermalState(), 0);

    // Calls runMachineTool directly, because the fixture's tool() would add the root.
    ToolRun noMachine = runMachineTool({"battery", "20"});
    EXPECT_EQ(noMachine.status, 2) << "without a root the tool touches no machine";
    EXPECT_NE(noMachine.errorOutput.find("ZAVRINO_PLATFORM_ROOT"), std::string::npos);
    EXPECT_EQ(runMachineTool({"battery", "20"}, root_.path().string()).status, 0)
        << "the root from the environment";
    // Shows that the root from the environment led to the same machine that paths() names.
    EXPECT_EQ(power().batteryPercent, 20);
}

TEST_F(MachineControlToolTest, AnUpdateIsOfferedSignedWithTheBuildsUpdateKey) {
    ToolRun offered = tool({"offer-update", "1.0.1"});
    ASSERT_EQ(offered.status, 0) << offered.errorOutput;
    EXPECT_EQ(offered.output, "Update 1.0.1 offered\n");
    // The build keeps its update key beside the tool's folder; the bundle carries the public half.
    const auto build = std::filesystem::path(ZAVRINO_MACHINE_TOOL).parent_path().parent_path();
    std::string publicKey = readFile(build / "software-update" / "update-key.pub");
    // Cuts the line ends off the key file's text: for "abc\n" the last other character is at 2, so
    // erasing starts at 3. A text of line ends only becomes empty, because npos + 1 wraps to 0.
    publicKey.erase(publicKey.find_last_not_of('\n') + 1);
    // Giving the version back for this key shows that the offer was signed with the matching
    // private key. take also removes the offer, which the loop below relies on when it expects no
    // file.
    EXPECT_EQ(SimulatedUpdateOffers(paths()).take(publicKey), "1.0.1");

    // An empty text, a space, a semicolon and a slash are each refused, and no offer may be left
    // behind. An offer without any version is refused as well.
    for (const char* version : {"", "1.0 beta", "1.0;rm", "1/2"}) {
        ToolRun refused = tool({"offer-update", version});
        EXPECT_EQ(refused.status, 2) << version;
        EXPECT_FALSE(std::filesystem::exists(SimulatedUpdateOffers(paths()).file())) << version;
    }
    EXPECT_EQ(tool({"offer-update"}).status, 2);
}

TEST_F(MachineControlToolTest, StatusShowsTheMachineAndHelpEveryCommand) {
    ASSERT_EQ(tool({"init"}).status, 0);
    ASSERT_EQ(tool({"battery", "20"}).status, 0);
    ASSERT_EQ(tool({"power-source", "battery"}).status, 0);
    ASSERT_EQ(tool({"thermal", "critical"}).status, 0);
    // The assertion is made in the test's own process, so the tool can list it only by reading the
    // machine's folder. The clock is fixed at 100.
    SimulatedPowerAssertions assertions(paths(), [] { return 100.0; });
    auto created = assertions.create(
        PowerAssertionRequest{"PreventUserIdleSystemSleep", "Zavrino TEST-SESSION", "", 0, ""});
    ASSERT_EQ(created.status, ioreturn::success);

    ToolRun status = tool({"status"});
    ASSERT_EQ(status.status, 0) << status.errorOutput;
    // Every part goes back to one of the steps above, except SleepDisabled and the notification
    // status, which show what a fresh machine has.
    for (const char* expected :
         {"Power source: battery (Battery Power)", "Battery: 20%", "Thermal state: critical (3)",
          "SleepDisabled=false", "PreventUserIdleSystemSleep \"Zavrino TEST-SESSION\"",
          "Notifications (com.quillmarsh.zavrino): notDetermined"})
        EXPECT_NE(status.output.find(expected), std::string::npos) << expected << "\n" << status.output;
    assertions.release(created.id);
    // After the release the list is empty, so the assertion made here was the only one.
    EXPECT_NE(tool({"assertions"}).output.find("Assertions: none"), std::string::npos);

    ToolRun help = runMachineTool({"--help"});
    EXPECT_EQ(help.status, 0);
    // The line break and two spaces before a command, and the space after it, tie the match to the
    // start of a help line. Without them "sleep" would be found in "sleep-setting" and "power" in
    // "power-off".
    for (const char* command :
         {"init", "status", "power", "assertions", "sleep-setting", "notifications", "power-source",
          "battery", "thermal", "sleep", "wake", "power-off", "notification-authorization",
          "notification-answer", "offer-update", "--root", "--bundle"})
        EXPECT_NE(help.output.find(std::string("\n  ") + command + " "), std::string::npos) << command;
}

}  // namespace
}  // namespace zavrino::platform

namespace zavrino::platform {
namespace {

// The machine is a subfolder here, which leaves room beside it in root_ for the bundles that are
// installed from outside the machine.
class MachineServiceCommandsTest : public ::testing::Test {
  protected:
    ToolRun tool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--root", (root_ / "machine").string()});
        return testing::runMachineTool(arguments);
    }
    // Made anew for each check, so it shows what the last command left in the machine's folder.
    SimulatedServiceRecords records() const {
        return SimulatedServiceRecords(Paths::simulated(root_ / "machine"));
    }

    testing::TempDir root_;
};

// Runs the service commands in order on one machine and then looks at the summary they add up to.
// The login item's refusal is never reset and each fault ends with none, which is what the last
// part expects from the services command.
TEST_F(MachineServiceCommandsTest, APersonApprovesRefusesAndPlaysTheServiceManagersFaults) {
    using Records = SimulatedServiceRecords;
    // approve, refuse and reset reach this daemon whether or not the command names a kind.
    const std::string daemon = "com.quillmarsh.zavrino.lid-helper.plist";
    struct Case {
        std::vector<std::string> command;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {{"service", "approve"},
         [&] { EXPECT_EQ(records().approval(Records::Kind::daemon, daemon), Records::Approval::approved); }},
        {{"service", "refuse", "daemon"},
         [&] { EXPECT_EQ(records().approval(Records::Kind::daemon, daemon), Records::Approval::refused); }},
        {{"service", "reset"},
         [&] { EXPECT_EQ(records().approval(Records::Kind::daemon, daemon), Records::Approval::undecided); }},
        {{"service", "refuse", "login-item"},
         [&] {
             // The login item is recorded under the app's identifier and not under a property
             // list's name.
             EXPECT_EQ(records().approval(Records::Kind::loginItem, "com.quillmarsh.zavrino"),
                       Records::Approval::refused);
         }},
        {{"service-fault", "register", "1"},
         [&] {
             // A fault given without a count happens once, so "1" reads back as error 1, one time.
             EXPECT_EQ(records().registerFault(), (Records::RegisterFault{1, 1}));
         }},
        {{"service-fault", "register", "3", "4"},
         [&] {
             EXPECT_EQ(records().registerFault(), (Records::RegisterFault{3, 4}));
         }},
        {{"service-fault", "register", "-7", "always"},
         [&] {
             // "always" is kept as an absent count, and a negative error number is allowed.
             EXPECT_EQ(records().registerFault(), (Records::RegisterFault{-7, std::nullopt}));
         }},
        {{"service-fault", "register", "none"}, [&] { EXPECT_EQ(records().registerFault(), std::nullopt); }},
        {{"service-fault", "unregister", "delay", "2.5"},
         [&] {
             EXPECT_EQ(records().unregisterFault(), (Records::UnregisterFault{std::nullopt, 2.5}));
         }},
        {{"service-fault", "unregister", "fail", "9"},
         [&] {
             // The delay of 2.5 is left from the case before: fail and delay are set apart from
             // each other, and only none clears both.
             EXPECT_EQ(records().unregisterFault(), (Records::UnregisterFault{9, 2.5}));
         }},
        {{"service-fault", "unregister", "none"},
         [&] { EXPECT_EQ(records().unregisterFault(), Records::UnregisterFault{}); }},
        {{"service-fault", "login-item", "1"}, [&] { EXPECT_EQ(records().loginItemFault(), 1); }},
        {{"service-fault", "login-item", "none"},
         [&] { EXPECT_EQ(records().loginItemFault(), std::nullopt); }},
        {{"service-fault", "daemon-uid", "501"}, [&] { EXPECT_EQ(records().daemonUserIDFault(), 501u); }},
        {{"service-fault", "daemon-uid", "none"},
         [&] { EXPECT_EQ(records().daemonUserIDFault(), std::nullopt); }},
    };
    for (const auto& c : cases) {
        std::string command;
        for (const auto& word : c.command)
            command += word + " ";
        SCOPED_TRACE(command);
        const ToolRun run = tool(c.command);
        ASSERT_EQ(run.status, 0) << run.errorOutput;
        c.check();
    }
    // These are near misses of accepted commands: a count of 0, a negative delay and a negative
    // user number are refused, although a negative error number is accepted above.
    for (const auto& refused :
         std::vector<std::vector<std::string>>{{"service"},
                                               {"service", "allow"},
                                               {"service", "approve", "other"},
                                               {"service-fault", "register", "x"},
                                               {"service-fault", "register", "1", "0"},
                                               {"service-fault", "unregister", "delay", "-1"},
                                               {"service-fault", "daemon-uid", "-1"},
                                               {"service-fault", "other"}}) {
        EXPECT_EQ(tool(refused).status, 2) << refused.back();
    }

    const ToolRun shown = tool({"services"});
    ASSERT_EQ(shown.status, 0) << shown.errorOutput;
    // The daemon is still not registered, because approvals and faults only prepare how a later
    // registration goes.
    for (const char* part : {"Launchd stand-in: not running",
                             "Daemon com.quillmarsh.zavrino.lid-helper.plist:", "not registered",
                             "Login item com.quillmarsh.zavrino:", "approval: refused", "never opened",
                             "Service manager faults: none"}) {
        EXPECT_NE(shown.output.find(part), std::string::npos) << part << " in\n" << shown.output;
    }
}

// Installs from a folder outside the machine, changes the source and installs again, so the second
// run has an earlier copy to replace.
TEST_F(MachineServiceCommandsTest, InstallsACopyOfABundleInTheMachinesApplications) {
    const auto source = root_ / "build" / "Zavrino.app";
    createDirectories(source / "Contents" / "MacOS", 0755);
    atomicWrite(source / "Contents" / "MacOS" / "Zavrino", "first", 0755);
    ASSERT_EQ(tool({"install-app", source.string()}).status, 0);
    const auto installed = root_ / "machine" / "Applications" / "Zavrino.app";
    EXPECT_EQ(readFile(installed / "Contents" / "MacOS" / "Zavrino"), "first");
    EXPECT_FALSE(std::filesystem::is_symlink(installed));
    // The mask keeps the three execute bits, so 0755 gives 0111. A file whose mode cannot be read
    // counts as 0 and fails the check.
    EXPECT_EQ(permissions(installed / "Contents" / "MacOS" / "Zavrino").value_or(0) & 0111, 0111u);

    // Installing again replaces the copy whole, leaving nothing of the earlier one or of the work.
    std::filesystem::remove(source / "Contents" / "MacOS" / "Zavrino");
    // The second bundle holds a file of another name, so a merge into the earlier copy would leave
    // both files and be noticed.
    atomicWrite(source / "Contents" / "MacOS" / "Other", "second", 0755);
    // Joining an empty part adds a trailing slash, so the last part of the path is empty; the copy
    // must still be named Zavrino.app.
    ASSERT_EQ(tool({"install-app", (source / "").string()}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(installed / "Contents" / "MacOS" / "Zavrino"));
    EXPECT_EQ(readFile(installed / "Contents" / "MacOS" / "Other"), "second");
    std::size_t entries = 0;
    // The iterator also gives hidden entries, so a working folder left beside the bundle would
    // make the count 2.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(installed.parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1u);

    // The first path exists but is not an .app, and the second is named like one but does not
    // exist.
    EXPECT_EQ(tool({"install-app", (root_ / "build").string()}).status, 2);
    EXPECT_EQ(tool({"install-app", (root_ / "missing.app").string()}).status, 2);
}

}  // namespace
}  // namespace zavrino::platform
