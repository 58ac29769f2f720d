/*
 * Drives the lease engine through its life: accepting, renewing, refusing and ending a lease, and
 * restoring the sleep setting afterwards, with retries when that fails. The fixture gives the
 * engine a fake machine and a manual clock, and its wait callback moves that clock, so back-offs
 * and verification pauses take no real time. Helpers turn each operation into a string, empty for
 * success or the error's description, and tests then compare the machine's call list, the engine's
 * state and the log. A table of timed steps near the end covers the refusal and stop rules
 * together. One separate test runs the default wait against real time.
 */
#include "helper/LidPowerEngine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LidPowerEngineFakes.hpp"
#include "common/ContinuousTimeSeconds.hpp"
#include "common/SleepSettingReadError.hpp"
#include "helper/runtime/CancellationSource.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/ManualClock.hpp"

namespace zavrino {
namespace {

using testing::RecordingLidPowerSystem;
using Calls = std::vector<std::string>;

// The continuous clock at the start of each test. Expected times build on it: a lease taken at
// 1000 must be renewed before 1120.
constexpr double kStart = 1000;
// Wall time in reference seconds, far from kStart so that mixing up the two clocks shows.
constexpr double kWallStart = 800'000'000;

/// The application's user, and another user of the same machine.
constexpr LidPowerEngine::UserID kUser = 501;
// Never the default of a helper, so a test that involves a second user says so.
constexpr LidPowerEngine::UserID kOtherUser = 502;

const Uuid kA = *Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
const Uuid kB = *Uuid::parse("BBBBBBBB-0000-4000-8000-000000000002");

// An empty optional stands for a reading the machine could not give, which is not the same as
// false or 0.
PowerEnvironment env(std::optional<bool> onBattery, std::optional<std::int64_t> percent,
                     std::int64_t thermal = 0) {
    return PowerEnvironment{onBattery, percent, thermal};
}
// The default surroundings: mains power, 80 percent and thermal state 0, under which none of the
// rules used here ends a lease.
const PowerEnvironment kMains = env(false, 80);

LidLease plain(const Uuid& id) {
    LidLease lease;
    lease.sessionID = id;
    return lease;
}
LidLease a() {
    return plain(kA);
}
LidLease b() {
    return plain(kB);
}
// The deadline is a reading of the continuous clock, not a length of time: 1000 + 300 = 1300. That
// is later than the first renewal time of 1120, so without renewals the lease expires before its
// deadline.
LidLease aUntil1300() {
    LidLease lease = a();
    lease.continuousDeadline = kStart + 300;
    return lease;
}
// Differs from the lease until 1300 in the deadline alone, which makes it a forbidden change for a
// renewal.
LidLease aUntil1400() {
    LidLease lease = a();
    lease.continuousDeadline = kStart + 400;
    return lease;
}
// Equal to the clock at the start, so its refusal shows that a deadline counts as reached at its
// exact moment.
LidLease aUntilNow() {
    LidLease lease = a();
    lease.continuousDeadline = kStart;
    return lease;
}
// The same edge on the wall clock.
LidLease aUntilWallNow() {
    LidLease lease = a();
    lease.absoluteDeadline = Date::fromReferenceSeconds(kWallStart);
    return lease;
}
LidLease aUntilLaterWall() {
    LidLease lease = a();
    lease.absoluteDeadline = Date::fromReferenceSeconds(kWallStart + 3600);
    return lease;
}
LidLease aThermal() {
    LidLease lease = a();
    lease.thermalProtection = true;
    return lease;
}
LidLease aThreshold20() {
    LidLease lease = a();
    lease.lowBatteryThreshold = 20;
    return lease;
}
LidLease aStopOnBattery() {
    LidLease lease = a();
    lease.stopOnBattery = true;
    return lease;
}
// 101 is the first threshold above the permitted range of 0 to 100.
LidLease invalid() {
    LidLease lease = a();
    lease.lowBatteryThreshold = 101;
    return lease;
}

// Holds one engine with its fake machine, clock and log. Table tests call reset() for each row, so
// rows do not inherit leases, owed restores or elapsed time. The cancellation source and onWait
// are not reset; a test that changes them keeps the change until it ends.
class LidPowerEngineTest : public ::testing::Test {
  protected:
    LidPowerEngineTest() { reset(); }

    /// A clean engine on a fresh machine and clock.
    void reset() {
        // Rebuilt in place. The callbacks given to the engine capture the fixture and not the
        // clock, so they read whichever clock is current.
        clock.emplace(kStart, Date::fromReferenceSeconds(kWallStart));
        log->clear();
        waits = 0;
        auto system = std::make_unique<RecordingLidPowerSystem>();
        // Kept as a raw pointer before ownership moves into the engine. It is valid until the next
        // reset() replaces that engine.
        machine = system.get();
        engine = std::make_unique<LidPowerEngine>(
            std::move(system), [this] { return clock->continuousNow(); },
            [this] {
                // Counted before onWait runs, so a pause that onWait cuts short by throwing is
                // still counted.
                ++waits;
                // Moves only the manual clock: thirty pauses make 3 seconds for the engine and
                // none for the test.
                clock->advance(0.1);
                if (onWait)
                    onWait();
            },
            cancellation.token(), log);
    }

    template <class F>
    std::string outcome(F&& operation) {
        // Only Error and types derived from it become text; anything else escapes and fails the
        // test.
        try {
            operation();
            return "";
        } catch (const Error& error) {
            return error.description();
        }
    }
    std::string apply(const LidLease& lease, const PowerEnvironment& environment = kMains,
                      LidPowerEngine::UserID user = kUser) {
        // Both clocks are read at the moment of the call, so a test advances the clock first and
        // then applies.
        return outcome(
            [&] { engine->apply(lease, user, clock->continuousNow(), clock->now(), environment); });
    }
    std::string tick(const PowerEnvironment& environment = kMains) {
        return outcome([&] { engine->tick(clock->continuousNow(), clock->now(), environment); });
    }
    std::string stop(std::optional<Uuid> session, LidPowerEngine::UserID user = kUser) {
        return outcome([&] { engine->stop(session, user); });
    }
    std::string cleanup() {
        return outcome([&] { engine->cleanup("test"); });
    }
    /// A restore owed from an earlier run, as the start-up recovery leaves it.
    void oweRestore() {
        // Sets all three signs of an unfinished restore: sleep is disabled, the marker exists and
        // the engine has been told. Single tests take one of them away to see which is enough.
        machine->sleepDisabled = true;
        machine->marker = true;
        engine->setCleanupPending(true);
    }

    std::optional<runtime::ManualClock> clock;
    // Shared with the engine and reused by later ones, which is why reset() clears it.
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    RecordingLidPowerSystem* machine = nullptr;
    int waits = 0;
    CancellationSource cancellation;
    std::function<void()> onWait;
    // Declared last and so destroyed first, while the clock and counters its callbacks use still
    // exist.
    std::unique_ptr<LidPowerEngine> engine;
};

// The order is the point. The read comes first to see whether sleep is already disabled. The
// marker comes before the write, so that if the process ends between the two, a later run still
// finds the sign that a restore is owed. The last read confirms the write.
TEST_F(LidPowerEngineTest, ANewLeaseReadsThenMarksThenWritesThenVerifies) {
    LidLease lease = aUntil1300();
    // Later than the starting wall time, which is 978307200 + 800000000 = 1778307200 in Unix
    // seconds, so the lease has not expired.
    lease.absoluteDeadline = Date::fromUnixSeconds(1'900'000'000.5);
    EXPECT_EQ(apply(lease), "");
    EXPECT_EQ(machine->calls, (Calls{"read", "create", "write 1", "read"}));
    EXPECT_EQ(engine->lease(), lease);
    EXPECT_EQ(engine->renewal(), kStart + 120);
    // A restore is owed from the moment sleep is disabled, not only once the lease ends.
    EXPECT_TRUE(engine->cleanupPending());
    EXPECT_EQ(engine->previousBattery(), false);
    EXPECT_TRUE(machine->marker);
    EXPECT_TRUE(machine->sleepDisabled);
    // Verification is logged before acceptance, so an accepted lease in the log implies a
    // confirmed setting.
    EXPECT_EQ(
        log->messages(),
        (Calls{"System sleep setting verified target=true reads=1",
               "Lease accepted session=AAAAAAAA-0000-4000-8000-000000000001 continuousDeadline=1300.000000 "
               "absoluteDeadline=1900000000.500000 renewUntil=1120.000000"}));
    for (const auto& line : log->lines()) {
        EXPECT_EQ(line.subsystem, "com.quillmarsh.zavrino.lid-helper");
        EXPECT_EQ(line.category, "Engine");
    }
}

// With sleep disabled and no marker, somebody else is responsible for the setting. The engine must
// leave no marker, or a later cleanup would undo that other party's choice.
TEST_F(LidPowerEngineTest, SleepAlreadyDisabledBySomebodyElseIsNotTakenOver) {
    machine->sleepDisabled = true;
    EXPECT_EQ(apply(a()), "externalOwner");
    EXPECT_EQ(machine->calls, (Calls{"read"}));
    EXPECT_FALSE(machine->marker);
    EXPECT_FALSE(engine->cleanupPending());
    EXPECT_FALSE(engine->lease());
}

TEST_F(LidPowerEngineTest, RefusalsAreTheEnginesErrorWithItsDomainAndCode) {
    EXPECT_EQ(apply(a()), "");
    try {
        // Called directly because the helper keeps only the description, and here the error's
        // type, domain and code matter too.
        engine->apply(b(), kUser, clock->continuousNow(), clock->now(), kMains);
        FAIL() << "accepted";
    } catch (const LidPowerError& error) {
        EXPECT_EQ(error.description(), "busy");
        EXPECT_EQ(error.domain(), "com.quillmarsh.zavrino.lid-power");
        EXPECT_EQ(error.code(), 1);
    }
}

// A failed apply starts the restore itself, yet replies with the first error and not with one from
// the restore. What stays owed depends on how far that restore got.
TEST_F(LidPowerEngineTest, AFailedApplyRestoresAtOnceAndRepliesWithTheOriginalError) {
    struct Case {
        const char* name;
        void (*fault)(RecordingLidPowerSystem&);
        const char* reply;
        // Empty where the list would be long or adds nothing; the loop then skips the comparison.
        Calls calls;
        bool stillOwed;
    };
    // In the first row the restoring write fails too, so the restore stays owed. When marker
    // creation fails, the marker test finds none, nothing was written and nothing is owed. When
    // that test fails as well, the engine cannot tell, and keeps the restore owed.
    const Case cases[] = {
        {"write fails",
         [](RecordingLidPowerSystem& m) { m.writeFails = true; },
         "commandFailed",
         {"read", "create", "write 1", "exists", "write 0"},
         true},
        {"write has no effect",
         [](RecordingLidPowerSystem& m) { m.writeIgnored = true; },
         "verificationFailed",
         {},
         false},
        {"verification cannot read",
         [](RecordingLidPowerSystem& m) {
             // Answers the read before the write; the 31 failures after it use up the whole
             // verification. The script is then empty, so the restore reads the real setting and
             // succeeds.
             m.scriptedReads.push_back(false);
             for (int i = 0; i < 31; ++i)
                 m.scriptedReads.push_back(std::nullopt);
         },
         "readingUnavailable",
         {},
         false},
        {"marker creation fails",
         [](RecordingLidPowerSystem& m) { m.createFails = true; },
         "marker creation failed",
         {"read", "create", "exists"},
         false},
        {"marker creation and test fail",
         [](RecordingLidPowerSystem& m) {
             m.createFails = true;
             m.markerTestFails = true;
         },
         "marker creation failed",
         {"read", "create", "exists"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.fault(*machine);
        EXPECT_EQ(apply(a()), c.reply);
        if (!c.calls.empty()) {
            EXPECT_EQ(machine->calls, c.calls);
        }
        EXPECT_FALSE(engine->lease());
        EXPECT_EQ(engine->cleanupPending(), c.stillOwed);
        // The lease was never accepted, so there is no ended lease to remember.
        EXPECT_FALSE(engine->stoppedID());
        EXPECT_EQ(engine->stopReason(), "");
    }
}

TEST_F(LidPowerEngineTest, VerificationThatNeverMatchesReadsThirtyOneTimesWithThirtyPauses) {
    machine->writeIgnored = true;
    EXPECT_EQ(apply(a()), "verificationFailed");
    // 1 read before the write, 31 verification reads, then the restore's own verification: 1 read.
    EXPECT_EQ(machine->count("read"), 1 + 31 + 1);
    // Pauses lie between reads, so 31 reads have 30 of them and none follows the last read.
    EXPECT_EQ(waits, 30);
    // The restore found sleep enabled at once and removed the marker.
    EXPECT_FALSE(engine->cleanupPending());
    EXPECT_FALSE(machine->marker);
}

// Only the final read decides the error. Thirty wrong answers and then a failure report an
// unavailable reading; thirty failures and then a wrong answer report a failed verification.
TEST_F(LidPowerEngineTest, VerificationFailsWithTheLastReadsError) {
    struct Case {
        const char* name;
        std::vector<std::optional<bool>> reads;
        const char* reply;
    };
    std::vector<std::optional<bool>> lastFails(30, false);
    lastFails.push_back(std::nullopt);
    std::vector<std::optional<bool>> failsThenWrong(30, std::nullopt);
    failsThenWrong.push_back(false);
    const Case cases[] = {
        {"last read fails", lastFails, "readingUnavailable"},
        {"earlier reads fail, the last one differs", failsThenWrong, "verificationFailed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        machine->scriptedReads.assign(c.reads.begin(), c.reads.end());
        machine->scriptedReads.push_front(false);  // the read before the write
        // Leaves sleep enabled on the machine, so the restore's single read, which comes after the
        // scripted answers, matches at once.
        machine->writeIgnored = true;
        EXPECT_EQ(apply(a()), c.reply);
        EXPECT_EQ(machine->count("read"), 1 + 31 + 1);
    }
}

TEST_F(LidPowerEngineTest, VerificationStopsAtTheFirstMatchingRead) {
    // A failed read counts as a miss just as a wrong answer does. With the script used up, the
    // fourth verification read sees the disabled setting: 1 + 4 reads and 3 pauses.
    machine->scriptedReads = {false, false, std::nullopt, false};  // before the write, then three misses
    EXPECT_EQ(apply(a()), "");
    EXPECT_EQ(machine->count("read"), 5);
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(log->messages().front(), "System sleep setting verified target=true reads=4");
}

// Cancellation is tried twice: first thrown from a pause, then set on the token before the apply
// begins.
TEST_F(LidPowerEngineTest, ACancelledVerificationEndsAtOnce) {
    machine->writeIgnored = true;
    // Stands in for a wait that is cancelled while it is pausing.
    onWait = [] { throw runtime::CancellationError(); };
    EXPECT_EQ(apply(a()), runtime::CancellationError().description());
    // One read and the cancelled pause; the restore then matched at its first read.
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(machine->calls,
              (Calls{"read", "create", "write 1", "read", "exists", "write 0", "read", "remove"}));

    // From here on the token itself is cancelled, while the machine obeys writes again.
    cancellation.cancel();
    onWait = nullptr;
    machine->writeIgnored = false;
    machine->calls.clear();
    engine->setCleanupPending(false);
    machine->marker = false;
    EXPECT_EQ(apply(a()), runtime::CancellationError().description());
    // No read follows either write, because the token is looked at before the first verification
    // read. The restoring write is still made, but it cannot be confirmed, so the marker is not
    // removed.
    EXPECT_EQ(machine->calls, (Calls{"read", "create", "write 1", "exists", "write 0"}));
}

// The delay doubles from 5 to 40 and then stops at 60 instead of reaching 80. The loop also asks a
// moment too early each time, to show that a deferred request does not lengthen the delay.
TEST_F(LidPowerEngineTest, FailedRestoresBackOffFiveTenTwentyFortySixtySixty) {
    oweRestore();
    machine->writeFails = true;
    std::vector<double> spacing;
    for (int attempt = 0; attempt < 6; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(cleanup(), "commandFailed");
        // A failing write needs no pauses, so the clock still shows the time of the attempt.
        const double failedAt = clock->continuousNow();
        spacing.push_back(engine->nextCleanup() - failedAt);
        const int writes = machine->count("write 0");
        // Just before its time the next attempt is deferred without touching the machine or the back-off.
        clock->advance(engine->nextCleanup() - failedAt - 0.01);
        EXPECT_EQ(cleanup(), "cleanupDeferred");
        EXPECT_EQ(machine->count("write 0"), writes);
        clock->advance(0.01);
    }
    EXPECT_EQ(spacing, (std::vector<double>{5, 10, 20, 40, 60, 60}));

    machine->writeFails = false;
    EXPECT_EQ(cleanup(), "");
    EXPECT_FALSE(engine->cleanupPending());
    // Success clears both the waiting time and the growth, so a later failure would start again at
    // 5 seconds.
    EXPECT_EQ(engine->nextCleanup(), 0);
    EXPECT_EQ(engine->cleanupDelay(), 5);
    EXPECT_FALSE(machine->marker);
}

TEST_F(LidPowerEngineTest, TheBackOffStartsWhenTheFailedAttemptEnds) {
    // A verification that never matches takes 30 pauses of 0.1 s before the attempt fails.
    oweRestore();
    // The write returns without error but changes nothing, so the attempt runs through its whole
    // verification.
    machine->writeIgnored = true;
    EXPECT_EQ(cleanup(), "cleanupFailed");
    // 1000 + 3 + 5 = 1008: the delay counts from the end of the 3 seconds of pauses. Compared with
    // a tolerance because the clock gets there by adding 0.1 thirty times.
    EXPECT_NEAR(engine->nextCleanup(), kStart + 3 + 5, 1e-9);
    // Records that the write returned without error, not that the setting was seen to change.
    EXPECT_TRUE(engine->restoreWriteSucceeded());
}

// A restore can get as far as the write and then fail on the marker. The next attempt first reads
// the setting and skips the write if sleep is still enabled.
TEST_F(LidPowerEngineTest, ARestoreThatWroteButCouldNotFinishDoesNotWriteAgain) {
    oweRestore();
    machine->removeFails = true;
    EXPECT_EQ(cleanup(), "marker removal failed");
    EXPECT_TRUE(engine->restoreWriteSucceeded());
    EXPECT_TRUE(engine->cleanupPending());

    machine->removeFails = false;
    machine->calls.clear();
    // Exactly the first back-off, so the second attempt is due and not deferred.
    clock->advance(5);
    EXPECT_EQ(cleanup(), "");
    // The first read decides that no write is needed; the second is the usual verification before
    // the marker goes.
    EXPECT_EQ(machine->calls, (Calls{"exists", "read", "read", "remove"}));
    EXPECT_FALSE(engine->restoreWriteSucceeded());
    EXPECT_FALSE(engine->cleanupPending());
}

TEST_F(LidPowerEngineTest, ARestoreWhoseSettingWasDisabledAgainWritesAgain) {
    oweRestore();
    machine->removeFails = true;
    EXPECT_EQ(cleanup(), "marker removal failed");
    machine->removeFails = false;
    // Sleep is disabled again between the two attempts, so the earlier successful write no longer
    // counts and has to be repeated.
    machine->sleepDisabled = true;
    machine->calls.clear();
    clock->advance(5);
    EXPECT_EQ(cleanup(), "");
    EXPECT_EQ(machine->calls, (Calls{"exists", "read", "write 0", "read", "remove"}));
}

TEST_F(LidPowerEngineTest, AnOwedRestoreWhoseMarkerIsGoneStillFinishes) {
    // Restored, confirmed, and no longer owed, instead of failing for ever on a marker that is not there.
    oweRestore();
    machine->marker = false;
    EXPECT_EQ(cleanup(), "");
    // The engine's own note of the owed restore is enough to write and verify; with no marker
    // found, there is no removal to attempt.
    EXPECT_EQ(machine->calls, (Calls{"exists", "write 0", "read"}));
    EXPECT_FALSE(engine->cleanupPending());
    EXPECT_FALSE(machine->sleepDisabled);
}

TEST_F(LidPowerEngineTest, CleanupWithNothingOwedOrAFailingMarkerTestChangesNothing) {
    EXPECT_EQ(cleanup(), "");
    // The marker is looked for even when the engine knows of nothing owed, because it may stem
    // from an earlier run.
    EXPECT_EQ(machine->calls, (Calls{"exists"}));

    oweRestore();
    machine->markerTestFails = true;
    machine->calls.clear();
    EXPECT_EQ(cleanup(), "marker test failed");
    EXPECT_EQ(machine->calls, (Calls{"exists"}));
    // No restore was tried, so no back-off starts and the next request may run at once.
    EXPECT_EQ(engine->nextCleanup(), 0);
    EXPECT_EQ(engine->cleanupDelay(), 5);
}

// The opposite of the missing marker: here the marker is the only sign, since this engine was
// never told of an owed restore.
TEST_F(LidPowerEngineTest, AMarkerFromAnEarlierRunIsRestoredEvenWhenNothingWasPending) {
    machine->marker = true;
    machine->sleepDisabled = true;
    EXPECT_EQ(cleanup(), "");
    EXPECT_FALSE(machine->marker);
    EXPECT_FALSE(machine->sleepDisabled);
}

// A renewal may change the protection rules but not the deadline, which therefore stays at 1300
// here. Being on battery does not end the lease under the new rule, because the engine has not
// seen mains power during it.
TEST_F(LidPowerEngineTest, ARenewalMovesTheRenewalTimeAndAdoptsChangedRules) {
    EXPECT_EQ(apply(aUntil1300(), env(true, 50)), "");
    clock->advance(100);
    LidLease changed = aUntil1300();
    changed.thermalProtection = true;
    changed.stopOnBattery = true;
    changed.lowBatteryThreshold = 10;
    machine->calls.clear();
    log->clear();
    EXPECT_EQ(apply(changed, env(true, 50)), "");
    // Sleep is already disabled, so a renewal neither writes nor reads the setting.
    EXPECT_TRUE(machine->calls.empty());
    EXPECT_EQ(engine->lease(), changed);
    EXPECT_EQ(engine->renewal(), kStart + 100 + 120);
    EXPECT_EQ(engine->previousBattery(), true);
    // An absent deadline is logged as -1.
    EXPECT_EQ(log->messages(), (Calls{"Lease accepted session=AAAAAAAA-0000-4000-8000-000000000001 "
                                      "continuousDeadline=1300.000000 absoluteDeadline=-1.000000 "
                                      "renewUntil=1220.000000"}));
}

// Every request from the other user must be refused as busy without a trace in the engine or on
// the machine. The refusal is also logged as an error that names both users.
TEST_F(LidPowerEngineTest, ALeaseIsItsUsersAloneToRenewStopOrReplace) {
    struct Case {
        const char* request;
        std::function<std::string()> ask;
        const char* logged;
    };
    const std::string held =
        " by user 502: the held lease of session AAAAAAAA-0000-4000-8000-000000000001 "
        "belongs to user 501";
    const Case cases[] = {
        {"renewal", [this] { return apply(a(), kMains, kOtherUser); }, "renewal"},
        {"renewal past its time",
         [this] {
             // The renewal time has come, yet the request is still refused as busy and the lease
             // stays held. Ownership is checked before expiry, so another user cannot end the
             // lease by asking late.
             clock->advance(120);
             return apply(a(), kMains, kOtherUser);
         },
         "renewal"},
        {"replacement", [this] { return apply(b(), kMains, kOtherUser); }, "replacement"},
        {"stop", [this] { return stop(kA, kOtherUser); }, "stop"},
        {"stop of no session", [this] { return stop(std::nullopt, kOtherUser); }, "stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        reset();
        EXPECT_EQ(apply(a()), "");
        machine->calls.clear();
        log->clear();
        EXPECT_EQ(c.ask(), "busy");
        EXPECT_TRUE(machine->calls.empty());
        EXPECT_EQ(engine->lease(), a());
        EXPECT_EQ(engine->leaseOwner(), kUser);
        EXPECT_EQ(engine->renewal(), kStart + 120);
        EXPECT_TRUE(machine->sleepDisabled);
        // The whole log is compared, so a refusal must not also log an accepted lease or a
        // cleanup.
        EXPECT_EQ(log->messages(), (Calls{std::string("Refused ") + c.logged + held}));
        EXPECT_EQ(log->lines().back().level, platform::LogLevel::error);
    }

    // Its own user renews and stops it as ever; then anybody may apply.
    reset();
    EXPECT_EQ(apply(a()), "");
    clock->advance(60);
    EXPECT_EQ(apply(a()), "");
    // Counted from the renewal at 1060, not added to the old time of 1120.
    EXPECT_EQ(engine->renewal(), kStart + 60 + 120);
    EXPECT_EQ(stop(kA), "");
    EXPECT_FALSE(machine->sleepDisabled);
    EXPECT_FALSE(engine->leaseOwner());
    EXPECT_EQ(apply(b(), kMains, kOtherUser), "");
    EXPECT_EQ(engine->leaseOwner(), kOtherUser);
}

TEST_F(LidPowerEngineTest, TheEndOfALeaseRemembersWhoseItWas) {
    EXPECT_EQ(apply(aUntil1300(), kMains, kOtherUser), "");
    EXPECT_FALSE(engine->stoppedOwner());
    // Past the renewal time of 1120, so the tick ends the lease.
    clock->advance(300);
    EXPECT_EQ(tick(), "");
    EXPECT_EQ(engine->stoppedID(), kA);
    EXPECT_EQ(engine->stoppedOwner(), kOtherUser);
}

// Release is for shutting down, when no later retry can be counted on, so it ignores the back-off
// that would defer an ordinary cleanup.
TEST_F(LidPowerEngineTest, ReleaseEndsTheLeaseAndRestoresDespiteTheBackOff) {
    EXPECT_EQ(apply(a()), "");
    machine->writeFails = true;
    // Reaches the renewal time, so the next tick ends the lease, and its failed restore starts the
    // back-off.
    clock->advance(120);
    EXPECT_EQ(tick(), "commandFailed");
    EXPECT_GT(engine->nextCleanup(), clock->continuousNow());
    machine->writeFails = false;
    machine->calls.clear();
    log->clear();

    engine->release("daemonStopping");
    EXPECT_EQ(machine->calls, (Calls{"exists", "write 0", "read", "remove"}));
    EXPECT_FALSE(machine->sleepDisabled);
    EXPECT_FALSE(machine->marker);
    EXPECT_FALSE(engine->cleanupPending());
    // The lease has already ended, so it is logged as stopped and not as active, while its restore
    // is still pending.
    EXPECT_EQ(log->messages().front(), "Cleanup requested reason=daemonStopping active=none stopped=" +
                                           kA.toString() + " pending=true");

    // A held lease ends with it; with nothing owed there is nothing to do.
    EXPECT_EQ(apply(b()), "");
    engine->release("daemonStopping");
    EXPECT_FALSE(engine->lease());
    EXPECT_EQ(engine->stoppedID(), kB);
    EXPECT_FALSE(machine->sleepDisabled);
    machine->calls.clear();
    engine->release("daemonStopping");
    // Only the marker test remains, so releasing twice does no harm.
    EXPECT_EQ(machine->calls, (Calls{"exists"}));
}

TEST_F(LidPowerEngineTest, AnApplyAfterTheRenewalTimeEndsTheLeaseEvenWhenTheRestoreFails) {
    EXPECT_EQ(apply(a()), "");
    clock->advance(120);
    machine->writeFails = true;
    // The reply is the restore's error and not leaseExpired; the expiry is still recorded as the
    // reason the lease ended.
    EXPECT_EQ(apply(a()), "commandFailed");
    EXPECT_FALSE(engine->lease());
    EXPECT_EQ(engine->stoppedID(), kA);
    EXPECT_EQ(engine->stopReason(), "leaseExpired");
    EXPECT_TRUE(engine->cleanupPending());
}

TEST_F(LidPowerEngineTest, ATickWithAFailedRestoreFailsWithTheRestoresError) {
    EXPECT_EQ(apply(aThermal()), "");
    machine->writeFails = true;
    EXPECT_EQ(tick(env(false, 80, 2)), "commandFailed");
    EXPECT_EQ(engine->stopReason(), "thermalPressure");
    EXPECT_TRUE(engine->cleanupPending());
}

// All readings are unknown or out of range, which must not matter without a lease. The tick does
// not even test for a marker, unlike an explicit cleanup, and does not remember the power source.
TEST_F(LidPowerEngineTest, IdleTickWithNothingOwedTouchesNothing) {
    EXPECT_EQ(tick(env(std::nullopt, std::nullopt, 99)), "");
    EXPECT_TRUE(machine->calls.empty());
    EXPECT_FALSE(engine->previousBattery());
}

TEST_F(LidPowerEngineTest, LogsEveryRestoreRequestAndExplicitStop) {
    EXPECT_EQ(apply(a()), "");
    clock->advance(120);
    EXPECT_EQ(tick(), "");
    log->clear();
    // No lease is held, so stopping an unrelated session succeeds. The record of the expired lease
    // survives and appears in the cleanup line.
    EXPECT_EQ(stop(kB), "");
    EXPECT_EQ(log->messages(),
              (Calls{"Explicit stop requested session=BBBBBBBB-0000-4000-8000-000000000002 active=none",
                     "Cleanup requested reason=explicitStop active=none "
                     "stopped=AAAAAAAA-0000-4000-8000-000000000001 pending=false"}));

    EXPECT_EQ(apply(b()), "");
    log->clear();
    EXPECT_EQ(stop(kB), "");
    // Accepting the second lease cleared the record of the first, and an explicit stop leaves none
    // of its own, hence stopped=none. The lease is active in the first line and gone in the
    // second, because it ends before the restore begins.
    EXPECT_EQ(log->messages(),
              (Calls{"Explicit stop requested session=BBBBBBBB-0000-4000-8000-000000000002 "
                     "active=BBBBBBBB-0000-4000-8000-000000000002",
                     "Cleanup requested reason=explicitStop active=none stopped=none pending=true",
                     "System sleep setting verified target=false reads=1"}));
}

TEST_F(LidPowerEngineTest, ARestoreDeferredByTheBackOffIsNeitherTriedNorLogged) {
    oweRestore();
    machine->writeFails = true;
    EXPECT_EQ(cleanup(), "commandFailed");
    const double next = engine->nextCleanup();
    machine->calls.clear();
    log->clear();

    // The tick passes it over; every request for it is refused, also a stop, which has no lease to end.
    clock->advance(next - clock->continuousNow() - 0.1);
    // A tick skips the waiting restore silently and reports success, while a direct request is
    // told that it was deferred.
    EXPECT_EQ(tick(), "");
    EXPECT_EQ(stop(std::nullopt), "cleanupDeferred");
    EXPECT_EQ(stop(kA), "cleanupDeferred");
    EXPECT_EQ(apply(a()), "cleanupDeferred");
    EXPECT_EQ(cleanup(), "cleanupDeferred");
    EXPECT_EQ(machine->calls, Calls{});
    EXPECT_EQ(log->messages(), Calls{});
    EXPECT_EQ(engine->nextCleanup(), next);
    // The delay that the next failure will use: 5 was spent on this one and has doubled.
    EXPECT_EQ(engine->cleanupDelay(), 10);

    // Once it has run out, the tick tries again, and says so.
    clock->advance(0.1);
    EXPECT_EQ(tick(), "commandFailed");
    // The call list was cleared after the first failure, so this counts the retry alone.
    EXPECT_EQ(machine->count("write 0"), 1);
    EXPECT_EQ(log->messages(), (Calls{"Cleanup requested reason=idleResidualRetry active=none stopped=none "
                                      "pending=true"}));
}

// Uses real time, since the default wait knows nothing of the manual clock.
TEST(LidPowerEngineDefaultWaitTest, PausesATenthOfASecondUnlessCancelled) {
    CancellationSource cancellation;
    const LidPowerEngine::Wait wait = LidPowerEngine::defaultVerificationWait(cancellation.token());
    const double before = continuousTimeSeconds();
    wait();
    // Only a lower limit, because a loaded system may wake the thread later.
    EXPECT_GE(continuousTimeSeconds() - before, 0.1);
    cancellation.cancel();
    // The wait was made before the cancellation, so it has to see a change that comes later.
    EXPECT_THROW(wait(), runtime::CancellationError);
}

// One row of a scenario: let time pass, do one thing and compare the reply. The defaults let a
// step name only what matters, so {D::apply} means user 501 applies the plain lease on mains, with
// no delay and no error.
struct Step {
    enum class Do {
        apply,
        tick,
        stop,
        stopWithoutSession,
        reenableSleep,
        failNextRead,
        breakWrites,
        fixWrites
    };
    Do action;
    double after = 0;  // seconds that pass before the step
    // A function and not a lease, called when the step runs. A stop uses only its session, and a
    // tick ignores it.
    LidLease (*lease)() = a;
    PowerEnvironment environment = kMains;
    // Empty means success, as with the helpers.
    const char* reply = "";
};
using D = Step::Do;

// Runs each scenario on a fresh engine, checks the reply of every step, and compares the final
// state with the row.
TEST_F(LidPowerEngineTest, RefusalsAndStopRules) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* held;  // "A", "B" or none
        const char* stopped;
        const char* reason;
        // Counts attempts to disable sleep. Renewals make none, so a lease renewed three times
        // still has 1.
        int disables;
        // Counts attempts to restore, failed ones included: a stop whose write fails and a later
        // retry that works make 2.
        int restores;
    };
    // Exactly at the threshold of 20, so it shows that the limit itself already counts as low.
    const PowerEnvironment onBattery20 = env(true, 20);
    // Times add up within a row. A lease renewed at 1100 and 1200 runs until 1320, so a tick at
    // 1300 meets the deadline and reports expired. Without renewals the same tick finds 1120 long
    // past and reports leaseExpired, since renewal is checked first. A renewal refused at 1060
    // leaves 1120 in force, so a tick at 1120.5 ends the lease. After a failed restore at 1000, an
    // apply at 1004.9 is deferred; at 1005 it restores first and then disables sleep again.
    const Case cases[] = {
        {"renewal within 120 s writes nothing", {{D::apply}, {D::apply, 119.9}}, "A", "", "", 1, 0},
        {"renewal at the renewal time",
         {{D::apply}, {D::apply, 120, a, kMains, "leaseExpired"}},
         "",
         "A",
         "leaseExpired",
         1,
         1},
        {"the same session after it expired is new",
         {{D::apply}, {D::apply, 120, a, kMains, "leaseExpired"}, {D::apply}},
         "A",
         "",
         "",
         2,
         1},
        {"another session", {{D::apply}, {D::apply, 1, b, kMains, "busy"}}, "A", "", "", 1, 0},
        {"deadline changed",
         {{D::apply, 0, aUntil1300}, {D::apply, 1, aUntil1400, kMains, "deadlineChanged"}},
         "A",
         "",
         "",
         1,
         0},
        {"deadline added",
         {{D::apply}, {D::apply, 1, aUntilLaterWall, kMains, "deadlineChanged"}},
         "A",
         "",
         "",
         1,
         0},
        {"invalid lease", {{D::apply, 0, invalid, kMains, "invalidRequest"}}, "", "", "", 0, 0},
        {"continuous deadline reached", {{D::apply, 0, aUntilNow, kMains, "expired"}}, "", "", "", 0, 0},
        {"wall-clock deadline reached", {{D::apply, 0, aUntilWallNow, kMains, "expired"}}, "", "", "", 0, 0},
        {"thermal 1", {{D::apply, 0, aThermal, env(false, 80, 1)}}, "A", "", "", 1, 0},
        {"thermal 2", {{D::apply, 0, aThermal, env(false, 80, 2), "thermalPressure"}}, "", "", "", 0, 0},
        {"thermal 3", {{D::apply, 0, aThermal, env(false, 80, 3), "thermalPressure"}}, "", "", "", 0, 0},
        {"thermal 4 is unknown",
         {{D::apply, 0, aThermal, env(false, 80, 4), "readingUnavailable"}},
         "",
         "",
         "",
         0,
         0},
        {"negative thermal state is unknown",
         {{D::apply, 0, aThermal, env(false, 80, -1), "readingUnavailable"}},
         "",
         "",
         "",
         0,
         0},
        {"thermal 3 without protection", {{D::apply, 0, a, env(false, 80, 3)}}, "A", "", "", 1, 0},
        {"battery at the threshold",
         {{D::apply, 0, aThreshold20, onBattery20, "lowBattery"}},
         "",
         "",
         "",
         0,
         0},
        {"battery above the threshold", {{D::apply, 0, aThreshold20, env(true, 21)}}, "A", "", "", 1, 0},
        {"mains below the threshold", {{D::apply, 0, aThreshold20, env(false, 5)}}, "A", "", "", 1, 0},
        {"battery level unknown",
         {{D::apply, 0, aThreshold20, env(true, std::nullopt), "readingUnavailable"}},
         "",
         "",
         "",
         0,
         0},
        {"power source unknown",
         {{D::apply, 0, aStopOnBattery, env(std::nullopt, 80), "readingUnavailable"}},
         "",
         "",
         "",
         0,
         0},
        {"unknown values no rule needs",
         {{D::apply, 0, a, env(std::nullopt, std::nullopt, 9)}},
         "A",
         "",
         "",
         1,
         0},
        {"battery only after having seen mains",
         {{D::apply, 0, aStopOnBattery, onBattery20},
          {D::tick, 5, a, onBattery20},
          {D::apply, 5, aStopOnBattery, onBattery20},
          {D::tick, 5, a, kMains},
          {D::tick, 5, a, onBattery20}},
         "",
         "A",
         "battery",
         1,
         1},
        {"an unknown power source never counts as mains",
         {{D::apply, 0, a, env(std::nullopt, 80)},
          {D::apply, 5, aStopOnBattery, onBattery20},
          {D::tick, 5, a, onBattery20}},
         "A",
         "",
         "",
         1,
         0},
        {"renewal on battery after mains",
         {{D::apply, 0, aStopOnBattery}, {D::apply, 5, aStopOnBattery, onBattery20, "battery"}},
         "A",
         "",
         "",
         1,
         0},
        {"a refused renewal keeps the old renewal time",
         {{D::apply, 0, aThermal},
          {D::apply, 60, aThermal, env(false, 80, 2), "thermalPressure"},
          {D::tick, 60.5, aThermal, kMains}},
         "",
         "A",
         "leaseExpired",
         1,
         1},
        {"tick past the renewal time", {{D::apply}, {D::tick, 120}}, "", "A", "leaseExpired", 1, 1},
        {"tick within the renewal time", {{D::apply}, {D::tick, 119}}, "A", "", "", 1, 0},
        {"tick at the continuous deadline",
         {{D::apply, 0, aUntil1300},
          {D::apply, 100, aUntil1300},
          {D::apply, 100, aUntil1300},
          {D::tick, 100}},
         "",
         "A",
         "expired",
         1,
         1},
        {"renewal is checked before the deadline",
         {{D::apply, 0, aUntil1300}, {D::tick, 300}},
         "",
         "A",
         "leaseExpired",
         1,
         1},
        {"tick at the wall-clock deadline",
         {{D::apply, 0, aUntilLaterWall}, {D::apply, 100, aUntilLaterWall}, {D::tick, 3500}},
         "",
         "A",
         "leaseExpired",
         1,
         1},
        {"tick under thermal pressure",
         {{D::apply, 0, aThermal}, {D::tick, 5, a, env(false, 80, 3)}},
         "",
         "A",
         "thermalPressure",
         1,
         1},
        {"tick at low battery",
         {{D::apply, 0, aThreshold20}, {D::tick, 5, a, onBattery20}},
         "",
         "A",
         "lowBattery",
         1,
         1},
        {"tick with an unknown power source",
         {{D::apply, 0, aThreshold20}, {D::tick, 5, a, env(std::nullopt, 80)}},
         "",
         "A",
         "readingUnavailable",
         1,
         1},
        {"sleep re-enabled by somebody else",
         {{D::apply}, {D::reenableSleep}, {D::tick, 5}},
         "",
         "A",
         "settingChanged",
         1,
         1},
        {"setting unreadable",
         {{D::apply}, {D::failNextRead}, {D::tick, 5}},
         "",
         "A",
         "sleepSettingUnavailable",
         1,
         1},
        {"stop of the held session", {{D::apply}, {D::stop}}, "", "", "", 1, 1},
        {"stop without a session while a lease is held",
         {{D::apply}, {D::stopWithoutSession, 0, a, kMains, "busy"}},
         "A",
         "",
         "",
         1,
         0},
        {"stop of another session", {{D::apply}, {D::stop, 0, b, kMains, "busy"}}, "A", "", "", 1, 0},
        {"stop keeps the recorded end",
         {{D::apply}, {D::tick, 120}, {D::stop}},
         "",
         "A",
         "leaseExpired",
         1,
         1},
        {"stop with nothing owed", {{D::stopWithoutSession}}, "", "", "", 0, 0},
        {"apply while the restore's back-off runs",
         {{D::apply},
          {D::breakWrites},
          {D::stop, 0, a, kMains, "commandFailed"},
          {D::apply, 4.9, a, kMains, "cleanupDeferred"},
          {D::fixWrites},
          {D::apply, 0.1}},
         "A",
         "",
         "",
         2,
         2},
        {"tick retries an owed restore",
         {{D::apply},
          {D::breakWrites},
          {D::stop, 0, a, kMains, "commandFailed"},
          {D::tick, 1},
          {D::fixWrites},
          {D::tick, 4}},
         "",
         "",
         "",
         1,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        int index = 0;
        for (const Step& step : c.steps) {
            // Adds the step's position, as the same action can occur several times in a row's
            // steps.
            SCOPED_TRACE(index++);
            // Time passes before the action, so the clock already shows the new time when the
            // engine is called.
            clock->advance(step.after);
            // Stays empty for the steps that only alter the machine, which matches their default
            // reply.
            std::string reply;
            switch (step.action) {
                case D::apply:
                    reply = apply(step.lease(), step.environment);
                    break;
                case D::tick:
                    reply = tick(step.environment);
                    break;
                case D::stop:
                    reply = stop(step.lease().sessionID);
                    break;
                case D::stopWithoutSession:
                    reply = stop(std::nullopt);
                    break;
                case D::reenableSleep:
                    // Bypasses the engine, as another program would, so only the next tick can
                    // notice it.
                    machine->sleepDisabled = false;
                    break;
                case D::failNextRead:
                    // Queues a single failure: the tick's own read uses it up, and the
                    // verification of the restore reads normally again.
                    machine->scriptedReads.push_back(std::nullopt);
                    break;
                case D::breakWrites:
                    machine->writeFails = true;
                    break;
                case D::fixWrites:
                    machine->writeFails = false;
                    break;
            }
            EXPECT_EQ(reply, step.reply);
        }
        auto name = [](const std::optional<Uuid>& id) -> std::string {
            // A session that is neither of the two is shown in full, so an unexpected one fails
            // the comparison legibly.
            return !id ? "" : *id == kA ? "A" : *id == kB ? "B" : id->toString();
        };
        EXPECT_EQ(name(engine->lease() ? std::optional<Uuid>(engine->lease()->sessionID) : std::nullopt),
                  c.held);
        EXPECT_EQ(name(engine->stoppedID()), c.stopped);
        EXPECT_EQ(engine->stopReason(), c.reason);
        EXPECT_EQ(machine->count("write 1"), c.disables);
        EXPECT_EQ(machine->count("write 0"), c.restores);
        // Held means the marker is there and sleep is disabled; otherwise both are restored.
        const bool held = engine->lease().has_value();
        EXPECT_EQ(machine->marker, held);
        EXPECT_EQ(machine->sleepDisabled, held);
        // Every row ends either with a lease and its restore owed, or with no lease and nothing
        // owed, including the rows that pass through a failed restore on the way.
        EXPECT_EQ(engine->cleanupPending(), held);
    }
}

}  // namespace
}  // namespace zavrino
