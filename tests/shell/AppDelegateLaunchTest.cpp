/*
 * Checks what an application delegate does when it is built, what a launch adds, and what it makes
 * of state an earlier run left on disk. The tests arrange the fixture's fakes and stored files
 * before build() or launch(), since a start acts on what it finds, and then read the delegate, the
 * session and what the fakes recorded. Where a test starts the application repeatedly, the
 * delegate is reset and the defaults store replaced between starts, because the fixture's members
 * outlive a single start. Time moves through the fixture's executor, so durations and remaining
 * seconds can be compared exactly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppDelegateTestFixture.hpp"
#include "ScriptedLidHelperService.hpp"
#include "app/engine/AwakeDuration.hpp"
#include "app/engine/AwakePhase.hpp"
#include "app/shell/SandboxPreferencesImport.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/simulated/SimulatedUserNotificationCenter.hpp"

namespace zavrino {
namespace {

using testing::AppDelegateTestFixture;
using testing::FakeApplication;

// Both helpers work on members of the base fixture: the first writes below paths, and the second
// replaces delegate, paths and defaults, so path helpers and assertions used after it refer to the
// new places.
class AppDelegateLaunchTest : public AppDelegateTestFixture {
  protected:
    /// Leaves a preferences file of an earlier sandboxed build that chose one hour as the default.
    void writeLegacyPreferences() {
        const auto file = sandboxPreferencesFile(paths);
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before any build() can read it. The 3600 seconds are what the import test
        // expects back as AwakeDuration::oneHour.
        std::ofstream(file) << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>defaultDuration</key>
	<integer>3600</integer>
</dict>
</plist>
)";
    }

    /// Ends the start that runs, if any, and starts again as on this Linux system, with the places of
    /// the XDG base directories under the fixture's home and the store as the application builds it.
    AppDelegate& startOnThisSystem() {
        // The old delegate goes first and the work it left queued runs out before paths and
        // defaults change, so that nothing of the previous start is still at work on the new
        // places.
        delegate.reset();
        executor.runUntilIdle();
        const std::filesystem::path home = dir / "home";
        paths = platform::Paths(home, home / ".config", home / ".local/share");
        // This store is also given the bookkeeping keys, which tell what a start writes for itself
        // from what a person chose, and a logger on sink, whose messages a test can clear and
        // search per start.
        defaults = std::make_unique<platform::UserDefaults>(
            std::string(platform::kApplicationDefaultsDomain), paths,
            platform::Logger("com.quillmarsh.zavrino", "UserDefaults", sink), AppDelegate::kBookkeepingKeys);
        // The returned reference lasts only until the next call, which resets the delegate.
        return launch();
    }
};

TEST_F(AppDelegateLaunchTest, TheImportRunsBeforeThePreferencesAreBuilt) {
    writeLegacyPreferences();
    // build() stops short of launching, so the missing framework object and status item below
    // describe construction alone.
    ASSERT_TRUE(build());
    // The value can only come from the imported file: without an import the default is
    // AwakeDuration::indefinitely, as the test under the harness shows.
    EXPECT_EQ(delegate->preferences()->defaultDuration(), AwakeDuration::oneHour)
        << "the preferences read the imported value";
    EXPECT_EQ(defaults->integerForKey(kSandboxPreferencesMigrationVersionKey), 1);
    EXPECT_EQ(framework, nullptr) << "the updater creates no framework object before launch";
    EXPECT_EQ(statusItems, 0);
    EXPECT_TRUE(lid->events.empty());
}

TEST_F(AppDelegateLaunchTest, TheBackgroundServiceSetupIsBuiltFirstForThisInstallationAndTheRequest) {
    auto service = std::make_shared<testing::ScriptedLidHelperService>();
    std::vector<std::filesystem::path> bundles;
    // Starts as true so that the later EXPECT_FALSE also fails if the factory is never called.
    bool importedBefore = true;
    // The factory looks at the migration key at the moment it is called. The import sets that key,
    // so its absence here proves the order of the two steps, which could not be told once build()
    // has returned.
    makeLidHelperService = [&](const std::filesystem::path& bundle) {
        bundles.push_back(bundle);
        importedBefore = defaults->objectForKey(kSandboxPreferencesMigrationVersionKey).has_value();
        return service;
    };
    defaults->set(true, "lidWakeRequested");
    powerSources.setBattery("AC Power", 80);

    ASSERT_TRUE(build());
    // Comparing the whole vector checks both the bundle passed and that the service was made
    // exactly once.
    EXPECT_EQ(bundles, std::vector<std::filesystem::path>{bundlePath});
    EXPECT_FALSE(importedBefore) << "the setup comes before the preferences import";
    const auto& setup = delegate->lidWakeSetup();
    ASSERT_TRUE(setup);
    EXPECT_EQ(&setup->service(), service.get());
    EXPECT_EQ(setup->installationStamp(),
              (InstallationStamp{"unknown", "2026.11.12.2", bundlePath.string()}));
    EXPECT_TRUE(setup->isRequested());
    EXPECT_EQ(setup->state(), LidWakeSetup::State::notInstalled);
    EXPECT_EQ(setup->recoveryAction(), LidWakeSetup::RecoveryAction::none);
    // The first call fetches the reader and the second runs it. Reading again after the battery is
    // taken away shows that the reader asks the power sources each time and does not keep the
    // answer from construction.
    EXPECT_TRUE(setup->readInternalBattery()());
    powerSources.setBattery("AC Power", std::nullopt);
    EXPECT_FALSE(setup->readInternalBattery()());
    EXPECT_TRUE(service->calls.empty()) << "nothing is asked of the service before launch";
}

TEST_F(AppDelegateLaunchTest, UnderTheTestHarnessThereIsNoImportAndLaunchStopsAfterTheAccessoryPolicy) {
    // With a file present that would otherwise be imported, the unchanged default below shows that
    // the import was skipped and not merely without work.
    writeLegacyPreferences();
    environmentVariables.insert("XCTestConfigurationFilePath");
    running.processes[kBundle] = {kPid, kPid + 1};  // the single-instance rule does not apply either
    // Turned on so that the missing session at the end means launch stopped early; with the
    // setting off there would be no session in either case.
    defaults->set(true, "activateAtLaunch");

    launch();
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(delegate->preferences()->defaultDuration(), AwakeDuration::indefinitely) << "not imported";
    EXPECT_FALSE(defaults->objectForKey(kSandboxPreferencesMigrationVersionKey));
    EXPECT_EQ(application.accessoryPolicyCalls, 1);
    EXPECT_FALSE(delegate->updater()->onWillRestart);
    EXPECT_FALSE(delegate->updater()->beforeInstall);
    EXPECT_EQ(framework, nullptr) << "the updater was not started";
    EXPECT_EQ(delegate->powerMonitor(), nullptr);
    EXPECT_EQ(statusItems, 0);
    EXPECT_TRUE(shortcuts.handlers.empty());
    EXPECT_EQ(workspace.notices().subscriberCount(), 0u) << "no power-off observer, no power monitor";
    EXPECT_TRUE(lid->events.empty()) << "the coordinator was not started";
    EXPECT_FALSE(session().session()) << "no launch start";
}

// The counterpart of the harness test: the hooks, framework, power monitor, status item and
// shortcut that are absent there must be present after an ordinary launch.
TEST_F(AppDelegateLaunchTest, LaunchWiresTheHooksTheBackgroundWorkAndTheShortcut) {
    launch();
    EXPECT_EQ(application.accessoryPolicyCalls, 1);
    EXPECT_EQ(running.queries, 1);
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(delegate->updater()->onWillRestart);
    EXPECT_TRUE(delegate->updater()->onUpdateAborted);
    EXPECT_TRUE(delegate->updater()->beforeInstall);
    EXPECT_EQ(lid->events, (std::vector<std::string>{"start"}));
    ASSERT_NE(framework, nullptr);
    EXPECT_TRUE(framework->started());
    EXPECT_TRUE(delegate->updater()->isAvailable());
    EXPECT_NE(delegate->powerMonitor(), nullptr);
    EXPECT_EQ(statusItems, 1);
    EXPECT_EQ(shortcuts.handlers.count("toggleZavrino"), 1u);
    // With nothing stored there is neither a session to restore nor a wish to start one, so a
    // plain launch leaves the session empty.
    EXPECT_FALSE(session().session()) << "activateAtLaunch is off by default";
}

TEST_F(AppDelegateLaunchTest, ReopenAndSettingsBringTheApplicationForwardThenOpenTheSettingsWindow) {
    launch();
    std::vector<int> openedAfterActivations;
    // The opener notes how many activations had happened when it ran. A first entry of 1 proves
    // the application came forward before the window opened; the opposite order would record 0,
    // then 1.
    delegate->setSettingsWindowOpener([&] { openedAfterActivations.push_back(application.activations); });
    // By AppKit's convention the argument says whether windows are visible, and a false result
    // means the delegate has dealt with the reopen itself.
    EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
    EXPECT_EQ(openedAfterActivations, std::vector<int>{1});
    delegate->openSettings();  // "Settings…" in the menu
    EXPECT_EQ(openedAfterActivations, (std::vector<int>{1, 2}));
}

// Crosses the launch setting with what the recovery store holds. The setting decides only when
// there is no record: a stale record is cleared and suppresses the launch start too, a timed
// session resumes either way, and an interrupted indefinite session is offered but not started,
// with its record kept for that offer.
TEST_F(AppDelegateLaunchTest, LaunchStartMatrix) {
    enum class Stored { nothing, stale, oneHourLeft1500, interruptedIndefinite };
    struct Case {
        const char* name;
        bool activateAtLaunch;
        Stored stored;
        std::optional<AwakeDuration> sessionDuration;  // none: no session after launch
        bool offersIndefinite;
        bool recordStored;
    };
    // In the first row recordStored is true although nothing was stored beforehand, because the
    // session that launch starts writes a record of its own.
    const std::vector<Case> cases = {
        {"no record, launch start on", true, Stored::nothing, AwakeDuration::twoHours, false, true},
        {"no record, launch start off", false, Stored::nothing, std::nullopt, false, false},
        {"stale record, launch start on", true, Stored::stale, std::nullopt, false, false},
        {"stale record, launch start off", false, Stored::stale, std::nullopt, false, false},
        {"restored preset, launch start on", true, Stored::oneHourLeft1500, AwakeDuration::oneHour, false,
         true},
        {"restored preset, launch start off", false, Stored::oneHourLeft1500, AwakeDuration::oneHour, false,
         true},
        {"interrupted indefinite, launch start on", true, Stored::interruptedIndefinite, std::nullopt, true,
         true},
        {"interrupted indefinite, launch start off", false, Stored::interruptedIndefinite, std::nullopt, true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a clean machine: the delegate goes, its queued work runs out, and only
        // then is the home folder removed, so that late writes cannot leave files for the next
        // case.
        delegate.reset();
        executor.runUntilIdle();
        std::filesystem::remove_all(paths.home());
        defaults = std::make_unique<platform::UserDefaults>(std::string(platform::kApplicationDefaultsDomain),
                                                            paths);
        defaults->set(c.activateAtLaunch, "activateAtLaunch");
        // These 7200 seconds are the twoHours that the first row expects, which shows that the
        // launch start uses the stored default.
        defaults->set(static_cast<std::int64_t>(7200), "defaultDuration");
        auto store = recoveryStore();
        switch (c.stored) {
            case Stored::nothing:
                break;
            case Stored::stale: {
                store.recordSession(AwakeDuration::oneHour, 3000, std::nullopt, std::nullopt);
                // The record was just written during the current boot, so load() returns it and
                // can be dereferenced. Only its boot time is then moved back by an hour; the 3000
                // seconds left remain, so the boot alone makes it stale.
                auto record = *store.load();
                record.boot = kBoot - 3600;  // written during an earlier boot
                store.save(record);
                break;
            }
            case Stored::oneHourLeft1500:
                // 1500 seconds left of 3600 means 2100 have passed. The restored session must keep
                // oneHour as its duration while counting down from 1500.
                store.recordSession(AwakeDuration::oneHour, 1500, std::nullopt, std::nullopt);
                break;
            case Stored::interruptedIndefinite:
                store.recordSession(AwakeDuration::indefinitely, std::nullopt, std::nullopt, std::nullopt);
                break;
        }

        launch();
        const auto& current = session().session();
        EXPECT_EQ(current.has_value(), c.sessionDuration.has_value());
        // A mismatch has already been reported by the line above; this guard only keeps the
        // comparison from dereferencing an empty optional.
        if (current && c.sessionDuration) {
            EXPECT_EQ(current->duration, c.sessionDuration);
            EXPECT_EQ(session().phase(), AwakePhase::active);
        }
        if (c.stored == Stored::oneHourLeft1500) {
            // The test does not advance the executor after launch, so the remaining time has to
            // match to the second.
            EXPECT_EQ(session().remainingSeconds(), 1500);
        }
        EXPECT_EQ(session().offersIndefiniteRecovery(), c.offersIndefinite);
        EXPECT_EQ(recoveryStore().load().has_value(), c.recordStored);
    }
}

TEST_F(AppDelegateLaunchTest, StatisticsAreKeptInTheApplicationSupportHistoryFile) {
    launch();
    session().start(AwakeDuration::tenMinutes);
    executor.advance(120);
    // Only 120 of the 600 seconds have passed, so the session still runs; flushing its segment
    // puts a record into the history without waiting for the session to end.
    delegate->session()->statistics().flushSegment();
    EXPECT_EQ(historyFile(),
              paths.home() / "Library" / "Application Support" / "Zavrino" / "Statistics" / "history.json");
    EXPECT_TRUE(std::filesystem::exists(historyFile()));
    ASSERT_EQ(session().statistics().snapshot().records.size(), 1u);
}

TEST_F(AppDelegateLaunchTest, OnThisSystemTheFirstStartTakesOverTheEarlierSettingsSessionAndHistory) {
    // Earlier builds kept the files on this system where the simulated machine keeps them: what the
    // fixture's simulated store and history write there is what a person who updates has.
    defaults->set(static_cast<std::int64_t>(1800), "defaultDuration");
    recoveryStore().recordSession(AwakeDuration::oneHour, 1500, std::nullopt, std::nullopt);
    UsageStatisticsSnapshot history;
    history.totalSeconds = 600;
    history.totalSessions = 1;
    // Launch resumes the stored session, which may add records of its own, so the earlier record
    // is looked for by this id and not by position or count.
    const auto earlierRecord = Uuid::random();
    history.records.push_back(UsageRecord{earlierRecord, clock.now(), 600, 600, std::nullopt, std::nullopt,
                                          UsageRecord::Outcome::expired});
    UsageHistoryFile(historyFile()).write(history);
    // Both places are derived from paths, so they have to be noted before paths is replaced below;
    // afterwards the same calls name the new places.
    const auto earlierDefaults = paths.userDefaultsFile(platform::kApplicationDefaultsDomain);
    const auto earlierHistory = historyFile();

    paths = platform::Paths(dir / "home", dir / "home/.config", dir / "home/.local/share");
    defaults =
        std::make_unique<platform::UserDefaults>(std::string(platform::kApplicationDefaultsDomain), paths);
    launch();

    // The 1800 seconds stored at the earlier place come back as thirtyMinutes, read through the
    // new one.
    EXPECT_EQ(delegate->preferences()->defaultDuration(), AwakeDuration::thirtyMinutes);
    ASSERT_TRUE(session().session());
    EXPECT_EQ(session().session()->duration, AwakeDuration::oneHour);
    EXPECT_EQ(session().remainingSeconds(), 1500);
    const auto& records = session().statistics().snapshot().records;
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [&](const UsageRecord& record) { return record.id == earlierRecord; }));
    // Files and folders at the new places must be open to their owner alone, whatever the takeover
    // had to create to get them there.
    for (const auto& [file, folder] :
         {std::pair{paths.userDefaultsFile(platform::kApplicationDefaultsDomain),
                    dir / "home/.config/zavrino"},
          std::pair{historyFile(), dir / "home/.local/share/zavrino/Statistics"}}) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(platform::permissions(file), 0600u);
        EXPECT_EQ(platform::permissions(folder), 0700u);
    }
    // The takeover moves and does not copy: a file left at the earlier place could be taken for
    // unfinished work by a later start.
    EXPECT_FALSE(std::filesystem::exists(earlierDefaults));
    EXPECT_FALSE(std::filesystem::exists(earlierHistory));
}

TEST_F(AppDelegateLaunchTest, OnThisSystemAnEarlierSettingsFileLeftAloneIsTakenOverOnceItsCauseIsMended) {
    // The first start on this system leaves the earlier file alone and writes what a start writes for
    // itself at the new place; that does not keep the next start from taking the earlier file over.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user takes root";
    const std::filesystem::path home = dir / "home";
    const auto earlier = home / "Library/Preferences/com.quillmarsh.zavrino.json";
    const auto elsewhere = dir / "dotfiles/zavrino.json";
    const std::string settings = R"({"defaultDuration":1800})";
    struct Case {
        const char* cause;
        std::function<void()> leave;
        std::function<void()> mend;
        /// What the person changes at the first start, if anything: a setting of their own is newer.
        std::function<void(AppDelegate&)> change;
    };
    // The settings lie outside the home folder and only a symbolic link stands at the earlier
    // place, so a start finds a link where it expects a regular file.
    const auto linked = [&] {
        platform::atomicWrite(elsewhere, settings, 0600);
        std::filesystem::create_symlink(elsewhere, earlier);
    };
    // remove() deletes the link and not its target; the rename then puts the real file, contents
    // unchanged, at the earlier place.
    const auto unlinked = [&] {
        std::filesystem::remove(earlier);
        std::filesystem::rename(elsewhere, earlier);
    };
    const Case cases[] = {
        {"a link", linked, unlinked, nullptr},
        {"another user's",
         [&] {
             platform::atomicWrite(earlier, settings, 0600);
             // A failing ASSERT returns from this lambda only, so the failure is recorded but the
             // loop below goes on with the case.
             ASSERT_EQ(::chown(earlier.c_str(), 65534, 65534), 0);
         },
         [&] { ASSERT_EQ(::chown(earlier.c_str(), ::geteuid(), ::getegid()), 0); }, nullptr},
        {"a link, and the person's own setting meanwhile", linked, unlinked,
         [](AppDelegate& first) { first.preferences()->setDefaultDuration(AwakeDuration::twoHours); }},
    };
    const auto file = home / ".config/zavrino/com.quillmarsh.zavrino.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        delegate.reset();
        std::filesystem::remove_all(home);
        // The link's target is outside home and survives the removal above, so it is cleared
        // separately.
        std::filesystem::remove_all(dir / "dotfiles");
        platform::createDirectories(earlier.parent_path(), 0700);
        platform::createDirectories(elsewhere.parent_path(), 0700);
        c.leave();

        AppDelegate* first = &startOnThisSystem();
        EXPECT_EQ(first->preferences()->defaultDuration(), AwakeDuration::indefinitely) << "left alone";
        if (c.change)
            c.change(*first);
        ASSERT_TRUE(std::filesystem::exists(file)) << "the first start wrote nothing for itself";
        if (!c.change) {
            // Whatever the first start stored without the person's doing must be listed as
            // bookkeeping. A key outside the list would count as the person's own setting, and the
            // next start would then keep the new file and not take over the earlier one.
            for (const auto& [key, value] : defaults->dictionaryRepresentation())
                EXPECT_NE(std::find(AppDelegate::kBookkeepingKeys.begin(),
                                    AppDelegate::kBookkeepingKeys.end(), key),
                          AppDelegate::kBookkeepingKeys.end())
                    << key << ", which a start writes for itself, is not among the bookkeeping keys";
        }
        // symlink_status looks at the link itself, so the check holds for a link as well as for a
        // regular file.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(earlier)));

        c.mend();
        sink->clear();
        AppDelegate* second = &startOnThisSystem();
        const auto aside = earlier.string() + ".superseded";
        // With a setting made in between, the newer file wins: the default stays at the twoHours
        // chosen at the first start, and the earlier file is renamed, not merged or deleted.
        if (c.change) {
            EXPECT_EQ(second->preferences()->defaultDuration(), AwakeDuration::twoHours) << "theirs kept";
            EXPECT_EQ(contents(aside), settings) << "the earlier file is kept aside";
        } else {
            EXPECT_EQ(second->preferences()->defaultDuration(), AwakeDuration::thirtyMinutes) << "taken over";
            EXPECT_FALSE(std::filesystem::exists(aside));
            EXPECT_EQ(platform::permissions(file), 0600u);
            EXPECT_EQ(defaults->integerForKey(kSandboxPreferencesMigrationVersionKey), 1) << "written again";
        }
        EXPECT_FALSE(std::filesystem::exists(earlier));

        // Once: what the next start finds is what this one left.
        second->preferences()->setDefaultDuration(AwakeDuration::oneHour);
        // A third start tells a finished takeover from a repeated one: reading the earlier
        // settings again would bring back thirtyMinutes in place of the oneHour just chosen.
        EXPECT_EQ(startOnThisSystem().preferences()->defaultDuration(), AwakeDuration::oneHour);
    }
}

TEST_F(AppDelegateLaunchTest, OnThisSystemWhereTheNewPlacesLeadToTheEarlierOnesTheFilesStayInUse) {
    // A person who linked the new folders to the earlier ones: both names are the same files.
    const std::filesystem::path home = dir / "home";
    platform::createDirectories(home / "Library/Preferences", 0700);
    platform::createDirectories(home / "Library/Application Support/Zavrino", 0700);
    platform::createDirectories(home / ".config", 0700);
    platform::createDirectories(home / ".local/share", 0700);
    // Relative link targets are resolved from the folder that holds the link: one step up from
    // .config, two from .local/share, both arriving at home.
    std::filesystem::create_symlink("../Library/Preferences", home / ".config/zavrino");
    std::filesystem::create_symlink("../../Library/Application Support/Zavrino",
                                    home / ".local/share/zavrino");

    // One start would not show a loss, so each run leaves a setting and one finished session for
    // the next. Run 1 finds the built-in default and 0 records, run 2 thirtyMinutes and 1, run 3
    // thirtyMinutes and 2.
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("start " + std::to_string(run));
        sink->clear();
        AppDelegate& app = startOnThisSystem();
        // What each start saved is what the next one finds.
        EXPECT_EQ(app.preferences()->defaultDuration(),
                  run == 1 ? AwakeDuration::indefinitely : AwakeDuration::thirtyMinutes);
        EXPECT_EQ(session().statistics().snapshot().records.size(), static_cast<std::size_t>(run - 1));
        app.preferences()->setDefaultDuration(AwakeDuration::thirtyMinutes);
        session().start(AwakeDuration::tenMinutes);
        executor.advance(120);
        // The session is ended and the queue drained before the next start resets the delegate, so
        // that its record is complete in the history that start reads.
        session().stop(StopReason::user);
        executor.runUntilIdle();

        // A start that took the two names for two files would set one aside, and with it the only
        // copy. Neither folder may therefore hold a superseded file, nor the log of this start
        // speak of an earlier one.
        for (const auto& folder :
             {home / "Library/Preferences", home / "Library/Application Support/Zavrino/Statistics"}) {
            for (const auto& name : testing::namesIn(folder))
                EXPECT_EQ(name.find("superseded"), std::string::npos) << folder / name;
        }
        for (const auto& message : sink->messages())
            EXPECT_EQ(message.find("Earlier file"), std::string::npos) << message;
    }
}

TEST_F(AppDelegateLaunchTest, AFifoAtTheHistoryPathIsAnUnreadableHistoryAndLaunchGoesOn) {
    std::filesystem::create_directories(historyFile().parent_path());
    // Opening a FIFO for reading normally blocks until a writer appears, so a history that was
    // simply opened and read would hang the launch here.
    ASSERT_EQ(::mkfifo(historyFile().c_str(), 0600), 0);
    launch();
    EXPECT_EQ(statusItems, 1);
    EXPECT_EQ(session().statistics().problem(),
              "Statistics could not be loaded. Clear the data to start again.");
    session().start(AwakeDuration::tenMinutes);
    EXPECT_EQ(session().phase(), AwakePhase::active);
    executor.advance(60);
    // The file type is checked after a session has run for a minute, since saving statistics must
    // not replace what stands at the path either.
    EXPECT_TRUE(std::filesystem::is_fifo(historyFile()));
}

TEST_F(AppDelegateLaunchTest, AnAutomaticStopReachesTheStopNotifications) {
    // The system's permission and the person's preference are separate conditions, and both are in
    // place before launch.
    notificationCenter->setAuthorizationStatus(platform::NotificationAuthorizationStatus::authorized);
    defaults->set(true, "notifyOnAutomaticStop");
    launch();
    session().start(AwakeDuration::tenMinutes);
    // Ten minutes are 600 seconds; one more puts the clock past the end, so the session stops by
    // itself and not through stop().
    executor.advance(601);
    EXPECT_FALSE(session().session());
    const auto delivered = notificationCenter->delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].request.title, "Zavrino deactivated");
}

TEST_F(AppDelegateLaunchTest, TheShortcutStopsWhatCanBeEndedAndOtherwiseStartsTheDefaultDuration) {
    defaults->set(static_cast<std::int64_t>(1800), "defaultDuration");
    launch();
    // The action hangs on the release of the shortcut. With no session running it starts one of
    // the stored 1800 seconds.
    shortcuts.release("toggleZavrino");
    ASSERT_TRUE(session().session());
    EXPECT_EQ(session().session()->duration, AwakeDuration::thirtyMinutes);

    shortcuts.release("toggleZavrino");
    EXPECT_FALSE(session().session());
    EXPECT_EQ(session().lastStopReason(), StopReason::user);

    // Changed while the application runs, so the next release must read the default at that moment
    // and not a value kept from launch.
    delegate->preferences()->setDefaultDuration(AwakeDuration::indefinitely);
    shortcuts.release("toggleZavrino");
    ASSERT_TRUE(session().session());
    EXPECT_EQ(session().session()->duration, AwakeDuration::indefinitely);
}

// A second copy must leave before it writes anything: the statistics store rewrites the history file
// when it loads it and the session controller may clear the recovery record, both of which belong to
// the copy that is running.
TEST_F(AppDelegateLaunchTest, ASecondInstanceExitsWithStatusZeroHavingWrittenNothing) {
    // The idle round shows that a second copy creates no files, the other that it leaves existing
    // ones as they are.
    for (const bool firstHasRecords : {false, true}) {
        SCOPED_TRACE(firstHasRecords ? "the first instance keeps a session" : "the first instance is idle");
        delegate.reset();
        executor.runUntilIdle();
        std::filesystem::remove_all(paths.home());
        // The recorded exits and the status item count belong to the fixture and would otherwise
        // carry over from the first round.
        exits.clear();
        statusItems = 0;
        defaults = std::make_unique<platform::UserDefaults>(std::string(platform::kApplicationDefaultsDomain),
                                                            paths);
        // Only the first copy is listed while it launches; the second process id is added later,
        // just before the second copy is created.
        running.processes[kBundle] = {kPid};

        auto& first = launch();
        if (firstHasRecords) {
            first.session()->start(AwakeDuration::oneHour);
            executor.advance(60);
            // Puts the running session into the history file, so that there is something on disk
            // that a second copy could rewrite.
            first.session()->statistics().flushSegment();
            ASSERT_TRUE(recoveryStore().load());
            ASSERT_TRUE(std::filesystem::exists(historyFile()));
        }
        const auto historyBefore = contents(historyFile());
        const auto legacyGuardBefore = defaults->objectForKey(kSandboxPreferencesMigrationVersionKey);
        // The running copy's import is undone, as if an import of the second copy would find work to do.
        defaults->removeObject(kSandboxPreferencesMigrationVersionKey);
        // Taken after the key is removed, so an import by the second copy would put the key back
        // and show up as a difference.
        const auto defaultsWithoutGuard = contents(paths.userDefaultsFile("com.quillmarsh.zavrino"));
        // Shows that the first launch had set the key, so removing it really did leave an import
        // to be done.
        ASSERT_TRUE(legacyGuardBefore);

        FakeApplication second;
        second.pid = kPid + 7;
        running.processes[kBundle] = {kPid, kPid + 7};
        // The second copy gets a store object of its own on the same domain and paths, as a
        // separate process would; any write through it lands in the file compared below.
        platform::UserDefaults secondDefaults(std::string(platform::kApplicationDefaultsDomain), paths);
        auto secondDelegate = AppDelegate::create(environment(second, secondDefaults));
        // Work the second copy might have queued runs now, before the files are compared, so that
        // a delayed write would be noticed too.
        executor.runUntilIdle();

        EXPECT_EQ(secondDelegate, nullptr);
        // The exit is only recorded by the fixture, so the test process lives on and can check the
        // status, while create() hands back no delegate.
        EXPECT_EQ(exits, std::vector<int>{0});
        EXPECT_EQ(contents(paths.userDefaultsFile("com.quillmarsh.zavrino")), defaultsWithoutGuard)
            << "neither the import nor the recovery record touched the defaults";
        EXPECT_EQ(contents(historyFile()), historyBefore) << "the history file is untouched";
        if (!firstHasRecords) {
            EXPECT_FALSE(std::filesystem::exists(historyFile()));
            EXPECT_FALSE(recoveryStore().load());
        }
        EXPECT_EQ(statusItems, 1) << "only the first instance has a status item";
        // The second copy leaves before it even sets the accessory policy, the one step that still
        // happens under the test harness.
        EXPECT_EQ(second.accessoryPolicyCalls, 0);
        EXPECT_EQ(first.session()->session().has_value(), firstHasRecords)
            << "the first instance keeps running unchanged";
    }
}

}  // namespace
}  // namespace zavrino
