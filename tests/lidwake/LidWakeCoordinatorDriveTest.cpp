#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LidWakeCoordinatorTestFixture.hpp"
#include "app/engine/StopReason.hpp"
#include "runtime/ObservationTracking.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {
namespace {

using testing::LidWakeCoordinatorTestFixture;

class LidWakeCoordinatorDriveTest : public LidWakeCoordinatorTestFixture {};

TEST_F(LidWakeCoordinatorDriveTest, BuildingStartsNothingAndStartSyncsAfterTheFirstRefreshOfTheSetup) {
    setRequested(true);
    makeServiceReadyOnNextRefresh();
    make();
    startSession();
    executor.advance(60);
    EXPECT_TRUE(client->requests.empty()) << "built, not started";
    EXPECT_FALSE(coordinator->workerRunning());

    coordinator->start();
    executor.runUntilIdle();
    // The first pass finds the service not yet ready; the refresh makes it ready and the sync that
    // follows reconciles and applies the lease (a later pass only checks it).
    EXPECT_EQ(setup->state(), LidWakeSetup::State::ready);
    const auto log = client->log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 2),
              (std::vector<std::string>{"status", "apply " + sessionText()}));
    EXPECT_EQ(client->requestsOf(Kind::apply).size(), 1u);
    EXPECT_EQ(coordinator->state(), State::active);
    EXPECT_FALSE(coordinator->workerRunning());
}

TEST_F(LidWakeCoordinatorDriveTest, TheHeartbeatAsksForAPassEveryFiveSeconds) {
    holdLease();
    coordinator->start();
    executor.runUntilIdle();
    client->requests.clear();
    for (int beat = 1; beat <= 3; ++beat) {
        executor.advance(4.9);
        EXPECT_EQ(client->requestsOf(Kind::status).size(), static_cast<std::size_t>(beat - 1)) << beat;
        executor.advance(0.1);
        EXPECT_EQ(client->requestsOf(Kind::status).size(), static_cast<std::size_t>(beat)) << beat;
    }
    EXPECT_TRUE(client->requestsOf(Kind::apply).empty()) << "a lease younger than 30 s is not renewed";
}

TEST_F(LidWakeCoordinatorDriveTest,
       AHeldLeaseCostsTwelveStatusReadsAndTwoRenewalsAMinuteAndNothingWantedCostsNothing) {
    holdLease();
    coordinator->start();
    executor.runUntilIdle();
    client->requests.clear();
    executor.advance(60);
    EXPECT_EQ(client->requestsOf(Kind::status).size(), 12u);
    EXPECT_EQ(client->requestsOf(Kind::apply).size(), 2u);
    EXPECT_EQ(client->requests.size(), 14u);

    // The session ends: one lease-end stop, then nothing at all.
    controller->stop(StopReason::user);
    executor.runUntilIdle();
    client->requests.clear();
    executor.advance(60);
    EXPECT_TRUE(client->requests.empty());
    EXPECT_EQ(coordinator->state(), State::idle);
}

TEST_F(LidWakeCoordinatorDriveTest, ChangesDuringAPassFoldIntoExactlyOneFurtherPassAndPassesNeverOverlap) {
    holdLease();
    coordinator->start();
    executor.runUntilIdle();
    client->requests.clear();

    // A pass whose status read takes 12 s: two heartbeats and many changes meanwhile.
    client->script(Kind::status, Answer::reports(client->daemon, 12));
    coordinator->requestSync();
    executor.runUntilIdle();
    ASSERT_TRUE(coordinator->workerRunning());
    ASSERT_TRUE(coordinator->lastLease()->thermalProtection);
    for (const bool on : {false, true, false, true, false}) {
        preferences->setStopOnThermalPressure(on);
        executor.runUntilIdle();
    }
    executor.advance(11.9);
    EXPECT_EQ(client->log(), std::vector<std::string>{"status"}) << "still the first pass";

    executor.advance(0.1);
    // The first pass renews the changed lease; exactly one further pass follows, which finds it fresh.
    EXPECT_EQ(client->log(), (std::vector<std::string>{"status", "apply " + sessionText(), "status"}));
    EXPECT_FALSE(coordinator->workerRunning());
    EXPECT_EQ(client->mostInFlight, 1);
    EXPECT_FALSE(coordinator->lastLease()->thermalProtection);
}

TEST_F(LidWakeCoordinatorDriveTest, WhileApprovalIsPendingEachHeartbeatRefreshesTheSetupBeforeItsSync) {
    setRequested(true);
    ASSERT_NO_FATAL_FAILURE(runSessionWhileApprovalIsPending());
    const int afterStart = refreshes();

    executor.advance(5);
    EXPECT_EQ(refreshes(), afterStart + 1);
    executor.advance(5);
    EXPECT_EQ(refreshes(), afterStart + 2);
    EXPECT_TRUE(client->requests.empty());

    // Approved meanwhile: the heartbeat's refresh finds the service ready and its sync applies at once.
    approveService();
    executor.advance(5);
    EXPECT_EQ(refreshes(), afterStart + 3);
    EXPECT_EQ(setup->state(), LidWakeSetup::State::ready);
    EXPECT_EQ(client->requestsOf(Kind::apply).size(), 1u);

    executor.advance(5);
    EXPECT_EQ(refreshes(), afterStart + 3) << "a ready service is not refreshed by the heartbeat";
}

TEST_F(LidWakeCoordinatorDriveTest,
       AServiceStartedBeforeItsDaemonListensProtectsTheSessionOnceTheDaemonAnswers) {
    // Set up long ago; the administrator has stopped the service since.
    setRequested(true);
    makeServiceReady();
    ASSERT_NO_FATAL_FAILURE(runSessionWhileApprovalIsPending());
    sink->clear();

    // The administrator starts it again: it reads as running at once, and its daemon listens 3 s later.
    approveService();
    service->calls.clear();
    service->checkResults.assign(
        3, std::make_exception_ptr(LidHelperConnectionError(LidHelperConnectionError::Kind::unavailable)));
    executor.advance(5);
    EXPECT_EQ(service->count("check"), 1u) << "the heartbeat's refresh did not look";
    EXPECT_TRUE(client->requestsOf(Kind::apply).empty());
    executor.advance(3);

    EXPECT_EQ(service->count("check"), 4u);
    EXPECT_EQ(setup->state(), LidWakeSetup::State::ready);
    EXPECT_FALSE(setup->issue());
    EXPECT_EQ(client->requestsOf(Kind::apply).size(), 1u) << "the session's lease was not applied";
    EXPECT_EQ(coordinator->state(), State::active);
    EXPECT_FALSE(coordinator->problem());
    for (const auto& line : sink->lines())
        EXPECT_NE(line.level, platform::LogLevel::error) << line.message;
}

TEST_F(LidWakeCoordinatorDriveTest,
       ADaemonListeningLongAfterItsServiceStartedProtectsTheSessionSoonAfterAndItsAbsenceIsShownMeanwhile) {
    // Set up long ago; the administrator has stopped the service since.
    setRequested(true);
    makeServiceReady();
    ASSERT_NO_FATAL_FAILURE(runSessionWhileApprovalIsPending());
    const std::string missing = text(LidWakeStatusKind::startFailed);
    const auto linesWith = [this](const std::string& text) {
        std::size_t found = 0;
        for (const auto& message : sink->messages())
            found += message.find(text) != std::string::npos;
        return found;
    };
    const auto errors = [this] {
        std::vector<std::string> found;
        for (const auto& line : sink->lines())
            if (line.level == platform::LogLevel::error)
                found.push_back(line.message);
        return found;
    };
    constexpr double kStep = 0.25;

    for (const double listensAfter : {12.0, 45.0, 300.0}) {
        SCOPED_TRACE(listensAfter);
        sink->clear();
        service->calls.clear();
        client->requests.clear();

        // The administrator starts the service again: it reads as running at once, and the setup looks
        // right then (the settings, or a heartbeat); its daemon listens `listensAfter` seconds later.
        service->laterChecks =
            std::make_exception_ptr(LidHelperConnectionError(LidHelperConnectionError::Kind::unavailable));
        approveService();
        const double active = clock.continuousNow();
        runtime::spawn(executor, setup->runOperation(setup->refreshOperation()));
        executor.runUntilIdle();
        // Until it listens the session runs unprotected, and says so once the setup has given up its first
        // seconds of asking: in the menu's Error Details.
        bool shownThroughout = true;
        while (clock.continuousNow() < active + listensAfter) {
            executor.advance(kStep);
            if (clock.continuousNow() >= active + 9)
                shownThroughout = shownThroughout && controller->lidProblem() == missing &&
                                  coordinator->state() == State::failed && !setup->isBusy();
        }
        EXPECT_TRUE(shownThroughout) << "the session did not show that its protection is missing";
        EXPECT_EQ(controller->lidProblem(), missing);
        EXPECT_TRUE(client->requestsOf(Kind::apply).empty());
        // Asked every second at first, then at the heartbeat's pace.
        const double slowLooks = (listensAfter - 8) / LidWakeCoordinator::kHeartbeatSeconds;
        EXPECT_LE(static_cast<double>(service->count("check")), 9 + slowLooks + 1) << "asked too often";
        EXPECT_GE(static_cast<double>(service->count("check")), 9 + slowLooks - 1) << "stopped asking";

        // It listens: the session's lease is applied within 20 s, with nobody touching anything.
        service->laterChecks = nullptr;
        const double listened = clock.continuousNow();
        while (client->requestsOf(Kind::apply).empty() && clock.continuousNow() < listened + 30)
            executor.advance(kStep);
        ASSERT_EQ(client->requestsOf(Kind::apply).size(), 1u) << "the session's lease was not applied";
        EXPECT_LE(clock.continuousNow() - listened, 20) << "taken up too late";
        EXPECT_EQ(setup->state(), LidWakeSetup::State::ready);
        EXPECT_FALSE(setup->awaitsDaemon());
        EXPECT_EQ(coordinator->state(), State::active);
        EXPECT_FALSE(coordinator->problem());
        EXPECT_FALSE(controller->lidProblem());

        // The wait in the log: one line when it began, one error when the setup gave up its first seconds.
        EXPECT_EQ(linesWith("its daemon cannot be reached yet"), 1u);
        EXPECT_EQ(errors(), std::vector<std::string>{"Helper issue kind=unavailable stage=verifying "
                                                     "domain=Zavrino.LidHelperConnectionError code=0"});

        // The session ends and the administrator stops the service again.
        controller->stop(StopReason::user);
        executor.runUntilIdle();
        setServiceStatus(platform::ServiceStatus::requiresApproval);
        startSession();
        ASSERT_EQ(coordinator->state(), State::idle);
        ASSERT_FALSE(controller->lidProblem()) << "a service waiting for an administrator is no failure";
    }
}

TEST_F(LidWakeCoordinatorDriveTest, TheSameProblemAgainNotifiesNobodyAndStillReachesTheSession) {
    holdLease();
    client->always(Kind::status, Answer::fails("connectionUnavailable"));
    pass();  // the lease cannot be confirmed
    const std::string unconfirmed = text(LidWakeStatusKind::unconfirmed);
    ASSERT_EQ(coordinator->problem(), unconfirmed);

    int notified = 0;
    auto subscription = runtime::withObservationTracking([this] { (void)coordinator->problem(); },
                                                         [&notified] { ++notified; });
    controller->setLidProblem(std::nullopt);
    pass();  // still unconfirmed
    EXPECT_EQ(coordinator->problem(), unconfirmed);
    EXPECT_EQ(controller->lidProblem(), unconfirmed) << "written again although unchanged";
    EXPECT_EQ(notified, 0);
}

TEST_F(LidWakeCoordinatorDriveTest, ThePossibleSessionIsKeptAsUpperCaseTextAndNoUuidGivesNone) {
    struct Case {
        const char* stored;
        std::optional<std::string> read;
    };
    const Case cases[] = {
        {"6F1C2B7A-3D4E-4F50-9A61-7B8C9D0E1F20", "6F1C2B7A-3D4E-4F50-9A61-7B8C9D0E1F20"},
        {"6f1c2b7a-3d4e-4f50-9a61-7b8c9d0e1f20", "6F1C2B7A-3D4E-4F50-9A61-7B8C9D0E1F20"},
        {"not a session", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        defaults.set(platform::PropertyValue(std::string(c.stored)), LidWakeCoordinator::kPossibleSessionKey);
        make();
        const auto& possible = coordinator->possibleID();
        EXPECT_EQ(possible ? std::optional<std::string>(possible->toString()) : std::nullopt, c.read)
            << c.stored;
    }
    defaults.set(platform::PropertyValue(std::int64_t(7)), LidWakeCoordinator::kPossibleSessionKey);
    EXPECT_FALSE(make().possibleID()) << "a number is no session";

    const Uuid id = Uuid::random();
    coordinator->setPossibleID(id);
    EXPECT_EQ(storedPossibleSession(), id.toString());
    coordinator->setPossibleID(std::nullopt);
    EXPECT_FALSE(coordinator->possibleID());
    EXPECT_FALSE(defaults.objectForKey(LidWakeCoordinator::kPossibleSessionKey)) << "the key is removed";
}

TEST_F(LidWakeCoordinatorDriveTest, RetryClearsTheFailureAndTheBudgetButKeepsStateAndPendingCleanup) {
    holdLease();
    client->script(Kind::status, Answer::reports(stoppedBy(sessionText(), "settingChanged")));
    client->script(Kind::apply, Answer::fails("externalOwner"));
    pass();
    ASSERT_EQ(coordinator->state(), State::failed);
    ASSERT_EQ(coordinator->failedID(), sessionID());
    ASSERT_FALSE(coordinator->autoRecoveryAttempts().empty());

    client->always(Kind::apply, Answer::never());
    coordinator->setPossibleID(Uuid::random());
    coordinator->retry();
    EXPECT_FALSE(coordinator->failedID());
    EXPECT_FALSE(coordinator->externalSettingChanged());
    EXPECT_FALSE(coordinator->problem());
    EXPECT_TRUE(coordinator->autoRecoveryAttempts().empty());
    EXPECT_EQ(coordinator->nextAutoRecoveryAt(), 0);
    EXPECT_EQ(coordinator->state(), State::failed) << "left for the pass";
    EXPECT_TRUE(coordinator->needsSync());
    EXPECT_TRUE(coordinator->workerRunning());
}

}  // namespace
}  // namespace zavrino
