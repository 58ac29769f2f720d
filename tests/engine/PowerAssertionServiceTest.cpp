/*
 * Pins down how PowerAssertionService turns a session and a mode into power assertions, and what
 * it keeps when creating or releasing one fails. The tests call activate() or releaseAll() over a
 * fake API that numbers assertions from 1, then compare the calls it recorded and the assertions
 * it still holds with the service's own assertions() and sessionID(). Two rules run through the
 * failure tests: an assertion that could not be released stays listed for a later try, and the
 * session identifier is dropped.
 */
#include "app/engine/PowerAssertionService.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "FakePowerAssertionAPI.hpp"

namespace zavrino {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Call = testing::FakePowerAssertionAPI::Call;
using Kind = Call::Kind;

constexpr const char* kSystem = "PreventUserIdleSystemSleep";
constexpr const char* kDisplay = "PreventUserIdleDisplaySleep";
// Too large for a signed 32-bit number, so it is cast to keep its bit pattern, which the error
// messages print in hexadecimal.
constexpr std::int32_t kError = static_cast<std::int32_t>(0xe00002bcu);
constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0xe00002f0u);

// The deadline is on the same time line as the `now` given to activate(), and no deadline means a
// session without end. A fresh random identifier makes two calls give two different sessions, even
// with equal deadlines.
KeepAwakeSession sessionEndingAt(std::optional<double> deadline) {
    KeepAwakeSession session;
    session.id = Uuid::random();
    session.deadline = deadline;
    return session;
}

class PowerAssertionServiceTest : public ::testing::Test {
  protected:
    std::string nameOf(const KeepAwakeSession& session) { return "Zavrino " + session.id.toString(); }
    // The call expected for a creation. The identifier is the one the fake hands out, counting up
    // from 1 in order of creation.
    Call create(const char* type, const KeepAwakeSession& session, double timeout, std::uint32_t id) {
        return Call{Kind::create, type, nameOf(session), timeout, id};
    }
    // A release carries nothing but the identifier; the other fields must stay empty and zero for
    // the comparison with the recorded call to hold.
    static Call release(std::uint32_t id) { return Call{Kind::release, {}, {}, 0, id}; }

    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    std::shared_ptr<testing::FakePowerAssertionAPI> api = std::make_shared<testing::FakePowerAssertionAPI>();
    // Optional so that a test can destroy the service with reset() and still look at `api` and
    // `sink`. Declared after both because its initialiser uses them.
    std::optional<PowerAssertionService> service{
        std::in_place, api, platform::Logger("com.quillmarsh.zavrino", "PowerAssertions", sink)};
};

TEST_F(PowerAssertionServiceTest, TimeOutIsTheRemainingTimeRoundedUpToWholeSeconds) {
    struct Case {
        std::optional<double> remaining;
        double timeout;
    };
    // A part of a second counts as a whole one: 3599.2 gives 3600 and 3600.0001 gives 3601. A
    // session without end passes 0, so rounding down would make 0.1 seconds left look like no time
    // limit.
    const Case cases[] = {
        {3599.6, 3600}, {3600, 3600}, {3599.2, 3600}, {3600.0001, 3601}, {0.1, 1}, {std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // A new fake for each case restarts the identifiers at 1.
        auto fake = std::make_shared<testing::FakePowerAssertionAPI>();
        PowerAssertionService local(fake, platform::Logger("s", "c", sink));
        const double now = 500;
        auto session =
            sessionEndingAt(c.remaining ? std::optional<double>(now + *c.remaining) : std::nullopt);
        EXPECT_TRUE(local.activate(session, AwakeMode::systemAndDisplay, now));
        EXPECT_THAT(fake->calls, ElementsAre(create(kSystem, session, c.timeout, 1),
                                             create(kDisplay, session, c.timeout, 2)))
            << "remaining " << c.remaining.value_or(-1);
        EXPECT_EQ(local.sessionID(), session.id);
    }
}

TEST_F(PowerAssertionServiceTest, ModeSelectsTheAssertionTypes) {
    auto session = sessionEndingAt(std::nullopt);
    EXPECT_TRUE(service->activate(session, AwakeMode::system, 0));
    EXPECT_THAT(service->assertions(), ElementsAre(Pair(kSystem, 1u)));
    EXPECT_THAT(api->calls, ElementsAre(create(kSystem, session, 0, 1)));
    // Eight characters for "Zavrino " with its space, and 36 for the text form of the identifier.
    EXPECT_EQ(nameOf(session).size(), 8u + 36u);
}

TEST_F(PowerAssertionServiceTest, ADeadlineThatHasComeReleasesEverythingAndAnswersFalse) {
    auto session = sessionEndingAt(1000);
    // Creates assertions 1 and 2 with 600 seconds left, so there is something to release when the
    // deadline comes.
    ASSERT_TRUE(service->activate(session, AwakeMode::systemAndDisplay, 400));
    api->calls.clear();

    // Time left of exactly zero already counts as over, hence 1000.0 as well as 1000.5. The second
    // round finds nothing held and makes no call, which is why two releases in total are expected
    // below.
    for (double now : {1000.0, 1000.5}) {
        EXPECT_FALSE(service->activate(session, AwakeMode::systemAndDisplay, now)) << now;
        EXPECT_THAT(service->assertions(), IsEmpty());
        EXPECT_EQ(service->sessionID(), std::nullopt);
    }
    EXPECT_THAT(api->calls, UnorderedElementsAre(release(1), release(2)));
    EXPECT_THAT(api->held, IsEmpty());
}

TEST_F(PowerAssertionServiceTest, ADeadlineThatHasComeReportsAReleaseThatFailed) {
    auto session = sessionEndingAt(1000);
    ASSERT_TRUE(service->activate(session, AwakeMode::system, 400));
    // Failures are keyed by assertion identifier: 1 is the system assertion just created.
    api->releaseFailures[1] = kError;
    try {
        service->activate(session, AwakeMode::system, 1000);
        FAIL() << "expected a cleanup error";
    } catch (const PowerAssertionService::CleanupError& error) {
        EXPECT_THAT(error.messages(), ElementsAre("Release power assertion (1) failed (IOKit 0xe00002bc)."));
    }
    // The service can list an assertion while it has no session: the entry is needed to try the
    // release again.
    EXPECT_THAT(service->assertions(), ElementsAre(Pair(kSystem, 1u)));
    EXPECT_EQ(service->sessionID(), std::nullopt);
}

TEST_F(PowerAssertionServiceTest, TheSameSessionAndModeAgainCreatesAndReleasesNothing) {
    auto session = sessionEndingAt(4000);
    ASSERT_TRUE(service->activate(session, AwakeMode::systemAndDisplay, 400));
    api->calls.clear();
    // Time has moved on by 500 seconds, but the assertion made at 400 with 3600 seconds still ends
    // at 4000, so there is nothing to renew.
    EXPECT_TRUE(service->activate(session, AwakeMode::systemAndDisplay, 900));
    EXPECT_THAT(api->calls, IsEmpty());
    EXPECT_THAT(service->assertions(), UnorderedElementsAre(Pair(kSystem, 1u), Pair(kDisplay, 2u)));
}

TEST_F(PowerAssertionServiceTest, AModeChangeAddsOrPrunesOnlyTheDisplayAssertion) {
    auto session = sessionEndingAt(4000);
    ASSERT_TRUE(service->activate(session, AwakeMode::system, 400));

    api->calls.clear();
    // 4000 - 1000.25 leaves 2999.75 seconds, rounded up to 3000.
    EXPECT_TRUE(service->activate(session, AwakeMode::systemAndDisplay, 1000.25));
    // The display assertion gets the time left now; the system one keeps what it was created with.
    EXPECT_THAT(api->calls, ElementsAre(create(kDisplay, session, 3000, 2)));
    EXPECT_THAT(service->assertions(), UnorderedElementsAre(Pair(kSystem, 1u), Pair(kDisplay, 2u)));

    api->calls.clear();
    // Going back to the narrower mode drops number 2 and leaves number 1 untouched, so the system
    // stays awake throughout the change.
    EXPECT_TRUE(service->activate(session, AwakeMode::system, 1500));
    EXPECT_THAT(api->calls, ElementsAre(release(2)));
    EXPECT_THAT(service->assertions(), ElementsAre(Pair(kSystem, 1u)));
    EXPECT_EQ(service->sessionID(), session.id);
}

TEST_F(PowerAssertionServiceTest, ANewSessionReleasesTheOldAssertionsBeforeCreatingItsOwn) {
    auto old = sessionEndingAt(std::nullopt);
    ASSERT_TRUE(service->activate(old, AwakeMode::systemAndDisplay, 0));
    api->calls.clear();

    auto next = sessionEndingAt(700);
    EXPECT_TRUE(service->activate(next, AwakeMode::system, 100));
    // Stops the test here on a wrong count, since the lines below index and slice the list.
    ASSERT_EQ(api->calls.size(), 3u);
    // The order among the two old assertions is left open; what matters is that both go before the
    // new one is made.
    EXPECT_THAT(std::vector<Call>(api->calls.begin(), api->calls.begin() + 2),
                UnorderedElementsAre(release(1), release(2)));
    // 700 - 100 gives 600 seconds. The identifier goes on to 3, as released numbers are not used
    // again.
    EXPECT_EQ(api->calls[2], create(kSystem, next, 600, 3));
    EXPECT_EQ(service->sessionID(), next.id);
}

TEST_F(PowerAssertionServiceTest, ANewSessionCreatesNothingWhenTheOldAssertionsCannotBeReleased) {
    auto old = sessionEndingAt(std::nullopt);
    ASSERT_TRUE(service->activate(old, AwakeMode::system, 0));
    api->releaseFailures[1] = kError;
    api->calls.clear();

    auto next = sessionEndingAt(std::nullopt);
    try {
        service->activate(next, AwakeMode::system, 0);
        FAIL() << "expected a cleanup error";
    } catch (const PowerAssertionService::CleanupError& error) {
        EXPECT_THAT(error.messages(), ElementsAre("Release power assertion (1) failed (IOKit 0xe00002bc)."));
    }
    // The failed release is the last call: creating the new assertion anyway would leave two
    // sessions holding the machine awake.
    EXPECT_THAT(api->calls, ElementsAre(release(1)));
    // Neither session is in force: the old one was given up and the new one never began.
    EXPECT_EQ(service->sessionID(), std::nullopt);
}

TEST_F(PowerAssertionServiceTest,
       AFailedDisplayCreationReleasesTheSystemAssertionAndReportsTheCreationFirst) {
    // The system assertion is created first and gets number 1, then the display one fails. Number
    // 1 must not stay behind alone, so the service rolls it back; `stillHeld` counts what its own
    // list keeps afterwards.
    struct Case {
        bool rollbackFails;
        std::vector<std::string> messages;
        std::size_t stillHeld;
    };
    const Case cases[] = {
        {false, {"Create power assertion (PreventUserIdleDisplaySleep) failed (IOKit 0xe00002bc)."}, 0},
        {true,
         {"Create power assertion (PreventUserIdleDisplaySleep) failed (IOKit 0xe00002bc).",
          "Release power assertion (1) failed (IOKit 0xe00002f0)."},
         1},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<testing::FakePowerAssertionAPI>();
        fake->createFailures[kDisplay] = kError;
        // A different code from the creation failure lets the messages show which step each one
        // came from.
        if (c.rollbackFails)
            fake->releaseFailures[1] = kNotFound;
        PowerAssertionService local(fake, platform::Logger("s", "c", sink));
        auto session = sessionEndingAt(std::nullopt);
        try {
            local.activate(session, AwakeMode::systemAndDisplay, 0);
            FAIL() << "expected a cleanup error";
        } catch (const PowerAssertionService::CleanupError& error) {
            EXPECT_EQ(error.messages(), c.messages);
            // Several messages are joined by a line break, and a single one stands without it.
            EXPECT_EQ(error.description(),
                      c.messages.size() == 1 ? c.messages[0] : c.messages[0] + "\n" + c.messages[1]);
        }
        // The fake records no call for a creation that fails, so just the system creation and its
        // roll-back appear.
        EXPECT_THAT(fake->calls, ElementsAre(create(kSystem, session, 0, 1), release(1)));
        EXPECT_EQ(local.sessionID(), std::nullopt);
        EXPECT_EQ(local.assertions().size(), c.stillHeld);
    }
}

TEST_F(PowerAssertionServiceTest, AFailedPruningRollsEverythingBack) {
    auto session = sessionEndingAt(std::nullopt);
    ASSERT_TRUE(service->activate(session, AwakeMode::systemAndDisplay, 0));
    api->releaseFailures[2] = kError;
    api->calls.clear();
    try {
        service->activate(session, AwakeMode::system, 0);
        FAIL() << "expected a cleanup error";
    } catch (const PowerAssertionService::CleanupError& error) {
        // The pruning failure first, then what the roll-back could not release (the same assertion again).
        EXPECT_THAT(error.messages(), ElementsAre("Release power assertion (2) failed (IOKit 0xe00002bc).",
                                                  "Release power assertion (2) failed (IOKit 0xe00002bc)."));
    }
    ASSERT_EQ(api->calls.size(), 3u);
    // The pruning attempt comes first. The roll-back then tries both assertions, number 2
    // included, which makes three calls.
    EXPECT_EQ(api->calls[0], release(2));
    EXPECT_THAT(std::vector<Call>(api->calls.begin() + 1, api->calls.end()),
                UnorderedElementsAre(release(1), release(2)));
    // The system assertion is gone although the requested mode wanted it: a change that fails
    // gives up the session instead of keeping half of it.
    EXPECT_THAT(api->held, ElementsAre(Pair(2u, kDisplay)));
    EXPECT_THAT(service->assertions(), ElementsAre(Pair(kDisplay, 2u)));
    EXPECT_EQ(service->sessionID(), std::nullopt);
}

TEST_F(PowerAssertionServiceTest, AFailedReleaseKeepsItsEntryForTheNextTry) {
    auto session = sessionEndingAt(std::nullopt);
    ASSERT_TRUE(service->activate(session, AwakeMode::systemAndDisplay, 0));
    api->releaseFailures[1] = kError;

    EXPECT_THROW(service->releaseAll(), PowerAssertionService::CleanupError);
    // The failure on number 1 did not stop the release of number 2.
    EXPECT_THAT(service->assertions(), ElementsAre(Pair(kSystem, 1u)));
    EXPECT_EQ(service->sessionID(), std::nullopt);

    api->releaseFailures.clear();
    api->calls.clear();
    EXPECT_NO_THROW(service->releaseAll());
    // The second try touches just the entry that was left over.
    EXPECT_THAT(api->calls, ElementsAre(release(1)));
    EXPECT_THAT(service->assertions(), IsEmpty());
    EXPECT_THAT(api->held, IsEmpty());

    api->calls.clear();
    // With nothing listed, releaseAll() makes no call and does not throw, so it can be repeated.
    EXPECT_NO_THROW(service->releaseAll());
    EXPECT_THAT(api->calls, IsEmpty());
}

TEST_F(PowerAssertionServiceTest, GoingAwayReleasesEverythingAndOnlyLogsFailures) {
    ASSERT_TRUE(service->activate(sessionEndingAt(std::nullopt), AwakeMode::systemAndDisplay, 0));
    api->releaseFailures[2] = kError;
    // Runs the destructor, which has no caller to hand a CleanupError to; the failure goes to the
    // log instead.
    EXPECT_NO_THROW(service.reset());
    EXPECT_THAT(api->held, ElementsAre(Pair(2u, kDisplay)));
    EXPECT_THAT(api->callsOf(Kind::release), UnorderedElementsAre(release(1), release(2)));
    std::vector<std::string> errors;
    // The same sink also holds the activation line and the successful release, so the lines are
    // filtered by level.
    for (const auto& line : sink->lines())
        if (line.level == platform::LogLevel::error)
            errors.push_back(line.message);
    EXPECT_THAT(errors, ElementsAre("Release power assertion (2) failed (IOKit 0xe00002bc)."));
}

TEST_F(PowerAssertionServiceTest, LogsActivationsAndReleasesWithoutTheSessionIdentifier) {
    auto session = sessionEndingAt(std::nullopt);
    ASSERT_TRUE(service->activate(session, AwakeMode::systemAndDisplay, 0));
    ASSERT_TRUE(service->activate(session, AwakeMode::system, 0));
    auto lines = sink->lines();
    // Two activations with one release between them: pruning is logged before the new state is
    // announced.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "Activated session=<private> assertions=[1, 2] mode=systemAndDisplay");
    EXPECT_EQ(lines[0].level, platform::LogLevel::info);
    EXPECT_EQ(lines[0].subsystem, "com.quillmarsh.zavrino");
    EXPECT_EQ(lines[0].category, "PowerAssertions");
    EXPECT_EQ(lines[1].message, "Released assertion=2");
    EXPECT_EQ(lines[1].level, platform::LogLevel::info);
    EXPECT_EQ(lines[2].message, "Activated session=<private> assertions=[1] mode=system");
}

}  // namespace
}  // namespace zavrino
