/*
 * Drives HelperPower through its operations (apply, stop, status, maintain, recover, release) and
 * checks replies, log lines and the order of calls that reach the machine. Most tests use a
 * recording machine and clocks that the test sets by hand, so expiry and back-off run without real
 * waiting. WriteGate holds a write in the middle and SteppedWait holds the maintenance loop
 * between ticks, which gives the threaded tests a fixed order. The start-up recovery runs with the
 * first operation, so its calls stand at the head of many expected lists. The last tests use the
 * real wiring on a simulated machine with a pmset and a marker file.
 */
#include "helper/HelperPower.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LidPowerEngineFakes.hpp"
#include "ProcessTable.hpp"
#include "SimulatedMachine.hpp"
#include "common/LidLease.hpp"
#include "foundation/Json.hpp"
#include "helper/MaintenanceLoop.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordingLidPowerSystem;
using Calls = std::vector<std::string>;

/// The application's user, and another user of the same machine.
constexpr std::uint32_t kUser = 501;
constexpr std::uint32_t kOtherUser = 502;

const Uuid kA = *Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
const Uuid kB = *Uuid::parse("BBBBBBBB-0000-4000-8000-000000000002");

// Without a deadline the lease ends when it is not renewed; with one it also ends at that reading
// of the same clock as now.
std::string leaseFor(const Uuid& session, std::optional<double> continuousDeadline = std::nullopt) {
    LidLease lease;
    lease.sessionID = session;
    lease.continuousDeadline = continuousDeadline;
    return lease.encode();
}

/// Makes the pmset write of one test stand still until the test lets it go on.
struct WriteGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    bool entered = false;

    void pass() {
        // The lock is held from the test of closed to the wait, so an open in between cannot be
        // missed.
        std::unique_lock lock(mutex);
        if (!closed)
            return;
        // Set before waiting, so awaitEntered tells the test that the writer has reached the gate
        // and not just that its thread was started.
        entered = true;
        changed.notify_all();
        // The wait gives up the mutex while it blocks, without which open could not get in.
        changed.wait(lock, [this] { return !closed; });
    }
    bool awaitEntered() {
        std::unique_lock lock(mutex);
        // The ten seconds are there for a failing test: the result is then false, and the test
        // ends instead of hanging.
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return entered; });
    }
    void open() {
        const std::lock_guard lock(mutex);
        closed = false;
        changed.notify_all();
    }
};

/// The recording machine, with writes that may be held at the gate.
class GatedSystem final : public LidPowerSystem {
  public:
    GatedSystem(RecordingLidPowerSystem& machine, WriteGate& gate) : machine_(machine), gate_(gate) {}
    bool readSleepDisabled() override { return machine_.readSleepDisabled(); }
    void setSleepDisabled(bool target) override {
        // The gate comes before the forward, so a write that is held back has not yet been
        // recorded or changed the setting.
        gate_.pass();
        machine_.setSleepDisabled(target);
    }
    bool ownershipMarkerExists() override { return machine_.ownershipMarkerExists(); }
    void createOwnershipMarker() override { machine_.createOwnershipMarker(); }
    void removeOwnershipMarker() override { machine_.removeOwnershipMarker(); }
    std::size_t endLeftoverWrites() override { return machine_.endLeftoverWrites(); }

  private:
    RecordingLidPowerSystem& machine_;
    WriteGate& gate_;
};

/// The maintenance loop's wait, one step at a time: each wait blocks until the test grants a step or
/// the loop is cancelled.
class SteppedWait {
  public:
    // In semaphore mode a read takes one from the counter instead of emptying it, so two steps
    // granted in a row let two waits go on, not one.
    SteppedWait() : steps_(::eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC)) {}
    ~SteppedWait() { ::close(steps_); }

    // Notes the period and wakes awaitWaits before it blocks, so the test knows that the loop has
    // finished its tick and is standing still. The seconds are recorded and not waited for.
    void operator()(double seconds, const CancellationToken& cancellation) {
        {
            const std::lock_guard lock(mutex_);
            periods_.push_back(seconds);
            changed_.notify_all();
        }
        pollfd fds[] = {{cancellation.descriptor(), POLLIN, 0}, {steps_, POLLIN, 0}};
        // There is no time-out, so a negative result means an interrupted or failed poll, and the
        // wait is taken up again.
        while (::poll(fds, 2, -1) < 0) {
        }
        // Looked at before the step, so when both are ready the cancel wins and no further tick
        // runs.
        if (fds[0].revents != 0)
            throw runtime::CancellationError();
        std::uint64_t one = 0;
        ASSERT_EQ(::read(steps_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }

    /// Lets the waiting loop go on.
    void step() {
        // Adds one to the counter even if the loop is not waiting yet; the step is then kept for
        // its next wait.
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(steps_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    /// Blocks until the loop has begun its `count`-th wait.
    bool awaitWaits(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The count runs from the start of the loop and does not go down, so a wait begun before
        // this call counts too.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return periods_.size() >= count; });
    }
    std::vector<double> periods() {
        // Returns a copy made under the lock, as the loop's thread may still be adding periods.
        const std::lock_guard lock(mutex_);
        return periods_;
    }

  private:
    int steps_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> periods_;
};

struct StatusReply {
    std::string active;
    std::string stopped;
    bool cleanupPending = false;
    std::string reason;
    // Lets a test compare a whole reply at once, so an unexpected field is noticed too.
    bool operator==(const StatusReply&) const = default;
};

// Builds a HelperPower over the recording machine. Two clocks are kept apart: cleanupClock drives
// the back-off of failed restores, now drives lease renewal and deadlines. The apply, stop and
// status helpers turn the reply callbacks into return values and rely on perform having replied by
// the time it returns.
class HelperPowerTest : public ::testing::Test {
  protected:
    HelperPowerTest() {
        auto engine = std::make_unique<LidPowerEngine>(
            std::make_unique<GatedSystem>(machine, gate), [this] { return cleanupClock.load(); }, [] {},
            CancellationToken{}, log);
        // Each of the three readings counts itself, so a test can show that an operation looked at
        // the clocks and the battery, or that it did not.
        HelperPower::Readings readings{
            [this] {
                ++reads;
                return now.load();
            },
            [this] {
                ++reads;
                return Date::fromReferenceSeconds(800'000'000);
            },
            [this] {
                ++reads;
                return PowerEnvironment{false, 80, 0};
            },
        };
        power = std::make_unique<HelperPower>(std::move(engine), std::move(readings), log);
    }

    std::string apply(const std::string& lease, std::uint32_t user = kUser) {
        // An empty reply means success, so a text that no operation sends stands for a callback
        // that was not called.
        std::string reply = "(none)";
        power->perform(PowerOperation::apply(user, lease, [&](const std::string& text) { reply = text; }));
        return reply;
    }
    std::string stop(const std::string& session, std::uint32_t user = kUser) {
        std::string reply = "(none)";
        power->perform(PowerOperation::stop(user, session, [&](const std::string& text) { reply = text; }));
        return reply;
    }
    StatusReply status(std::uint32_t user = kUser) {
        // The first field starts as "(none)" because an empty one is a real answer: no lease is
        // held.
        StatusReply reply{"(none)", "", false, ""};
        power->perform(PowerOperation::status(user, [&](const std::string& active, const std::string& stopped,
                                                        bool pending, const std::string& reason) {
            reply = {active, stopped, pending, reason};
        }));
        return reply;
    }
    bool logged(const std::string& message) const {
        const std::vector<std::string> messages = log->messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // These members are declared before power and so are destroyed after it. The engine and the
    // readings refer to them until then.
    RecordingLidPowerSystem machine;
    WriteGate gate;
    // The clocks and the counter are atomic because the maintenance loop reads them on its own
    // thread while the test sets them.
    std::atomic<double> cleanupClock{0};
    std::atomic<double> now{1000};
    std::atomic<int> reads{0};
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    std::unique_ptr<HelperPower> power;
};

TEST_F(HelperPowerTest, RecoveryEndsWritesAnEarlierRunLeftGoingBeforeItLooksAtTheMarker) {
    machine.marker = true;
    machine.sleepDisabled = true;
    // Makes the machine report one write left by an earlier run, the number that the log line
    // below must name.
    machine.leftoverWrites = 1;

    status();
    status();
    // Before the marker test and the restore, and once per process.
    EXPECT_EQ(machine.leftoverSweeps, std::vector<std::size_t>{0});
    EXPECT_TRUE(logged("Ended 1 setting write(s) left running by an earlier run"));
    EXPECT_FALSE(machine.sleepDisabled);
}

TEST_F(HelperPowerTest, RecoveryRunsOnceAtTheFirstOperationOfAnyKind) {
    machine.marker = true;
    machine.sleepDisabled = true;

    EXPECT_EQ(status(), (StatusReply{"", "", false, ""}));
    // The first look at the marker is the recovery's own question whether anything is owed. The
    // other four calls are the restore: look again, write, read back to confirm, and remove the
    // marker last.
    EXPECT_EQ(machine.calls, (Calls{"exists", "exists", "write 0", "read", "remove"}));
    EXPECT_FALSE(machine.marker);
    EXPECT_FALSE(machine.sleepDisabled);

    // The background task's own recovery, arriving later, does nothing.
    machine.calls.clear();
    // Put back on purpose: a second recovery would find it and show up in the calls.
    machine.marker = true;
    power->perform(PowerOperation::recover());
    (void)status();
    EXPECT_THAT(machine.calls, IsEmpty());
}

TEST_F(HelperPowerTest, RecoveryWithoutAMarkerOwesNothing) {
    power->perform(PowerOperation::recover());
    // One look and no write: without a marker the sleep setting is not this program's to change.
    EXPECT_EQ(machine.calls, (Calls{"exists"}));
    EXPECT_FALSE(power->engine().cleanupPending());
}

TEST_F(HelperPowerTest, FailedMarkerTestIsLoggedAndTheOperationGoesOn) {
    machine.markerTestFails = true;
    EXPECT_EQ(status(), (StatusReply{"", "", false, ""}));
    EXPECT_TRUE(logged("Startup cleanup failed: marker test failed"));
    EXPECT_FALSE(power->engine().cleanupPending());
    power->perform(PowerOperation::maintain());
    // The failed test is not repeated by maintenance: recovery had its one turn, and as nothing is
    // pending there is nothing to retry.
    EXPECT_EQ(machine.count("exists"), 1);
}

TEST_F(HelperPowerTest, IdleMaintenanceReadsNothing) {
    power->perform(PowerOperation::maintain());
    power->perform(PowerOperation::maintain());
    // The single look at the marker comes from the start-up recovery; neither tick needs a clock
    // or the battery while no lease is held and no cleanup is owed.
    EXPECT_EQ(reads.load(), 0);
    EXPECT_EQ(machine.calls, (Calls{"exists"}));
}

TEST_F(HelperPowerTest, AppliedLeaseIsReportedAndStopped) {
    EXPECT_EQ(apply(leaseFor(kA)), "");
    // One each of the two clocks and the power environment, which an apply needs to judge the
    // lease.
    EXPECT_EQ(reads.load(), 3);
    EXPECT_TRUE(machine.sleepDisabled);
    EXPECT_TRUE(machine.marker);
    // Cleanup is owed while the lease is held, but that is not what the status reports.
    EXPECT_TRUE(power->engine().cleanupPending());
    EXPECT_EQ(status(), (StatusReply{kA.toString(), "", false, ""}));

    // The same user but another session: a held lease is not replaced, only renewed by its own
    // session.
    EXPECT_EQ(apply(leaseFor(kB)), "busy");
    EXPECT_TRUE(logged("Apply failed: Error Domain=com.quillmarsh.zavrino.lid-power Code=1 \"busy\""));
    // An empty session stands for no lease in particular, so it may ask for cleanup but may not
    // end a lease that is held.
    EXPECT_EQ(stop(""), "busy");
    EXPECT_TRUE(logged("Cleanup failed: Error Domain=com.quillmarsh.zavrino.lid-power Code=1 \"busy\""));

    // Session texts compare by value, whatever their case.
    std::string lower = kA.toString();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // The same session in small letters must end the lease, as the texts are read as values before
    // they are compared.
    EXPECT_EQ(stop(lower), "");
    EXPECT_FALSE(machine.sleepDisabled);
    EXPECT_FALSE(machine.marker);
    EXPECT_EQ(status(), (StatusReply{"", "", false, ""}));
    // With nothing held and nothing owed, a stop without a session succeeds and has nothing to do.
    EXPECT_EQ(stop(""), "");
}

TEST_F(HelperPowerTest, AnotherUserCanNeitherChangeTheLeaseNorLearnItsSession) {
    EXPECT_EQ(apply(leaseFor(kA)), "");
    // Taken before the other user's attempts, so that a refused request which still touched the
    // machine or the lease would show.
    const Calls callsBefore = machine.calls;
    const double renewalBefore = power->engine().renewal();
    // Ten seconds later a renewal would move from 1120 to 1130, so an unchanged value proves that
    // the refused applies renewed nothing.
    now = 1010;

    // Knowing the right session is not enough: the lease belongs to the user as well.
    EXPECT_EQ(apply(leaseFor(kA), kOtherUser), "busy");
    EXPECT_EQ(apply(leaseFor(kB), kOtherUser), "busy");
    EXPECT_EQ(stop(kA.toString(), kOtherUser), "busy");
    EXPECT_EQ(stop("", kOtherUser), "busy");
    EXPECT_TRUE(logged("Apply failed: Error Domain=com.quillmarsh.zavrino.lid-power Code=1 \"busy\""));
    EXPECT_TRUE(logged("Cleanup failed: Error Domain=com.quillmarsh.zavrino.lid-power Code=1 \"busy\""));
    EXPECT_EQ(machine.calls, callsBefore);
    EXPECT_EQ(power->engine().renewal(), renewalBefore);
    EXPECT_EQ(power->engine().leaseOwner(), kUser);

    // The other user learns that a lease is held, not whose session it is.
    EXPECT_EQ(status(kOtherUser), (StatusReply{HelperPower::kOtherUsersSession, "", false, ""}));
    EXPECT_EQ(status(), (StatusReply{kA.toString(), "", false, ""}));
    EXPECT_EQ(apply(leaseFor(kA)), "");
    // The owner's own apply does renew: 120 s from the present reading of 1010, that is 1130.
    EXPECT_EQ(power->engine().renewal(), 1010 + 120);

    // Once the lease has ended by itself, only its user learns which and why.
    now = 1010 + 120;
    // The clock stands exactly on the renewal time, which already counts as expired. The tick ends
    // the lease; without it nothing here would have.
    power->perform(PowerOperation::maintain());
    EXPECT_EQ(status(kOtherUser), (StatusReply{"", "", false, ""}));
    EXPECT_EQ(status(), (StatusReply{"", kA.toString(), false, "leaseExpired"}));
    // With nothing held, any user may take the next lease.
    EXPECT_EQ(apply(leaseFor(kB), kOtherUser), "");
    EXPECT_EQ(status(kOtherUser), (StatusReply{kB.toString(), "", false, ""}));
    EXPECT_EQ(status(), (StatusReply{HelperPower::kOtherUsersSession, "", false, ""}));
}

TEST_F(HelperPowerTest, ReleaseEndsTheLeaseAndRestoresAtOnce) {
    EXPECT_EQ(apply(leaseFor(kA)), "");
    // Drops the calls of the recovery and the apply, so the list below is the release alone.
    machine.calls.clear();
    power->perform(PowerOperation::release());
    EXPECT_EQ(machine.calls, (Calls{"exists", "write 0", "read", "remove"}));
    EXPECT_FALSE(machine.sleepDisabled);
    EXPECT_FALSE(machine.marker);
    EXPECT_FALSE(power->engine().lease());
    // The log already says active=none: the lease is given up before the restore begins, and the
    // session moves to stopped. The cleanup is still pending at this point.
    EXPECT_TRUE(logged("Cleanup requested reason=daemonStopping active=none stopped=" + kA.toString() +
                       " pending=true"));
}

TEST_F(HelperPowerTest, UndecodableLeaseRepliesTheDecodersDescription) {
    const std::string bodies[] = {
        "",
        R"({"sessionID":"not a session","thermalProtection":true,"stopOnBattery":false})",
        R"({"sessionID":"AAAAAAAA-0000-4000-8000-000000000001","thermalProtection":true})",
    };
    // An empty text, a session that is no UUID and a missing stopOnBattery each fail in another
    // place of the decoder. The expected text is taken from the decoder itself, so the test does
    // not depend on its wording.
    for (const std::string& body : bodies) {
        std::string expected;
        try {
            (void)LidLease::decode(body);
        } catch (const json::DecodingError& error) {
            expected = error.description();
        }
        ASSERT_FALSE(expected.empty()) << body;
        EXPECT_EQ(apply(body), expected) << body;
        EXPECT_TRUE(logged("Apply failed: " + expected)) << body;
    }
    // Decoding comes before the readings and before any write, so a bad lease costs nothing beyond
    // the start-up recovery's look at the marker.
    EXPECT_EQ(reads.load(), 0);
    EXPECT_EQ(machine.calls, (Calls{"exists"}));
}

TEST_F(HelperPowerTest, FailedWriteRepliesItsDescription) {
    machine.writeFails = true;
    EXPECT_EQ(apply(leaseFor(kA)), "commandFailed");
    EXPECT_TRUE(logged("Apply failed: commandFailed"));
}

TEST_F(HelperPowerTest, LeaseEndedWithAFailedRestoreIsReportedAsPending) {
    EXPECT_EQ(apply(leaseFor(kA, 1010)), "");
    machine.writeFails = true;
    // Exactly the lease's own deadline. The renewal time of 1120 is still ahead, so the end must
    // be put down to the deadline: "expired", not the "leaseExpired" of a lease that was not
    // renewed.
    now = 1010;
    power->perform(PowerOperation::maintain());
    EXPECT_TRUE(logged("Power cleanup/check failed: commandFailed"));
    // Unlike the cleanup owed during a held lease, this one is reported, since the lease has ended
    // and the setting could not be put back.
    EXPECT_EQ(status(), (StatusReply{"", kA.toString(), true, "expired"}));
}

TEST_F(HelperPowerTest, ARestoreThatKeepsFailingLogsOnlyItsAttemptsHoweverOftenItIsAskedFor) {
    // Ten minutes of a restore that fails, with the application asking for it at each of its heartbeats
    // and the maintenance tick at each of its own.
    machine.marker = true;
    machine.sleepDisabled = true;
    machine.writeFails = true;
    status();  // The start-up recovery's attempt.
    ASSERT_EQ(machine.count("write 0"), 1);
    // Collects the seconds at which a write was really tried, to compare the spacing at the end.
    std::vector<double> attempts;
    std::size_t lines = log->messages().size();
    for (int second = 5; second <= 600; second += 5) {
        // The back-off goes by this clock, so ten minutes pass in 120 turns of the loop.
        cleanupClock = second;
        const int writes = machine.count("write 0");
        // The caller must hear of the failure even when the back-off passes the restore over, as
        // success would be wrong while the setting is not restored.
        EXPECT_NE(stop(""), "");
        power->perform(PowerOperation::maintain());
        if (machine.count("write 0") > writes)
            attempts.push_back(second);
        // Each attempt is a request, the engine's line for it and its failure; nothing else is logged.
        const std::size_t logged = log->messages().size() - lines;
        lines = log->messages().size();
        // Two requests come in each turn, a stop and a tick, yet an attempt gives three lines in
        // all and a turn without one gives none.
        EXPECT_EQ(logged, machine.count("write 0") > writes ? 3u : 0u) << "at " << second << " s";
    }
    // Spaced by the back-off: 5, 10, 20, 40, then once a minute.
    EXPECT_EQ(attempts, (std::vector<double>{5, 15, 35, 75, 135, 195, 255, 315, 375, 435, 495, 555}));
}

TEST_F(HelperPowerTest, StatusDuringASlowApplySeesOnlyTheFinishedState) {
    // Set without the lock, which is fine as no other thread exists yet.
    gate.closed = true;
    std::string applyReply = "(none)";
    std::thread applier([&] {
        power->perform(
            PowerOperation::apply(kUser, leaseFor(kA), [&](const std::string& text) { applyReply = text; }));
    });
    // From here the apply is in the middle of its write, and the status asked for next has to
    // queue behind it.
    ASSERT_TRUE(gate.awaitEntered());

    std::atomic<bool> replied{false};
    StatusReply seen;
    std::thread asker([&] {
        power->perform(
            PowerOperation::status(kUser, [&](const std::string& active, const std::string& stopped,
                                              bool pending, const std::string& reason) {
                seen = {active, stopped, pending, reason};
                replied = true;
            }));
    });
    // Waiting for the queue to hold one operation shows that the status has arrived and is being
    // held back. Without it, the missing reply could just mean that the thread had not run yet.
    EXPECT_TRUE(testing::eventually([&] { return power->operations().waiting() == 1; }));
    EXPECT_FALSE(replied.load());

    gate.open();
    applier.join();
    asker.join();
    EXPECT_EQ(applyReply, "");
    // The reply shows the lease as held: the status ran after the apply had finished and did not
    // see a half-made state.
    EXPECT_EQ(seen, (StatusReply{kA.toString(), "", false, ""}));
}

TEST_F(HelperPowerTest, MaintenanceRetriesAFailedRecoveryUnderTheBackOff) {
    machine.marker = true;
    machine.sleepDisabled = true;
    machine.writeFails = true;
    // Declared outside the block, so it outlives the loop, whose destruction at the end of the
    // block has to end the wait in progress.
    SteppedWait wait;
    {
        // The loop gets a lambda that refers to the wait, because an object with a mutex cannot be
        // copied into it.
        MaintenanceLoop loop(
            *power, [&wait](double seconds, const CancellationToken& token) { wait(seconds, token); });

        // Once the first wait has begun, the recovery is over and the loop's thread stands still,
        // so the test may read and change the plain fields of the machine until it grants a step.
        ASSERT_TRUE(wait.awaitWaits(1));
        EXPECT_EQ(machine.calls, (Calls{"exists", "exists", "write 0"}));
        EXPECT_TRUE(logged("Startup cleanup failed: commandFailed"));

        // 3 s into the 5 s back-off: the tick passes the restore over, without a word.
        machine.calls.clear();
        const std::size_t lines = log->messages().size();
        // The attempt was made at 0 and the first back-off is 5 s, so at 3 no new one is due.
        cleanupClock = 3;
        wait.step();
        ASSERT_TRUE(wait.awaitWaits(2));
        EXPECT_THAT(machine.calls, IsEmpty());
        EXPECT_EQ(log->messages().size(), lines);

        machine.calls.clear();
        machine.writeFails = false;
        // Exactly 5 s after the failed attempt the back-off is over; the limit itself counts as
        // due.
        cleanupClock = 5;
        wait.step();
        ASSERT_TRUE(wait.awaitWaits(3));
        EXPECT_EQ(machine.calls, (Calls{"exists", "write 0", "read", "remove"}));
        EXPECT_FALSE(machine.marker);

        // Nothing owed any more: the next tick reads nothing.
        const int readsBefore = reads.load();
        machine.calls.clear();
        wait.step();
        ASSERT_TRUE(wait.awaitWaits(4));
        // An idle tick must stay free of cost: with the marker gone and no lease held it reads
        // neither clock nor battery.
        EXPECT_EQ(reads.load(), readsBefore);
        EXPECT_THAT(machine.calls, IsEmpty());
    }
    // Four waits of the same length: a failed recovery does not change the period of the ticks, as
    // the spacing of attempts is left to the back-off.
    EXPECT_THAT(wait.periods(), ElementsAre(5, 5, 5, 5));
}

TEST_F(HelperPowerTest, OperationsFromManyThreadsRunWhole) {
    EXPECT_EQ(apply(leaseFor(kA)), "");
    std::vector<std::thread> clients;
    std::atomic<int> consistent{0};
    // Four threads renew the held lease and four ask for the status. Each must see the lease
    // whole, so all eight add one.
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&, i] {
            if (i % 2 == 0) {
                power->perform(PowerOperation::apply(kUser, leaseFor(kA), [&](const std::string& text) {
                    if (text.empty())
                        ++consistent;
                }));
            } else {
                power->perform(PowerOperation::status(
                    kUser,
                    [&](const std::string& active, const std::string&, bool pending, const std::string&) {
                        // A status that ran in the middle of a renewal could show no session or a
                        // pending cleanup, and would not be counted.
                        if (active == kA.toString() && !pending)
                            ++consistent;
                    }));
            }
        });
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(consistent.load(), 8);
}

/// The daemon's own wiring on a simulated machine whose state belongs to the test's user.
class HelperPowerOnMachine : public ::testing::Test {
  protected:
    // Without these options the state directory would be checked against the daemon's usual owner,
    // and the log would not reach the test.
    HelperPowerOnMachine() {
        options.stateOwner = ::getuid();
        options.logSink = log;
    }

    std::unique_ptr<HelperPower> make() { return HelperPower::forMachine(machine.paths(), options); }
    fs::path marker() const { return machine.paths().machine(SystemPower::kStateDirectory) / "owned"; }
    /// The marker an earlier run of the daemon left.
    void leaveMarker() { SystemPower(machine.paths(), options).createOwnershipMarker(); }

    testing::SimulatedMachine machine;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    SystemPower::Options options;
};

TEST_F(HelperPowerOnMachine, AppliesAndStopsThroughPmsetAndTheMarker) {
    const std::unique_ptr<HelperPower> power = make();

    std::string reply = "(none)";
    power->perform(
        PowerOperation::apply(kUser, leaseFor(kA), [&](const std::string& text) { reply = text; }));
    EXPECT_EQ(reply, "");
    // Read from the simulated setting and not from HelperPower, so the test sees what the write
    // really did.
    EXPECT_TRUE(machine.sleepSetting().read().sleepDisabled);
    EXPECT_TRUE(fs::is_regular_file(marker()));

    power->perform(
        PowerOperation::stop(kUser, kA.toString(), [&](const std::string& text) { reply = text; }));
    EXPECT_EQ(reply, "");
    EXPECT_FALSE(machine.sleepSetting().read().sleepDisabled);
    EXPECT_FALSE(fs::exists(marker()));
    // One write for each change and no others: the start-up recovery found no marker and left
    // pmset alone.
    EXPECT_THAT(machine.pmset().calls(), ElementsAre("-a disablesleep 1", "-a disablesleep 0"));
}

TEST_F(HelperPowerOnMachine, MarkerOfAnEarlierRunIsRestoredBeforeTheFirstOperation) {
    leaveMarker();
    // Together with the marker this is the state after a run that ended while it held the setting.
    machine.sleepSetting().write(true);
    const std::unique_ptr<HelperPower> power = make();

    // Starts as true, so a callback that was not called cannot pass for a finished cleanup.
    bool pending = true;
    power->perform(
        PowerOperation::status(kUser, [&](const std::string&, const std::string&, bool cleanupPending,
                                          const std::string&) { pending = cleanupPending; }));
    EXPECT_FALSE(pending);
    EXPECT_FALSE(machine.sleepSetting().read().sleepDisabled);
    EXPECT_FALSE(fs::exists(marker()));
    // A single write to 0, made before the status was answered, as the reply already says that
    // nothing is pending.
    EXPECT_THAT(machine.pmset().calls(), ElementsAre("-a disablesleep 0"));
    EXPECT_THAT(log->messages(),
                Contains("Cleanup requested reason=startupRecovery active=none stopped=none pending=true"));
}

TEST_F(HelperPowerOnMachine, StateDirectoryFailingValidationIsLoggedAndOwesNothing) {
    leaveMarker();
    fs::permissions(machine.paths().machine(SystemPower::kStateDirectory), static_cast<fs::perms>(0770));
    // The directory is now writable for its group, which the validation does not accept; the
    // marker in it is still there.
    const std::unique_ptr<HelperPower> power = make();

    power->perform(PowerOperation::recover());
    EXPECT_THAT(
        log->messages(),
        Contains(
            "Startup cleanup failed: Error Domain=NSPOSIXErrorDomain Code=1 \"Operation not permitted\""));
    // The marker alone does not lead to a restore: with its directory refused, the recovery stops
    // before it changes the setting.
    EXPECT_THAT(machine.pmset().calls(), IsEmpty());
}

}  // namespace
}  // namespace zavrino
