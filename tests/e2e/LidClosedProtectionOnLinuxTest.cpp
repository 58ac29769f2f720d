#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Eventually.hpp"
#include "LinuxLidProtectionTest.hpp"

namespace zavrino {
namespace {

using LidClosedProtectionOnLinuxTest = testing::LinuxLidProtectionTest;
using testing::eventually;

TEST_F(LidClosedProtectionOnLinuxTest,
       APersonsSessionMasksTheSleepTargetsUntilItStopsAndWritesOnlyInTheirHome) {
    ASSERT_NO_FATAL_FAILURE(administratorHas(Unit::enabled));
    ASSERT_TRUE(launchAndTurnOnProtection());
    ASSERT_TRUE(eventually([&] { return shows("Background service ready"); }, 30))
        << "the section never said the service is ready";
    keepScreenshot("service-ready.png");
    // Ready, with no session: nothing is masked yet.
    EXPECT_TRUE(sleepTargetsUnmasked());

    ASSERT_TRUE(startSession(trayIcon_));
    ASSERT_TRUE(eventually([&] { return sleepTargetsMasked(); }, 30)) << "the sleep targets were not masked";
    EXPECT_TRUE(eventually([&] { return shows("Lid-closed protection active"); }))
        << "the section does not say the protection is active";
    keepScreenshot("protection-active.png");

    ASSERT_TRUE(stopSession(trayIcon_));
    ASSERT_TRUE(eventually([&] { return sleepTargetsUnmasked(); }, 30)) << "the sleep targets stayed masked";
    EXPECT_NE(daemonLog().find("Explicit stop requested session="), std::string::npos);

    ASSERT_TRUE(logOut());
    EXPECT_EQ(writtenByThePersonElsewhere(), std::vector<std::string>{});
}

TEST_F(LidClosedProtectionOnLinuxTest,
       WithTheUnitInstalledButNotEnabledTheSectionAsksForTheAdministratorsCommand) {
    ASSERT_NO_FATAL_FAILURE(administratorHas(Unit::installed));
    ASSERT_TRUE(launchAndTurnOnProtection());
    EXPECT_TRUE(eventually([&] { return shows("Waiting for an administrator"); }, 30));
    EXPECT_TRUE(shows(std::string("sudo systemctl enable --now ") + kUnit))
        << "the section does not give the administrator's command";
    keepScreenshot("asks-for-the-administrator.png");
    EXPECT_TRUE(sleepTargetsUnmasked());
}

TEST_F(LidClosedProtectionOnLinuxTest,
       AnInstalledBundleWhoseProgramsFolderIsAnotherUsersIsSaidToBeNotRootsAloneAndTheLogNamesTheFolder) {
    // The path to the bundle is root's alone; the folder of the programs that root's service runs is not.
    ASSERT_EQ(::chown((std::string(kBundle) + "/Contents/MacOS").c_str(), uid_, uid_), 0);
    ASSERT_NO_FATAL_FAILURE(administratorHas(Unit::enabled));
    ASSERT_TRUE(launchAndTurnOnProtection());
    EXPECT_TRUE(eventually(
        [&] {
            return shows(
                "The installed copy at /opt/Zavrino.app is not root's alone: an administrator makes "
                "everything "
                "in it owned by root and writable by no one else, with no links, before setting up the "
                "background service.");
        },
        30))
        << "the section does not say that the installed copy is not root's alone";
    const std::string why =
        "/opt/Zavrino.app/Contents/MacOS is owned by user " + std::to_string(uid_) + ", not root";
    const std::string logged = log();
    const std::string line = "The installed copy at /opt/Zavrino.app is not root's alone: " + why;
    const auto said = logged.find(line);
    EXPECT_NE(said, std::string::npos) << "the log does not name the folder at fault";
    EXPECT_EQ(logged.find(line, said + 1), std::string::npos) << "said more than once";
    ASSERT_TRUE(click("Troubleshooting"));
    EXPECT_TRUE(eventually([&] { return shows(why); }, 10)) << "the details do not name the folder";
    keepScreenshot("not-roots-alone.png");
    EXPECT_FALSE(shows("Background service ready"));
    EXPECT_TRUE(sleepTargetsUnmasked());
}

TEST_F(LidClosedProtectionOnLinuxTest,
       WhenTheLidHelperStopsDuringASessionTroubleshootingNamesThisSystemsCommand) {
    ASSERT_NO_FATAL_FAILURE(administratorHas(Unit::enabled));
    ASSERT_TRUE(launchAndTurnOnProtection());
    ASSERT_TRUE(eventually([&] { return shows("Background service ready"); }, 30));
    ASSERT_TRUE(startSession(trayIcon_));
    ASSERT_TRUE(eventually([&] { return sleepTargetsMasked(); }, 30)) << "the sleep targets were not masked";

    // The administrator stops the service: the lid helper restores the setting on its way out, and the
    // application can no longer ask it whether it did.
    daemon_->end(SIGTERM);
    EXPECT_TRUE(sleepTargetsUnmasked());
    ASSERT_TRUE(eventually([&] { return shows("Troubleshooting"); }, 90)) << "no Troubleshooting shown";
    ASSERT_TRUE(click("Troubleshooting"));
    EXPECT_TRUE(eventually(
        [&] {
            return shows(
                "Stop other keep-awake tools before manually running: sudo systemctl unmask --runtime "
                "sleep.target suspend.target hibernate.target hybrid-sleep.target.");
        },
        10))
        << "the manual restore does not name this system's command";
    EXPECT_FALSE(shows("pmset"));
    keepScreenshot("troubleshooting-after-the-lid-helper-stopped.png");
}

}  // namespace
}  // namespace zavrino
