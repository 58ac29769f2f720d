/*
 * Drives the simulated update controller through start, settings, offers, postponement, abort and
 * relaunch. The fixture supplies a fixed clock, a relaunch counter and a delegate that keeps the
 * install block, so a test decides when an installation goes on by calling that block. The updater
 * has to be started before it can check for updates. An offer then asks the delegate whether to
 * wait, and ends through the block, through an abort, or at once when the delegate does not
 * postpone.
 */
#include "platform/simulated/SimulatedSoftwareUpdateController.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TempDir.hpp"

namespace zavrino::platform {
namespace {

class RecordingDelegate : public SoftwareUpdateDelegate {
  public:
    bool postpone = true;
    // Holds the block of the latest offer only, because the next offer overwrites it. A test that
    // needs an older block has to copy it first.
    std::function<void()> postponed;
    std::vector<std::string> events;

    bool shouldPostponeRelaunch(std::function<void()> installAndRelaunch) override {
        events.push_back("postpone?");
        postponed = std::move(installAndRelaunch);
        return postpone;
    }
    void willRelaunch() override { events.push_back("willRelaunch"); }
    void didAbort(const Error& error) override { events.push_back("aborted: " + error.description()); }
};

// Member order matters: the controller comes last, so the defaults and delegate it is given are
// built before it and destroyed after it. Its lambdas capture this, so a fixture must stay where
// it was constructed.
struct Fixture {
    testing::TempDir dir;
    Paths paths = Paths::simulated(dir.path());
    UserDefaults defaults{"com.quillmarsh.zavrino", paths};
    RecordingDelegate delegate;
    int relaunches = 0;
    // The clock lambda reads this member on each call, which is why a check is expected to be
    // dated 100 seconds after the reference date.
    Date now = Date::fromReferenceSeconds(100);
    SimulatedSoftwareUpdateController controller;

    explicit Fixture(PropertyDictionary info = {{"SoftwareUpdateFeedAddress", "https://updates.example/feed"},
                                                {"SoftwareUpdatePublicKey", "key"}})
        : controller(
              defaults, BundleInfo(std::move(info)), delegate, [this] { return now; },
              [this] { ++relaunches; }) {}

    SoftwareUpdater& updater() { return controller.updater(); }
};

TEST(SimulatedSoftwareUpdateControllerTest, StartNeedsTheConfiguration) {
    struct Case {
        PropertyDictionary info;
        std::string error;
    };
    // The first row lacks both entries but reports only the feed address, so that one is checked
    // before the key. In the last row the address is a number, which counts as not configured even
    // though the key is present.
    const std::vector<Case> cases = {
        {{}, "The updater has no feed address configured."},
        {{{"SoftwareUpdateFeedAddress", "https://u.example/f"}},
         "The updater has no public key to verify updates with."},
        {{{"SoftwareUpdateFeedAddress", 1}, {"SoftwareUpdatePublicKey", "k"}},
         "The updater has no feed address configured."},
    };
    for (const auto& c : cases) {
        Fixture f(c.info);
        try {
            f.controller.startUpdater();
            // Reached only if startUpdater returned without throwing.
            ADD_FAILURE() << c.error;
        } catch (const SoftwareUpdateError& error) {
            EXPECT_EQ(error.description(), c.error);
        }
        EXPECT_FALSE(f.updater().canCheckForUpdates());
    }
    Fixture f;
    f.controller.startUpdater();
    EXPECT_TRUE(f.updater().canCheckForUpdates());
    EXPECT_TRUE(f.defaults.boolForKey("softwareUpdateHasLaunchedBefore"));
}

TEST(SimulatedSoftwareUpdateControllerTest, SettingsLiveInTheDefaultsAndChangesAreNoticed) {
    Fixture f;
    f.controller.startUpdater();
    std::vector<std::string> changes;
    auto automatic = f.updater().observe(SoftwareUpdater::Property::automaticallyChecksForUpdates,
                                         [&] { changes.push_back("automatic"); });
    auto last = f.updater().observe(SoftwareUpdater::Property::lastUpdateCheckDate,
                                    [&] { changes.push_back("last"); });

    f.updater().setAutomaticallyChecksForUpdates(true);
    // Setting the same value again must not notify, so the list below holds "automatic" once.
    f.updater().setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(f.defaults.boolForKey("softwareUpdateAutomaticChecks"));
    EXPECT_FALSE(f.updater().lastUpdateCheckDate().has_value());
    f.controller.checkForUpdates();
    EXPECT_EQ(f.updater().lastUpdateCheckDate(), Date::fromReferenceSeconds(100));
    EXPECT_EQ(changes, (std::vector<std::string>{"automatic", "last"}));

    // Assigning an empty observation releases the held one and ends its subscription. The change
    // on the next line therefore leaves the list at two entries.
    automatic = SoftwareUpdateObservation();
    f.updater().setAutomaticallyChecksForUpdates(false);
    EXPECT_EQ(changes.size(), 2u);
}

TEST(SimulatedSoftwareUpdateControllerTest, APostponedRelaunchWaitsForTheBlockAndRunsOnce) {
    Fixture f;
    f.controller.startUpdater();
    int canCheckChanges = 0;
    // The observation has to be kept in a variable, since callbacks stop once it is gone.
    auto observation =
        f.updater().observe(SoftwareUpdater::Property::canCheckForUpdates, [&] { ++canCheckChanges; });

    f.controller.offerUpdate();
    EXPECT_TRUE(f.controller.installing());
    EXPECT_FALSE(f.updater().canCheckForUpdates());
    EXPECT_EQ(f.delegate.events, std::vector<std::string>{"postpone?"});
    EXPECT_EQ(f.relaunches, 0);

    f.delegate.postponed();
    // The second call of the same block is counted as a stale request and has no other effect: one
    // willRelaunch, one relaunch and one install.
    f.delegate.postponed();
    EXPECT_EQ(f.delegate.events, (std::vector<std::string>{"postpone?", "willRelaunch"}));
    EXPECT_EQ(f.controller.staleInstallRequests(), 1);
    EXPECT_EQ(f.relaunches, 1);
    EXPECT_EQ(f.controller.installCount(), 1);
    EXPECT_TRUE(f.updater().canCheckForUpdates());
    // Two changes: the offer turns the property from true to false, and the finished install turns
    // it back to true.
    EXPECT_EQ(canCheckChanges, 2);
}

TEST(SimulatedSoftwareUpdateControllerTest, AnAbortedUpdateNeverInstalls) {
    Fixture f;
    f.controller.startUpdater();
    f.controller.offerUpdate();
    f.controller.abortUpdate("The update was cancelled.");
    // The block outlives the abort in the delegate, so calling it now must add no event and no
    // install.
    f.delegate.postponed();
    EXPECT_EQ(f.delegate.events,
              (std::vector<std::string>{"postpone?", "aborted: The update was cancelled."}));
    EXPECT_EQ(f.relaunches, 0);
    EXPECT_EQ(f.controller.installCount(), 0);

    // A block of an earlier offer does nothing for a later one either.
    auto stale = f.delegate.postponed;
    // This replaces the block stored in the delegate. Calling the older copy leaves the install
    // count at 0, and calling the new block takes it to 1.
    f.controller.offerUpdate();
    stale();
    EXPECT_EQ(f.controller.installCount(), 0);
    f.delegate.postponed();
    EXPECT_EQ(f.controller.installCount(), 1);
}

TEST(SimulatedSoftwareUpdateControllerTest, ADelegateThatDoesNotPostponeGetsTheRelaunchAtOnce) {
    Fixture f;
    f.delegate.postpone = false;
    f.controller.startUpdater();
    f.controller.offerUpdate();
    // Here the test never calls the block; the controller goes on by itself once the delegate has
    // answered false.
    EXPECT_EQ(f.delegate.events, (std::vector<std::string>{"postpone?", "willRelaunch"}));
    EXPECT_EQ(f.relaunches, 1);
}

}  // namespace
}  // namespace zavrino::platform
