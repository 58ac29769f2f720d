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

class AppDelegateLaunchTest : public AppDelegateTestFixture {
  protected:
    /// Leaves a preferences file of an earlier sandboxed build that chose one hour as the default.
    void writeLegacyPreferences() {
        const auto file = sandboxPreferencesFile(paths);
        std::filesystem::create_directories(file.parent_path());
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
};

TEST_F(AppDelegateLaunchTest, TheImportRunsBeforeThePreferencesAreBuilt) {
    writeLegacyPreferences();
    ASSERT_TRUE(build());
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
    bool importedBefore = true;
    makeLidHelperService = [&](const std::filesystem::path& bundle) {
        bundles.push_back(bundle);
        importedBefore = defaults->objectForKey(kSandboxPreferencesMigrationVersionKey).has_value();
        return service;
    };
    defaults->set(true, "lidWakeRequested");
    powerSources.setBattery("AC Power", 80);

    ASSERT_TRUE(build());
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
    EXPECT_TRUE(setup->readInternalBattery()());
    powerSources.setBattery("AC Power", std::nullopt);
    EXPECT_FALSE(setup->readInternalBattery()());
    EXPECT_TRUE(service->calls.empty()) << "nothing is asked of the service before launch";
}

TEST_F(AppDelegateLaunchTest, UnderTheTestHarnessThereIsNoImportAndLaunchStopsAfterTheAccessoryPolicy) {
    writeLegacyPreferences();
    environmentVariables.insert("XCTestConfigurationFilePath");
    running.processes[kBundle] = {kPid, kPid + 1};  // the single-instance rule does not apply either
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
    EXPECT_FALSE(session().session()) << "activateAtLaunch is off by default";
}

TEST_F(AppDelegateLaunchTest, ReopenAndSettingsBringTheApplicationForwardThenOpenTheSettingsWindow) {
    launch();
    std::vector<int> openedAfterActivations;
    delegate->setSettingsWindowOpener([&] { openedAfterActivations.push_back(application.activations); });
    EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
    EXPECT_EQ(openedAfterActivations, std::vector<int>{1});
    delegate->openSettings();  // "Settings…" in the menu
    EXPECT_EQ(openedAfterActivations, (std::vector<int>{1, 2}));
}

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
        delegate.reset();
        executor.runUntilIdle();
        std::filesystem::remove_all(paths.home());
        defaults = std::make_unique<platform::UserDefaults>(std::string(platform::kApplicationDefaultsDomain),
                                                            paths);
        defaults->set(c.activateAtLaunch, "activateAtLaunch");
        defaults->set(static_cast<std::int64_t>(7200), "defaultDuration");
        auto store = recoveryStore();
        switch (c.stored) {
            case Stored::nothing:
                break;
            case Stored::stale: {
                store.recordSession(AwakeDuration::oneHour, 3000, std::nullopt, std::nullopt);
                auto record = *store.load();
                record.boot = kBoot - 3600;  // written during an earlier boot
                store.save(record);
                break;
            }
            case Stored::oneHourLeft1500:
                store.recordSession(AwakeDuration::oneHour, 1500, std::nullopt, std::nullopt);
                break;
            case Stored::interruptedIndefinite:
                store.recordSession(AwakeDuration::indefinitely, std::nullopt, std::nullopt, std::nullopt);
                break;
        }

        launch();
        const auto& current = session().session();
        EXPECT_EQ(current.has_value(), c.sessionDuration.has_value());
        if (current && c.sessionDuration) {
            EXPECT_EQ(current->duration, c.sessionDuration);
            EXPECT_EQ(session().phase(), AwakePhase::active);
        }
        if (c.stored == Stored::oneHourLeft1500) {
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
    const auto earlierRecord = Uuid::random();
    history.records.push_back(UsageRecord{earlierRecord, clock.now(), 600, 600, std::nullopt, std::nullopt,
                                          UsageRecord::Outcome::expired});
    UsageHistoryFile(historyFile()).write(history);
    const auto earlierDefaults = paths.userDefaultsFile(platform::kApplicationDefaultsDomain);
    const auto earlierHistory = historyFile();

    paths = platform::Paths(dir / "home", dir / "home/.config", dir / "home/.local/share");
    defaults =
        std::make_unique<platform::UserDefaults>(std::string(platform::kApplicationDefaultsDomain), paths);
    launch();

    EXPECT_EQ(delegate->preferences()->defaultDuration(), AwakeDuration::thirtyMinutes);
    ASSERT_TRUE(session().session());
    EXPECT_EQ(session().session()->duration, AwakeDuration::oneHour);
    EXPECT_EQ(session().remainingSeconds(), 1500);
    const auto& records = session().statistics().snapshot().records;
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [&](const UsageRecord& record) { return record.id == earlierRecord; }));
    for (const auto& [file, folder] :
         {std::pair{paths.userDefaultsFile(platform::kApplicationDefaultsDomain),
                    dir / "home/.config/zavrino"},
          std::pair{historyFile(), dir / "home/.local/share/zavrino/Statistics"}}) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(platform::permissions(file), 0600u);
        EXPECT_EQ(platform::permissions(folder), 0700u);
    }
    EXPECT_FALSE(std::filesystem::exists(earlierDefaults));
    EXPECT_FALSE(std::filesystem::exists(earlierHistory));
}

TEST_F(AppDelegateLaunchTest, AFifoAtTheHistoryPathIsAnUnreadableHistoryAndLaunchGoesOn) {
    std::filesystem::create_directories(historyFile().parent_path());
    ASSERT_EQ(::mkfifo(historyFile().c_str(), 0600), 0);
    launch();
    EXPECT_EQ(statusItems, 1);
    EXPECT_EQ(session().statistics().problem(),
              "Statistics could not be loaded. Clear the data to start again.");
    session().start(AwakeDuration::tenMinutes);
    EXPECT_EQ(session().phase(), AwakePhase::active);
    executor.advance(60);
    EXPECT_TRUE(std::filesystem::is_fifo(historyFile()));
}

TEST_F(AppDelegateLaunchTest, AnAutomaticStopReachesTheStopNotifications) {
    notificationCenter->setAuthorizationStatus(platform::NotificationAuthorizationStatus::authorized);
    defaults->set(true, "notifyOnAutomaticStop");
    launch();
    session().start(AwakeDuration::tenMinutes);
    executor.advance(601);
    EXPECT_FALSE(session().session());
    const auto delivered = notificationCenter->delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].request.title, "Zavrino deactivated");
}

TEST_F(AppDelegateLaunchTest, TheShortcutStopsWhatCanBeEndedAndOtherwiseStartsTheDefaultDuration) {
    defaults->set(static_cast<std::int64_t>(1800), "defaultDuration");
    launch();
    shortcuts.release("toggleZavrino");
    ASSERT_TRUE(session().session());
    EXPECT_EQ(session().session()->duration, AwakeDuration::thirtyMinutes);

    shortcuts.release("toggleZavrino");
    EXPECT_FALSE(session().session());
    EXPECT_EQ(session().lastStopReason(), StopReason::user);

    delegate->preferences()->setDefaultDuration(AwakeDuration::indefinitely);
    shortcuts.release("toggleZavrino");
    ASSERT_TRUE(session().session());
    EXPECT_EQ(session().session()->duration, AwakeDuration::indefinitely);
}

// A second copy must leave before it writes anything: the statistics store rewrites the history file
// when it loads it and the session controller may clear the recovery record, both of which belong to
// the copy that is running.
TEST_F(AppDelegateLaunchTest, ASecondInstanceExitsWithStatusZeroHavingWrittenNothing) {
    for (const bool firstHasRecords : {false, true}) {
        SCOPED_TRACE(firstHasRecords ? "the first instance keeps a session" : "the first instance is idle");
        delegate.reset();
        executor.runUntilIdle();
        std::filesystem::remove_all(paths.home());
        exits.clear();
        statusItems = 0;
        defaults = std::make_unique<platform::UserDefaults>(std::string(platform::kApplicationDefaultsDomain),
                                                            paths);
        running.processes[kBundle] = {kPid};

        auto& first = launch();
        if (firstHasRecords) {
            first.session()->start(AwakeDuration::oneHour);
            executor.advance(60);
            first.session()->statistics().flushSegment();
            ASSERT_TRUE(recoveryStore().load());
            ASSERT_TRUE(std::filesystem::exists(historyFile()));
        }
        const auto historyBefore = contents(historyFile());
        const auto legacyGuardBefore = defaults->objectForKey(kSandboxPreferencesMigrationVersionKey);
        // The running copy's import is undone, as if an import of the second copy would find work to do.
        defaults->removeObject(kSandboxPreferencesMigrationVersionKey);
        const auto defaultsWithoutGuard = contents(paths.userDefaultsFile("com.quillmarsh.zavrino"));
        ASSERT_TRUE(legacyGuardBefore);

        FakeApplication second;
        second.pid = kPid + 7;
        running.processes[kBundle] = {kPid, kPid + 7};
        platform::UserDefaults secondDefaults(std::string(platform::kApplicationDefaultsDomain), paths);
        auto secondDelegate = AppDelegate::create(environment(second, secondDefaults));
        executor.runUntilIdle();

        EXPECT_EQ(secondDelegate, nullptr);
        EXPECT_EQ(exits, std::vector<int>{0});
        EXPECT_EQ(contents(paths.userDefaultsFile("com.quillmarsh.zavrino")), defaultsWithoutGuard)
            << "neither the import nor the recovery record touched the defaults";
        EXPECT_EQ(contents(historyFile()), historyBefore) << "the history file is untouched";
        if (!firstHasRecords) {
            EXPECT_FALSE(std::filesystem::exists(historyFile()));
            EXPECT_FALSE(recoveryStore().load());
        }
        EXPECT_EQ(statusItems, 1) << "only the first instance has a status item";
        EXPECT_EQ(second.accessoryPolicyCalls, 0);
        EXPECT_EQ(first.session()->session().has_value(), firstHasRecords)
            << "the first instance keeps running unchanged";
    }
}

}  // namespace
}  // namespace zavrino
