#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.hpp"
#include "LinuxLidProtectionTest.hpp"
#include "platform/linux/LinuxSleepSetting.hpp"

namespace zavrino {
namespace {

using LidClosedProtectionOnLinuxTest = testing::LinuxLidProtectionTest;
/// Waits out a systemd that makes its masks long after it was asked.
using LidClosedProtectionOnLinuxSlowTest = testing::LinuxLidProtectionTest;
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
       AfterTheAdministratorStopsTheLidHelperMidSessionTheSectionWaitsForThemAndNothingSaysARestoreFailed) {
    ASSERT_NO_FATAL_FAILURE(protectASession());
    const int sessionMenu = menuHeight();
    ASSERT_GT(sessionMenu, 0);

    // `systemctl stop`: the lid helper restores the setting on its way out, and the application can no
    // longer ask it whether it did; systemd says so.
    administratorStops(Unit::enabled);
    ASSERT_TRUE(sleepTargetsUnmasked());
    EXPECT_TRUE(eventually([&] { return shows("Waiting for an administrator"); }, 60))
        << "the section does not wait for the administrator";
    EXPECT_TRUE(shows(std::string("sudo systemctl enable --now ") + kUnit))
        << "the section does not give the administrator's command";
    keepScreenshot("waits-for-the-administrator-after-a-stop.png");
    const auto failureShown = [&] {
        return shows("could not be turned off") || shows("could not be restored") ||
               shows("Troubleshooting") || shows("Try Again");
    };
    EXPECT_FALSE(failureShown()) << "the section says that restoring failed";

    // Looking again, in Settings and in the menu, changes nothing and so logs nothing, and the menu offers
    // no error. Each showing of the Advanced tab looks, and so do the open section every 3 s and the
    // heartbeat every 5 s while the service waits.
    const std::string finished = "<default> Helper management finished";
    const std::size_t stopRequests = timesLogged("Stop request");
    const std::size_t changes = timesLogged(finished);
    constexpr int kLooks = 3;
    for (int look = 0; look < kLooks; ++look) {
        ASSERT_TRUE(click("General"));
        ASSERT_TRUE(click("Advanced"));
        EXPECT_EQ(menuHeight(), sessionMenu) << "the menu offers more than the session (Error Details…)";
    }
    EXPECT_FALSE(eventually([&] { return timesLogged(finished) > changes; }, 12))
        << "a look that changed nothing logged the end of its refresh";
    EXPECT_EQ(timesLogged("Stop request"), stopRequests) << "looking again logged stop requests";
    EXPECT_FALSE(failureShown()) << "the section says that restoring failed";

    // Quitting stops the person's session and needs nothing more of the lid helper.
    ASSERT_TRUE(chooseFromMenu(trayIcon_, {"Up", "Right", "Down", "Down", "Down", "Down", "Return"}));
    const std::string alert = question(trayIcon_);
    ASSERT_FALSE(alert.empty()) << "no question";
    ASSERT_TRUE(eventually([&] { return focused() == alert; })) << focused() << " has the focus";
    ASSERT_EQ(xdotool({"key", "--delay", "50", "Tab", "space"}).status, 0);  // "Quit and Stop"
    const auto exited = application_->wait(std::chrono::seconds(30));
    if (!exited)
        keepScreenshot("quit-after-a-stop.png");
    ASSERT_TRUE(exited.has_value()) << "still running after Quit and Stop"
                                    << (shows("couldn't confirm cleanup") ? ": it could not confirm cleanup"
                                                                          : "");
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0) << *exited;
    EXPECT_TRUE(sleepTargetsUnmasked());
}

TEST_F(LidClosedProtectionOnLinuxTest,
       StartedAgainByTheAdministratorTheLidHelperProtectsTheRunningSessionAgainWithoutTryAgain) {
    ASSERT_NO_FATAL_FAILURE(protectASession());
    const int sessionMenu = menuHeight();
    ASSERT_GT(sessionMenu, 0);
    // systemd reads a unit that `enable --now` started "active" from the fork on; its lid helper listens a
    // moment later, or, on a busy machine, only after the application has looked and found no answer, or
    // even after it has given up its first seconds of asking.
    const std::string looksAgain = "its daemon cannot be reached yet";
    const std::string gaveUp = "Helper issue kind=unavailable";
    enum class Listens { atOnce, afterALook, twelveSecondsLate };
    struct Case {
        const char* what;
        Listens listens;
    };
    for (const Case c : {Case{"listening at once", Listens::atOnce},
                         Case{"listening after the application looked", Listens::afterALook},
                         Case{"listening 12 s after the unit reads active", Listens::twelveSecondsLate}}) {
        SCOPED_TRACE(c.what);
        const std::size_t changes = timesLogged("<default> Helper management finished");
        administratorStops(Unit::installed);  // `systemctl disable --now`
        ASSERT_TRUE(eventually([&] { return shows("Waiting for an administrator"); }, 60))
            << "the section does not wait for the administrator";
        ASSERT_TRUE(sleepTargetsUnmasked());

        const std::size_t waits = timesLogged(looksAgain);
        const std::size_t errors = timesLogged("<error>");
        const std::size_t givenUp = timesLogged(gaveUp);
        ASSERT_NO_FATAL_FAILURE(administratorStarts([&] {
            const auto active = std::chrono::steady_clock::now();
            if (c.listens == Listens::atOnce)
                return;
            EXPECT_TRUE(eventually([&] { return timesLogged(looksAgain) > waits; }, 15))
                << "the application did not look while the lid helper was not listening yet";
            if (c.listens == Listens::afterALook)
                return;
            // Listening only once the application has given up its first seconds of asking, and 12 s at
            // the least after the unit reads active. Meanwhile the menu says that the protection is missing.
            EXPECT_TRUE(eventually([&] { return timesLogged(gaveUp) > givenUp; }, 30))
                << "the application never gave up asking every second";
            EXPECT_TRUE(eventually([&] { return menuHeight() > sessionMenu; }, 15))
                << "the menu offers no Error Details… while the session runs unprotected";
            menuHeight("error-details-while-the-lid-helper-does-not-listen.png");
            EXPECT_TRUE(sleepTargetsUnmasked());
            std::this_thread::sleep_until(active + std::chrono::seconds(12));
        }));
        const auto listened = std::chrono::steady_clock::now();
        EXPECT_TRUE(eventually([&] { return sleepTargetsMasked(); }, 20))
            << "the session's protection was not taken up again within 20 s of the lid helper listening";
        std::cout << c.what << ": masked again "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - listened).count()
                  << " s after the lid helper listened" << std::endl;
        EXPECT_TRUE(eventually([&] { return shows("Lid-closed protection active"); }, 15))
            << "the section does not say the protection is active";
        EXPECT_FALSE(shows("Try Again"));
        EXPECT_TRUE(eventually([&] { return menuHeight() == sessionMenu; }, 15))
            << "the menu still offers Error Details…";
        EXPECT_LE(timesLogged(looksAgain), waits + 1) << "more than one line for one wait";
        // An error only where the application gave up asking every second, once.
        const std::size_t gaveUpNow = timesLogged(gaveUp) - givenUp;
        EXPECT_LE(gaveUpNow, 1u);
        if (c.listens == Listens::twelveSecondsLate) {
            EXPECT_EQ(gaveUpNow, 1u);
        }
        EXPECT_EQ(timesLogged("<error>") - errors, gaveUpNow) << "the wait logged other errors";
        // The setup's looks meanwhile log their end once per change: to waiting, to needing attention where
        // it gave up, and to ready.
        EXPECT_LE(timesLogged("<default> Helper management finished"), changes + 2 + gaveUpNow);
    }
    keepScreenshot("protected-again-after-a-start.png");
}

TEST_F(LidClosedProtectionOnLinuxTest,
       WhenTheLidHelperDiesBeforeItRestoresTheSectionSaysSoAndNamesThisSystemsCommand) {
    ASSERT_NO_FATAL_FAILURE(protectASession());
    const int sessionMenu = menuHeight();
    ASSERT_GT(sessionMenu, 0);

    // The lid helper is gone without a restore: the targets stay masked.
    administratorStops(Unit::enabled, SIGKILL);
    EXPECT_TRUE(sleepTargetsMasked());
    EXPECT_TRUE(eventually([&] { return shows("Lid-closed protection could not be turned off."); }, 90))
        << "the section does not say that the protection could not be turned off";
    EXPECT_FALSE(shows("Waiting for an administrator"));
    ASSERT_TRUE(eventually([&] { return shows("Troubleshooting"); }, 30)) << "no Troubleshooting shown";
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
    keepScreenshot("troubleshooting-after-the-lid-helper-died.png");
    // The menu offers the error's details too.
    EXPECT_GT(menuHeight(), sessionMenu) << "the menu offers no Error Details…";
}

TEST_F(LidClosedProtectionOnLinuxTest, StartedAgainAfterAKillTheLidHelperUnmasksNoMaskSomebodyMadeSince) {
    ASSERT_NO_FATAL_FAILURE(administratorHas(Unit::enabled));
    ASSERT_TRUE(launchAndTurnOnProtection());
    ASSERT_TRUE(eventually([&] { return shows("Background service ready"); }, 30));
    ASSERT_TRUE(startSession(trayIcon_));
    ASSERT_TRUE(eventually([&] { return sleepTargetsMasked(); }, 30)) << "the sleep targets were not masked";
    ASSERT_TRUE(eventually([&] { return shows("Lid-closed protection active"); }));

    // Killed with the session's lease held. The targets are unmasked by hand, as the application advises;
    // then the administrator masks one of them again for reasons of their own.
    daemon_->end(SIGKILL);
    ASSERT_TRUE(administratorRuns({"unmask", "--runtime", "sleep.target", "suspend.target",
                                   "hibernate.target", "hybrid-sleep.target"}));
    ASSERT_TRUE(administratorRuns({"mask", "--runtime", "sleep.target"}));
    const std::map<std::string, std::string> administrators = {{"hibernate.target", "static"},
                                                               {"hybrid-sleep.target", "static"},
                                                               {"sleep.target", "masked-runtime"},
                                                               {"suspend.target", "static"}};
    ASSERT_EQ(sleepTargets(), administrators);

    // The service manager starts it again; its recovery restores what it still owes.
    ASSERT_NO_THROW(daemon_->start());
    ASSERT_TRUE(
        eventually([&] { return daemonLog().find("verified target=false") != std::string::npos; }, 60))
        << "the lid helper never restored the setting after its start";
    // The application may take up the protection again with the new lid helper, which then masks the
    // other targets for itself; the administrator's mask is never its own.
    EXPECT_EQ(sleepTargets().at("sleep.target"), "masked-runtime") << "the recovery removed it";
    const std::string log = daemonLog();
    const std::size_t said = log.find("sleep.target left masked");
    EXPECT_NE(said, std::string::npos) << "the log does not say which mask was left";
    EXPECT_EQ(log.find("sleep.target left masked", said + 1), std::string::npos) << "said more than once";

    ASSERT_TRUE(logOut());
    EXPECT_TRUE(eventually([&] { return sleepTargets() == administrators; }))
        << "once the person left, the sleep targets are not as the administrator left them";
}

TEST_F(LidClosedProtectionOnLinuxTest,
       AnAdministratorsMaskMadeAnHourAfterAnEarlierRecordOutlivesALeaseAndItsEnd) {
    ASSERT_NO_FATAL_FAILURE(administratorHas(Unit::enabled));
    // An earlier build of the lid helper recorded suspend.target by name alone an hour ago, and its mask is
    // long gone; the administrator masks suspend.target now.
    const std::filesystem::path record = platform::LinuxSleepSetting::kRecord;
    std::filesystem::create_directories(record.parent_path());
    std::ofstream(record) << "suspend.target\n";
    const timespec anHourAgo[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), anHourAgo, 0), 0);
    ASSERT_TRUE(administratorRuns({"mask", "--runtime", "suspend.target"}));

    ASSERT_TRUE(launchAndTurnOnProtection());
    ASSERT_TRUE(eventually([&] { return shows("Background service ready"); }, 30));
    ASSERT_TRUE(startSession(trayIcon_));
    ASSERT_TRUE(eventually([&] { return sleepTargetsMasked(); }, 30)) << "the sleep targets were not masked";
    ASSERT_TRUE(stopSession(trayIcon_));
    const std::map<std::string, std::string> administrators = {{"hibernate.target", "static"},
                                                               {"hybrid-sleep.target", "static"},
                                                               {"sleep.target", "static"},
                                                               {"suspend.target", "masked-runtime"}};
    EXPECT_TRUE(eventually([&] { return sleepTargets() == administrators; }, 30))
        << "the lease's end took the administrator's mask, or left one of its own";
    EXPECT_TRUE(eventually([&] {
        return daemonLog().find("suspend.target left masked") != std::string::npos;
    })) << "the log does not say which mask was left";
}

TEST_F(LidClosedProtectionOnLinuxSlowTest,
       MasksSystemdMakesFortySecondsAfterTheAskAreRemovedByTheRestoreAndTheAdministratorsMaskStays) {
    ASSERT_NO_FATAL_FAILURE(administratorHas(Unit::enabled));
    ASSERT_TRUE(administratorRuns({"mask", "--runtime", "hibernate.target"}));
    ASSERT_TRUE(launchAndTurnOnProtection());
    ASSERT_TRUE(eventually([&] { return shows("Background service ready"); }, 30));

    // systemd, busy with something else, answers nothing for 40 s once asked for the masks, and then makes
    // them: the lid helper's write has long given up by then.
    constexpr double kLatency = 40;
    systemdMasksAfter(kLatency);
    ASSERT_TRUE(startSession(trayIcon_));
    ASSERT_TRUE(eventually(
        [&] { return daemonLog().find("Setting write failed target=true") != std::string::npos; }, 30))
        << "the lid helper's write did not give up";
    const auto gaveUp = std::chrono::steady_clock::now();

    // Only the administrator's mask is left once the restore is done; until then systemd may not answer.
    const std::map<std::string, std::string> administrators = {{"hibernate.target", "masked-runtime"},
                                                               {"hybrid-sleep.target", "static"},
                                                               {"sleep.target", "static"},
                                                               {"suspend.target", "static"}};
    const auto targets = [&] {
        try {
            return sleepTargets();
        } catch (const std::exception&) {
            return std::map<std::string, std::string>{};
        }
    };
    const auto masksMade = [&] {
        const auto now = targets();
        return now.contains("sleep.target") && now.at("sleep.target") == "masked-runtime";
    };
    ASSERT_TRUE(eventually(masksMade, 90)) << "systemd never made the masks";
    ASSERT_TRUE(eventually([&] { return targets() == administrators; }, 90))
        << "the restore left a mask the lid helper asked for";
    const double failedFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - gaveUp).count();
    ASSERT_TRUE(
        eventually([&] { return daemonLog().find("verified target=false") != std::string::npos; }, 30))
        << "no restore said done";
    const std::string log = daemonLog();
    EXPECT_EQ(log.find("left masked"), std::string::npos) << "a mask of its own counted as somebody else's";
    // No restore said done while a mask of its own was still to come: the one that did is the last.
    const std::size_t done = log.find("verified target=false");
    EXPECT_EQ(log.find("verified target=false", done + 1), std::string::npos)
        << "more than one restore said done";
    // Each attempt logs a handful of lines, and nothing is logged between attempts.
    const std::string failing =
        log.substr(0, log.find('\n', done)).substr(log.find("Setting write failed target=true"));
    const auto occurrences = [](const std::string& text, const std::string& what) {
        std::size_t found = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++found;
        return found;
    };
    const std::size_t lines = occurrences(failing, "\n") + 1;
    const std::size_t attempts = occurrences(failing, "Cleanup requested");
    std::cout << "[ measured ] restore done about " << failedFor << " s after the write gave up: " << attempts
              << " attempts, " << lines << " lines logged by the lid helper\n";
    EXPECT_LE(lines, 6 * attempts) << failing;

    // The application does not stay on a failed turn-off once the restore passed, and Try Again protects
    // the session again.
    EXPECT_TRUE(eventually([&] { return !shows("could not be turned off"); }, 30))
        << "the section still says the protection could not be turned off";
    keepScreenshot("after-a-late-mask-was-restored.png");
    systemdMasksAfter(0);
    if (shows("Try Again")) {
        ASSERT_TRUE(click("Try Again"));
    }
    EXPECT_TRUE(eventually([&] { return sleepTargetsMasked(); }, 30)) << "the session is not protected again";
    EXPECT_TRUE(eventually([&] { return shows("Lid-closed protection active"); }, 15));
}

}  // namespace
}  // namespace zavrino
