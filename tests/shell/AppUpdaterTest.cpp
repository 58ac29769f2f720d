/*
 * Exercises AppUpdater, which stands between the application and the update framework: which
 * bundles count as configured, how framework state reaches its readers, and how a relaunch is held
 * back until the lease cleanup confirms. The App struct joins an updater to the simulated
 * framework and records cleanup answers and updater callbacks in one event list, so their relative
 * order can be checked. Time and posted work move only when a test says so: offerUpdate() leaves
 * the flow queued, runUntilIdle() carries it to its end or its next sleep, and advance() lets
 * sleeps finish.
 */
#include "app/shell/AppUpdater.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ScriptedAlertPresenter.hpp"
#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/simulated/SimulatedSoftwareUpdateController.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/ObservationTracking.hpp"
#include "runtime/Sleep.hpp"

namespace zavrino {
namespace {

using platform::PropertyDictionary;

// 32 bytes of key material, in standard base64.
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The same text is expected for every case without a valid configuration, whichever part is at
// fault.
constexpr const char* kNotConfigured = "Updates aren't configured for this build yet.";

// Called without arguments it describes a bundle that counts as configured, which the later tests
// rely on.
PropertyDictionary info(std::string feed = "https://updates.quillmarsh.example/zavrino.xml",
                        std::string key = kKey32) {
    return {{"SoftwareUpdateFeedAddress", feed}, {"SoftwareUpdatePublicKey", key}};
}

TEST(AppUpdaterTest, ConfigurationTable) {
    struct Case {
        const char* name;
        PropertyDictionary info;
        bool configured;
    };
    // For the feed, the scheme must be HTTPS in either letter case and a host is required, while a
    // port and a query are allowed. The last entries leave values out or give one the wrong type,
    // which must count as not configured rather than fail.
    const std::vector<Case> cases = {
        {"HTTPS feed and 32-byte key", info(), true},
        {"scheme in capitals", info("HTTPS://updates.quillmarsh.example/feed"), true},
        {"feed with port and query", info("https://updates.quillmarsh.example:8443/feed?channel=1"), true},
        {"plain HTTP", info("http://updates.quillmarsh.example/feed"), false},
        {"another scheme", info("ftp://updates.quillmarsh.example/feed"), false},
        {"no host", info("https:///feed"), false},
        {"not an address", info("updates.quillmarsh.example/feed"), false},
        {"spaces", info("https://updates quillmarsh.example/feed"), false},
        {"key of 31 bytes", info({}, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="), false},
        {"key of 33 bytes", info({}, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"), false},
        {"key with characters outside the alphabet", info({}, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-h8="),
         false},
        {"key with a line break", info({}, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"), false},
        {"no feed", {{"SoftwareUpdatePublicKey", kKey32}}, false},
        {"no key", {{"SoftwareUpdateFeedAddress", "https://updates.quillmarsh.example/f"}}, false},
        {"feed that is not text",
         {{"SoftwareUpdateFeedAddress", 443}, {"SoftwareUpdatePublicKey", kKey32}},
         false},
        {"nothing configured", {}, false},
    };
    runtime::ManualClock clock;
    runtime::ManualExecutor executor(clock);
    platform::ScriptedAlertPresenter alerts;
    for (const auto& c : cases) {
        // Counts calls to the factory. It has no controller to give, which is enough because
        // configured cases are never started here.
        int made = 0;
        auto updater = AppUpdater::create(
            executor, platform::BundleInfo(c.info),
            [&](platform::SoftwareUpdateDelegate&) -> std::unique_ptr<platform::SoftwareUpdateController> {
                ++made;
                return nullptr;
            },
            alerts);
        EXPECT_EQ(updater->updatesConfigured(), c.configured) << c.name;
        if (!c.configured) {
            // Starting without a configuration must be harmless: it asks the factory for nothing
            // and leaves the reason in place for the interface to show.
            updater->start();
            EXPECT_FALSE(updater->isAvailable()) << c.name;
            EXPECT_EQ(updater->unavailableReason(), kNotConfigured) << c.name;
            EXPECT_EQ(made, 0) << c.name << ": no framework object without a configuration";
        }
    }
}

TEST(AppUpdaterTest, TheBuiltBundleIsConfiguredWithTheBuildsUpdateKey) {
    // The bundle folder and the key file both come from the build through macros, so this checks
    // the built product rather than the sample values above.
    const platform::BundleInfo built = platform::BundleInfo::read(ZAVRINO_BUNDLE_DIR);
    std::string key = platform::readFile(ZAVRINO_UPDATE_PUBLIC_KEY);
    // Cuts trailing line breaks from the key file before comparing. For "abc\n" the last other
    // character is at 2, so erasing starts at 3. If there is no other character, npos + 1 wraps to
    // 0 and the whole string is erased.
    key.erase(key.find_last_not_of('\n') + 1);
    EXPECT_EQ(built.string("SoftwareUpdatePublicKey"), key);
    runtime::ManualClock clock;
    runtime::ManualExecutor executor(clock);
    platform::ScriptedAlertPresenter alerts;
    auto updater = AppUpdater::create(
        executor, built, [](platform::SoftwareUpdateDelegate&) { return nullptr; }, alerts);
    EXPECT_TRUE(updater->updatesConfigured());
}

// A framework whose start throws. It serves as its own updater, but the private base means that
// callers reach that side only through updater().
class FailingController : public platform::SoftwareUpdateController, private platform::SoftwareUpdater {
  public:
    void startUpdater() override { throw Error("The feed could not be reached."); }
    platform::SoftwareUpdater& updater() override { return *this; }
    void checkForUpdates() override {}

  private:
    // Answers true on purpose for the test below: when the wrapper still says false, that can only
    // come from the failed start.
    bool canCheckForUpdates() const override { return true; }
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    std::optional<Date> lastUpdateCheckDate() const override { return std::nullopt; }
    // Returns an empty observation and drops the callback, so no change is ever reported.
    platform::SoftwareUpdateObservation observe(Property, std::function<void()>) override { return {}; }
};

TEST(AppUpdaterTest, AFrameworkThatFailsToStartLeavesUpdatesUnavailableWithItsReason) {
    runtime::ManualClock clock;
    runtime::ManualExecutor executor(clock);
    platform::ScriptedAlertPresenter alerts;
    auto updater = AppUpdater::create(
        executor, platform::BundleInfo(info()),
        [](platform::SoftwareUpdateDelegate&) { return std::make_unique<FailingController>(); }, alerts);
    updater->start();
    EXPECT_FALSE(updater->isAvailable());
    EXPECT_FALSE(updater->canCheckForUpdates());
    // The reason is a fixed prefix followed by the message of the exception thrown by
    // startUpdater().
    EXPECT_EQ(updater->unavailableReason(), "Updates are unavailable: The feed could not be reached.");
}

// The application with its updater on the simulated framework, on the manual executor.
struct App {
    // Declaration order matters: `defaults` needs `dir` and `executor` needs `clock`. The updater
    // comes last, so it is destroyed first, while the alerts and executor it was given still
    // exist.
    testing::TempDir dir;
    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};
    platform::UserDefaults defaults{"com.quillmarsh.zavrino", platform::Paths::simulated(dir.path())};
    platform::ScriptedAlertPresenter alerts;
    platform::SimulatedSoftwareUpdateController* framework = nullptr;
    int relaunches = 0;
    std::vector<std::string> events;
    /// What the lease cleanup answers, one entry per call; the last one repeats.
    std::vector<bool> cleanupAnswers = {true};
    int cleanups = 0;
    std::shared_ptr<AppUpdater> updater;

    // The callbacks capture `this`, so an App must stay where it was built and cannot be copied or
    // moved usefully.
    App() {
        updater = AppUpdater::create(
            executor, platform::BundleInfo(info()),
            [this](platform::SoftwareUpdateDelegate& delegate) {
                auto controller = std::make_unique<platform::SimulatedSoftwareUpdateController>(
                    defaults, platform::BundleInfo(info()), delegate, [this] { return clock.now(); },
                    [this] { ++relaunches; });
                // Borrowed from the controller handed to the updater, and null until the factory
                // has run. Tests therefore call start() before they touch it.
                framework = controller.get();
                return controller;
            },
            alerts);
        updater->onWillRestart = [this] { events.push_back("willRestart"); };
        updater->onUpdateAborted = [this] { events.push_back("aborted"); };
        updater->beforeInstall = [this]() -> runtime::Task<bool> { return cleanup(this); };
    }

    // The App is passed as a parameter, which the coroutine keeps in its own frame; a lambda's
    // captures would live only as long as the lambda object.
    static runtime::Task<bool> cleanup(App* app) {
        // The index stops at the last entry: with {false, true}, calls 1, 2 and 3 answer false,
        // true and true. The list must not be empty, because size() - 1 would then wrap around.
        bool answer =
            app->cleanupAnswers[std::min<std::size_t>(app->cleanups, app->cleanupAnswers.size() - 1)];
        ++app->cleanups;
        app->events.push_back(answer ? "cleanup confirmed" : "cleanup failed");
        co_return answer;
    }

    // Alert choices have to be scripted before this call, since the flow runs through its alerts
    // while the executor drains.
    void startAndOffer() {
        updater->start();
        framework->offerUpdate();
        executor.runUntilIdle();
    }
};

TEST(AppUpdaterTest, StartMirrorsTheFrameworkAndFollowsItsChanges) {
    App app;
    // Set before start(), because that is when the wrapper takes over the framework's current
    // values.
    app.defaults.set(true, "softwareUpdateAutomaticChecks");
    app.updater->start();
    EXPECT_TRUE(app.updater->isAvailable());
    EXPECT_TRUE(app.updater->canCheckForUpdates());
    EXPECT_TRUE(app.updater->automaticallyChecksForUpdates());
    EXPECT_EQ(app.updater->lastUpdateCheckDate(), std::nullopt);

    app.updater->checkForUpdates();
    // A check made through the wrapper shows at once, without running the executor.
    EXPECT_EQ(app.updater->lastUpdateCheckDate(), app.clock.now());

    // A change made behind the wrapper's back reaches it on the main executor.
    app.framework->updater().setAutomaticallyChecksForUpdates(false);
    // Still the old value: the framework's notice has been posted but has not run yet.
    EXPECT_TRUE(app.updater->automaticallyChecksForUpdates());
    app.executor.runUntilIdle();
    EXPECT_FALSE(app.updater->automaticallyChecksForUpdates());

    app.updater->setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(app.updater->automaticallyChecksForUpdates());
    EXPECT_TRUE(app.defaults.boolForKey("softwareUpdateAutomaticChecks"));
}

TEST(AppUpdaterTest, ObserversHearOnlyOfRealChanges) {
    App app;
    app.updater->start();
    int changes = 0;
    auto track = [&] {
        // Reading the three properties in the first closure is what subscribes to them; the second
        // closure runs when one of them changes.
        return runtime::withObservationTracking(
            [&] {
                (void)app.updater->canCheckForUpdates();
                (void)app.updater->lastUpdateCheckDate();
                (void)app.updater->hasDeferredInstallation();
            },
            [&] { ++changes; });
    };
    auto tracking = track();
    // Copies the same values again, which must not count as a change.
    app.updater->synchronizeState();
    app.executor.runUntilIdle();
    EXPECT_EQ(changes, 0) << "nothing changed";

    app.updater->checkForUpdates();
    app.executor.runUntilIdle();
    EXPECT_EQ(changes, 1) << "the last check date";
}

TEST(AppUpdaterTest, TheRelaunchWaitsForAConfirmedCleanup) {
    App app;
    app.updater->start();
    app.framework->offerUpdate();
    EXPECT_EQ(app.cleanups, 0) << "the flow runs on the executor";
    EXPECT_EQ(app.relaunches, 0);
    app.executor.runUntilIdle();
    // The restart notice must follow the confirmation, so that the application does not prepare to
    // restart while the sleep setting may still need restoring.
    EXPECT_EQ(app.events, (std::vector<std::string>{"cleanup confirmed", "willRestart"}));
    EXPECT_EQ(app.relaunches, 1);
    EXPECT_TRUE(app.alerts.shown().empty());
}

// Each failed cleanup raises one alert, so the answers false, false, true make three cleanups, two
// alerts and one relaunch.
TEST(AppUpdaterTest, TryAgainRunsTheCleanupAgainUntilItConfirms) {
    App app;
    app.cleanupAnswers = {false, false, true};
    app.alerts.choose("Try Again");
    app.alerts.choose("Try Again");
    app.startAndOffer();
    EXPECT_EQ(app.cleanups, 3);
    EXPECT_EQ(app.relaunches, 1);
    ASSERT_EQ(app.alerts.shown().size(), 2u);
    const platform::Alert& alert = app.alerts.shown()[0];
    EXPECT_EQ(alert.message, "Zavrino couldn't confirm cleanup");
    EXPECT_EQ(alert.informativeText,
              "The system sleep setting could not be restored. Retry cleanup before quitting or updating.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Try Again", "Cancel"}));
    EXPECT_EQ(alert.defaultButton, 0u);
    EXPECT_EQ(alert.escapeButton, 1u);
}

TEST(AppUpdaterTest, CancelDefersTheInstallAndTheCheckButtonResumesItThroughTheCleanup) {
    App app;
    // The first cleanup fails and leads to the alert; the second answer is for the resumed flow.
    app.cleanupAnswers = {false, true};
    app.alerts.choose("Cancel");
    app.startAndOffer();

    EXPECT_EQ(app.events, (std::vector<std::string>{"cleanup failed", "aborted"}));
    EXPECT_TRUE(app.updater->hasDeferredInstallation());
    EXPECT_EQ(app.relaunches, 0);
    // The framework itself cannot check while its update waits, but the button stays offered.
    EXPECT_FALSE(app.framework->updater().canCheckForUpdates());
    EXPECT_TRUE(app.updater->canCheckForUpdates());

    // With an install deferred, this call resumes it. The deferred mark is cleared straight away,
    // before the executor runs the second cleanup.
    app.updater->checkForUpdates();
    EXPECT_FALSE(app.updater->hasDeferredInstallation());
    app.executor.runUntilIdle();
    EXPECT_EQ(app.events,
              (std::vector<std::string>{"cleanup failed", "aborted", "cleanup confirmed", "willRestart"}));
    EXPECT_EQ(app.relaunches, 1);
    // Two passes through the cleanup still add up to a single install.
    EXPECT_EQ(app.framework->installCount(), 1);
}

// However the cleanup ends, an update the framework has given up must not be installed, reported
// twice or kept for later.
TEST(AppUpdaterTest, AnAbortDuringTheFlowNeverInvokesThePostponedRelaunch) {
    struct Case {
        const char* name;
        // How the cleanup behaves while the framework gives the update up.
        runtime::Task<bool> (*cleanup)(App*);
        bool abortDuringAlert;
    };
    const std::vector<Case> cases = {
        {"cleanup ends on the cancellation",
         [](App*) -> runtime::Task<bool> {
             co_await runtime::sleepFor(30);
             co_return true;
         },
         false},
        {"cleanup confirms anyway after the cancellation",
         [](App*) -> runtime::Task<bool> {
             // This cleanup swallows the cancellation and answers true, so the updater cannot rely
             // on the answer alone and has to notice the abort itself.
             try {
                 co_await runtime::sleepFor(30);
             } catch (const runtime::CancellationError&) {
             }
             co_return true;
         },
         false},
        {"cleanup fails and the person cancels after the abort",
         [](App*) -> runtime::Task<bool> { co_return false; }, true},
    };
    for (const auto& c : cases) {
        App app;
        auto cleanup = c.cleanup;
        app.updater->beforeInstall = [&app, cleanup]() { return cleanup(&app); };
        if (c.abortDuringAlert) {
            // The abort happens while the alert is open, before Cancel is returned. That Cancel
            // must not turn the dead update into a deferred one.
            app.alerts.respond([&app](const platform::Alert&) {
                app.framework->abortUpdate("The update was cancelled.");
                return std::size_t{1};  // Cancel
            });
        }
        app.updater->start();
        app.framework->offerUpdate();
        // Brings the first two cases into their 30-second sleep, so the abort below lands in the
        // middle of the cleanup.
        app.executor.runUntilIdle();
        if (!c.abortDuringAlert)
            app.framework->abortUpdate("The update was cancelled.");
        // Goes past the 30 seconds, so a flow that had missed the cancellation would have time to
        // finish and show up in the counters.
        app.executor.advance(60);

        EXPECT_EQ(app.relaunches, 0) << c.name;
        EXPECT_EQ(app.framework->staleInstallRequests(), 0)
            << c.name << ": the cancelled flow asked to install";
        EXPECT_FALSE(app.updater->hasDeferredInstallation()) << c.name;
        // Exactly one notice, even where both the abort and the Cancel button end the flow. The
        // replaced cleanup records no events of its own.
        EXPECT_EQ(app.events, std::vector<std::string>{"aborted"}) << c.name;
        // Nothing is left to resume either.
        app.updater->checkForUpdates();
        app.executor.advance(60);
        EXPECT_EQ(app.relaunches, 0) << c.name;
        EXPECT_EQ(app.framework->installCount(), 0) << c.name;
        EXPECT_EQ(app.framework->staleInstallRequests(), 0) << c.name;
    }
}

TEST(AppUpdaterTest, AnAbortForgetsADeferredInstallation) {
    App app;
    app.cleanupAnswers = {false};
    app.alerts.choose("Cancel");
    app.startAndOffer();
    ASSERT_TRUE(app.updater->hasDeferredInstallation());

    app.framework->abortUpdate("The update was cancelled.");
    app.executor.runUntilIdle();
    EXPECT_FALSE(app.updater->hasDeferredInstallation());
    // The first "aborted" comes from Cancel, the second from the framework dropping the update
    // that was waiting.
    EXPECT_EQ(app.events, (std::vector<std::string>{"cleanup failed", "aborted", "aborted"}));
    EXPECT_TRUE(app.updater->canCheckForUpdates()) << "the framework can check again";
}

TEST(AppUpdaterTest, TheFlowOutlivingTheUpdaterDoesNothing) {
    App app;
    app.updater->beforeInstall = []() -> runtime::Task<bool> {
        co_await runtime::sleepFor(5);
        co_return true;
    };
    app.updater->start();
    app.framework->offerUpdate();
    app.executor.runUntilIdle();
    // Destroys the updater while its flow sleeps in the cleanup. From here on `framework` must not
    // be used, since its controller was handed to the updater.
    app.updater.reset();
    // Passes the 5 seconds of the sleep, so anything left of the flow would wake and has to end
    // without a relaunch.
    app.executor.advance(10);
    EXPECT_EQ(app.relaunches, 0);
}

}  // namespace
}  // namespace zavrino
