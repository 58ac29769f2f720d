/*
 * Runs the built daemon as a real process against a simulated machine and checks what clients,
 * signals, crashes and a full task group do to the system's sleep setting. Most scenarios compare
 * the same four things: the reply, the recorded pmset calls, the setting itself and the marker
 * file. The marker exists from before sleep is disabled until a restore has succeeded, so a later
 * daemon can tell that a restore is owed. SetUp lays out the machine but starts nothing, and each
 * test starts the daemon itself, which lets some of them prepare state or limits beforehand.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BackgroundProgram.hpp"
#include "ChildProgram.hpp"
#include "DescriptorPassing.hpp"
#include "Eventually.hpp"
#include "HelperDaemonProcess.hpp"
#include "HelperEndToEnd.hpp"
#include "LidHelperTestClient.hpp"
#include "ScopedEnvironment.hpp"
#include "TempDir.hpp"
#include "common/LidLease.hpp"
#include "common/ZavrinoLidHelperProtocol.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Json.hpp"
#include "platform/simulated/SimulatedPmset.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"
#include "platform/xpc/XpcSocket.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::kDisable;
using testing::kEnable;
using testing::leaseBody;
using testing::runProgram;
using testing::Status;

class HelperEndToEndTest : public testing::HelperEndToEnd {};

// The plain life of a lease: apply writes the marker and runs one disable, stop runs one enable
// and removes the marker. An empty reply string means success, and any other text is the refusal
// or error.
TEST_F(HelperEndToEndTest, ApplyStatusAndStopDisableSleepUnderTheMarkerAndRestoreIt) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const auto health = client.checkStatus(5);
    // The protocol version and the deployment are written out as literals, so a change to what the
    // daemon reports has to be repeated here.
    EXPECT_EQ(health.protocolVersion, 5);
    // The daemon is started by this process and is expected to run as the same effective user,
    // whether that is root or an ordinary account.
    EXPECT_EQ(health.effectiveUserID, static_cast<std::int64_t>(::geteuid()));
    EXPECT_EQ(health.deployment, "2026.11.12.2");

    const Uuid session = Uuid::random();
    ASSERT_EQ(client.applyLease(leaseBody(session)), "") << diagnostics();
    EXPECT_EQ(pmset.calls(), std::vector<std::string>{kDisable});
    // `sleepDisabled()` returns an optional, so comparing it with true or false also fails when
    // the setting holds no readable value. A plain truth test would mistake "unreadable" for
    // "enabled".
    EXPECT_EQ(sleepDisabled(), true);
    EXPECT_TRUE(markerExists());
    // The first field is the session that holds the lease, and the third is true while a restore
    // is owed without having succeeded.
    EXPECT_EQ(client.powerStatus(), (Status{session.toString(), "", false, ""}));

    ASSERT_EQ(client.stopLease(session.toString()), "") << diagnostics();
    EXPECT_EQ(pmset.calls(), (std::vector<std::string>{kDisable, kEnable}));
    EXPECT_EQ(sleepDisabled(), false);
    EXPECT_FALSE(markerExists());
    // Only the marker goes when the lease ends; the state directory stays in place.
    EXPECT_TRUE(fs::is_directory(stateDirectory));
    EXPECT_EQ(client.powerStatus(), (Status{"", "", false, ""}));
}

// The size check comes before decoding: 4097 bytes get "invalidRequest", while an empty body
// passes the size check and gets the decoder's own message. Neither may reach pmset.
TEST_F(HelperEndToEndTest, TheBodyLimitIs4096BytesAndAnEmptyBodyGetsTheDecodersText) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const Uuid session = Uuid::random();
    std::string body = leaseBody(session);
    // Padding with spaces keeps the lease itself intact, so the length is the one thing wrong with
    // this body.
    body.resize(4097, ' ');
    EXPECT_EQ(client.applyLease(body), "invalidRequest");

    std::string decoderText;
    try {
        // The expected text comes from running the same decoder here, which spares the test from
        // copying its wording.
        LidLease::decode("");
    } catch (const json::DecodingError& error) {
        decoderText = error.what();
    }
    // If the decoder had not thrown, the expected text would be empty, and an empty reply means
    // success. The next check would then accept a daemon that took the empty body.
    ASSERT_FALSE(decoderText.empty());
    EXPECT_EQ(client.applyLease(""), decoderText);
    EXPECT_TRUE(pmset.calls().empty()) << diagnostics();

    // The same lease padded to exactly the limit reaches the decoder and is held.
    body.resize(4096);
    // Shrinking from 4097 to 4096 bytes drops a single padding space, so one byte separates the
    // refused body from the accepted one.
    EXPECT_EQ(client.applyLease(body), "") << diagnostics();
    EXPECT_EQ(pmset.calls(), std::vector<std::string>{kDisable});
    EXPECT_EQ(client.powerStatus().activeSession, session.toString());
}

TEST_F(HelperEndToEndTest, StopRequestsByTheirSessionIdentifier) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const Uuid session = Uuid::random();
    const std::string held = session.toString();
    ASSERT_EQ(client.applyLease(leaseBody(session)), "") << diagnostics();
    // The lower-cased identifier must count as the same session: its row is the one that ends the
    // lease. The cast to unsigned char is needed because tolower is undefined for negative values.
    std::string lowerCase = held;
    std::transform(lowerCase.begin(), lowerCase.end(), lowerCase.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string withoutHyphens = held;
    std::erase(withoutHyphens, '-');

    // Two kinds of refusal are told apart. "busy" answers an empty identifier or a well-formed one
    // that is not the held session; "invalidRequest" answers text that is no identifier in the
    // accepted form, such as one in braces, one without hyphens, or the first 35 of its 36
    // characters.
    struct Case {
        std::string session;
        std::string reply;
        /// The lease is held after the request.
        bool stillHeld;
    };
    // In this order: the refusals first, then the stop that ends the lease, then a stop of nothing.
    for (const Case& c : std::vector<Case>{
             {"", "busy", true},
             {Uuid::random().toString(), "busy", true},
             {"{" + held + "}", "invalidRequest", true},
             {withoutHyphens, "invalidRequest", true},
             {held.substr(0, 35), "invalidRequest", true},
             {"not a session", "invalidRequest", true},
             {lowerCase, "", false},
             {"", "", false},
         }) {
        EXPECT_EQ(client.stopLease(c.session), c.reply) << "stop \"" << c.session << "\"";
        EXPECT_EQ(client.powerStatus().activeSession, c.stillHeld ? held : "")
            << "stop \"" << c.session << "\"";
        // Sleep stays disabled exactly as long as the lease is held, so one flag serves for both
        // expectations.
        EXPECT_EQ(sleepDisabled(), c.stillHeld) << "stop \"" << c.session << "\"";
    }
    // Eight stop requests lead to a single enable: the refused ones run nothing, and neither does
    // the last, which finds no lease.
    EXPECT_EQ(pmset.calls(), (std::vector<std::string>{kDisable, kEnable})) << diagnostics();
    EXPECT_FALSE(markerExists());
}

TEST_F(HelperEndToEndTest, TheHealthCheckAnswersAtOnceWhileAHangingPmsetHoldsAnApply) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    pmset.writeFaults({.hang = true});
    // The launch policy has to be async. A deferred call would not start until `get()`, so pmset
    // would never hang and the wait below would run out. If an assertion leaves the test early,
    // the future's destructor still waits for the apply to end.
    auto apply =
        std::async(std::launch::async, [this] { return client.applyLease(leaseBody(Uuid::random())); });
    // Seeing the recorded call proves that the apply is already inside pmset. Without this wait
    // the health check could be answered before the apply had begun, and the test would prove
    // nothing.
    ASSERT_TRUE(eventually([&] { return !pmset.calls().empty(); })) << diagnostics();

    // The apply holds the serial queue until pmset's 4 s time-out; the health check does not wait for it.
    const auto health = client.checkStatus(3);
    EXPECT_EQ(health.protocolVersion, 5);
    // A wait of zero seconds only polls the future: "timeout" means that the apply is still
    // running at this moment.
    EXPECT_EQ(apply.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the health check was answered only after the apply had ended";

    // The hanging run is torn down at its time-out; the restore that follows finds a working pmset.
    pmset.writeFaults({});
    // `get()` blocks until the daemon has replied, after both the time-out and the restore, so the
    // call list below is complete.
    EXPECT_EQ(apply.get(), "commandTimedOut") << diagnostics();
    EXPECT_EQ(pmset.calls(), (std::vector<std::string>{kDisable, kEnable})) << diagnostics();
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(sleepDisabled(), false);
    EXPECT_EQ(client.powerStatus(), (Status{"", "", false, ""}));
    EXPECT_NE(daemon.log().find("pmset -a disablesleep 1 timed out; child terminated and reaped"),
              std::string::npos)
        << diagnostics();
}

TEST_F(HelperEndToEndTest, AFailingPmsetLeavesTheRestoreOwedUntilAMaintenanceTickFinishesIt) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // The fault applies to every pmset run until it is cleared, so the disable and the restore
    // that follows it both fail.
    pmset.writeFaults({.exitStatus = 1});
    EXPECT_EQ(client.applyLease(leaseBody(Uuid::random())), "commandFailed") << diagnostics();
    // The write failed and so did the immediate restore: the restore is owed, with no lease.
    EXPECT_EQ(pmset.calls(), (std::vector<std::string>{kDisable, kEnable}));
    EXPECT_EQ(client.powerStatus(), (Status{"", "", true, ""}));
    EXPECT_TRUE(markerExists());

    pmset.writeFaults({});
    // No request triggers this restore; it waits for the daemon's own maintenance tick, hence the
    // longer limit of 40 seconds.
    ASSERT_TRUE(eventually([&] { return !markerExists(); }, 40)) << diagnostics();
    // Only the last call is compared, because a tick that came before the fault was cleared may
    // have added a failed enable of its own.
    EXPECT_EQ(pmset.calls().back(), kEnable);
    EXPECT_EQ(sleepDisabled(), false);
    EXPECT_EQ(client.powerStatus(), (Status{"", "", false, ""}));
    EXPECT_NE(daemon.log().find("Cleanup requested reason=idleResidualRetry"), std::string::npos)
        << diagnostics();
}

// Marker and setting are put in place before the daemon starts, as the state that an interrupted
// run leaves. The recovery has to come from the marker alone, since no client asks for anything.
TEST_F(HelperEndToEndTest, AMarkerLeftByAnEarlierRunRestoresSleepAtStart) {
    platform::createDirectories(stateDirectory, 0700);
    platform::atomicWrite(marker, "", 0600);
    sleepSetting.write(true);

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // `startDaemon` returns at the first health reply, which does not wait for pmset work, so the
    // recovery may still be under way here.
    ASSERT_TRUE(eventually([&] { return !markerExists(); })) << diagnostics();
    EXPECT_EQ(sleepDisabled(), false);
    // The setting was written directly and not through pmset, so the enable is the only call on
    // record.
    EXPECT_EQ(pmset.calls(), std::vector<std::string>{kEnable});
    EXPECT_EQ(client.powerStatus(), (Status{"", "", false, ""}));
    EXPECT_NE(daemon.log().find("Cleanup requested reason=startupRecovery"), std::string::npos)
        << diagnostics();
}

TEST_F(HelperEndToEndTest, ADaemonKilledWhileHoldingALeaseRestoresSleepWhenStartedAgain) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_EQ(client.applyLease(leaseBody(Uuid::random())), "") << diagnostics();
    ASSERT_EQ(sleepDisabled(), true);

    // SIGKILL cannot be caught, so the daemon gets no chance to clean up and everything is left to
    // the next start.
    daemon.end(SIGKILL);
    EXPECT_EQ(daemon.termination(), "signaled(9)");
    // Nobody restored anything: the marker says the restore is owed.
    EXPECT_EQ(sleepDisabled(), true);
    EXPECT_TRUE(markerExists());

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_TRUE(eventually([&] { return !markerExists(); })) << diagnostics();
    EXPECT_EQ(sleepDisabled(), false);
    // The record of pmset calls belongs to the machine and outlives the daemon: the disable is
    // from the killed run, the enable from the second.
    EXPECT_EQ(pmset.calls(), (std::vector<std::string>{kDisable, kEnable}));
    EXPECT_EQ(client.powerStatus(), (Status{"", "", false, ""}));
}

// Each signed copy differs from an accepted one in a single part: the key, the team or the
// identifier. A daemon that skipped one of these checks would therefore serve exactly one of the
// copies.
TEST_F(HelperEndToEndTest, ClientsThatFailTheCodeRequirementAreDisconnectedBeforePmsetRuns) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const fs::path keys = folder / "keys";
    platform::createDirectories(keys, 0700);
    const auto made = runProgram(ZAVRINO_CODESIGN_TOOL, {"keygen", keys / "key.pem", keys / "anchor.pem"});
    ASSERT_EQ(made.status, 0) << made.output;

    struct Case {
        std::string name;
        /// Key, identifier and team to sign the copy with; no key leaves it unsigned.
        std::optional<fs::path> key;
        std::string identifier;
        std::string team;
    };
    const std::string lease = leaseBody(Uuid::random());
    for (const Case& c : std::vector<Case>{
             {"unsigned", std::nullopt, "", ""},
             {"another-key", keys / "key.pem", "com.quillmarsh.zavrino", "R8KD2MW7JH"},
             {"another-team", ZAVRINO_BUILD_SIGNING_KEY, "com.quillmarsh.zavrino", "Q7ZP4XN2LC"},
             {"another-identifier", ZAVRINO_BUILD_SIGNING_KEY, "com.quillmarsh.zavrino.lid-helper",
              "R8KD2MW7JH"},
         }) {
        // Every case has a folder of its own while the program's file name stays the same, so the
        // signature is what tells the copies apart. Case names must be unique, because the copy
        // below does not overwrite.
        const fs::path copy = folder / "clients" / c.name / "Zavrino";
        platform::createDirectories(copy.parent_path(), 0755);
        fs::copy_file(ZAVRINO_E2E_CLIENT, copy);
        if (c.key) {
            const auto signedCopy =
                runProgram(ZAVRINO_CODESIGN_TOOL, {"sign", c.key->string(), c.identifier, c.team, copy});
            ASSERT_EQ(signedCopy.status, 0) << c.name << ": " << signedCopy.output;
        }
        const auto call = runProgram(copy, {machineRoot.string(), "apply", lease});
        // Exit status 3 is how the client program ends when it is turned away, as against 0 when
        // it gets a reply.
        EXPECT_EQ(call.status, 3) << c.name << ": " << call.output;
    }
    EXPECT_TRUE(pmset.calls().empty()) << diagnostics();
    EXPECT_FALSE(markerExists());
    const std::string log = daemon.log();
    // One refusal for each row above; the number has to follow when a row is added.
    EXPECT_EQ(occurrences(log, "Refused a client"), 4u) << log;
    EXPECT_EQ(log.find("Apply"), std::string::npos) << log;

    // The same program, signed by this build as the application, is served: the refusals were the
    // signatures'.
    const fs::path application = signedClient("application");
    const auto served = runProgram(application, {machineRoot.string(), "apply", lease});
    EXPECT_EQ(served.status, 0) << served.output;
    // The client prints the reply and a line break, so a lone line break is the empty reply of a
    // successful apply.
    EXPECT_EQ(served.output, "\n");
    EXPECT_EQ(pmset.calls(), std::vector<std::string>{kDisable});
}

TEST_F(HelperEndToEndTest, ALeaseOfOneUserIsNotAnotherUsersToStopRenewReplaceOrLearn) {
    // `runAsAnotherUser` changes user and group through setpriv, which an ordinary user may not
    // do.
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another local user takes root";
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const Uuid session = Uuid::random();
    ASSERT_EQ(client.applyLease(leaseBody(session)), "") << diagnostics();
    const Status held{session.toString(), "", false, ""};
    // Signed as the application, so that a refusal can only come from the user and not from the
    // signature.
    const fs::path otherUsersApplication = signedClient("another-user");

    struct Case {
        const char* name;
        std::vector<std::string> call;
        const char* logged;
    };
    // The logged texts contain the number held by `kAnotherUser`, so the two must change together.
    // No row may alter the lease, which gives each one the same starting state.
    const std::vector<Case> cases{
        {"stop", {"puppet", "stop", session.toString()}, "Refused stop by user 65534"},
        {"stop of no session", {"puppet", "stop", ""}, "Refused stop by user 65534"},
        {"renewal", {"puppet", "apply", leaseBody(session)}, "Refused renewal by user 65534"},
        {"replacement", {"puppet", "apply", leaseBody(Uuid::random())}, "Refused replacement by user 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = runAsAnotherUser(otherUsersApplication, c.call);
        // Served (a refused client gets no reply at all), and turned down.
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(outcome.output, "busy\n");
        EXPECT_NE(daemon.log().find(c.logged), std::string::npos) << diagnostics();
        EXPECT_EQ(client.powerStatus(), held);
        EXPECT_EQ(sleepDisabled(), true);
        EXPECT_TRUE(markerExists());
        EXPECT_EQ(pmset.calls(), std::vector<std::string>{kDisable}) << diagnostics();
    }
    // The other user learns that a lease is held, not whose session it is.
    const auto seen = runAsAnotherUser(otherUsersApplication, {"puppet", "status"});
    // The session field shows an all-zero identifier in place of the real one, which is enough to
    // say that something is held.
    EXPECT_EQ(seen.output, "[00000000-0000-0000-0000-000000000000] [] [] []\n");

    // The lease's own user renews and stops it as ever.
    EXPECT_EQ(client.applyLease(leaseBody(session)), "") << diagnostics();
    // Renewing does not run pmset again: the complete list below still has one disable and one
    // enable.
    EXPECT_EQ(client.powerStatus(), held);
    EXPECT_EQ(client.stopLease(session.toString()), "") << diagnostics();
    EXPECT_EQ(sleepDisabled(), false);
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(pmset.calls(), (std::vector<std::string>{kDisable, kEnable}));
    // Nothing held: the other user's application may now hold its own.
    EXPECT_EQ(runAsAnotherUser(otherUsersApplication, {"puppet", "apply", leaseBody(Uuid::random())}).output,
              "\n")
        << diagnostics();
}

// The daemon is started three times on one machine. In the last round the signal comes while pmset
// is still busy with the disable, and the daemon must let the apply finish, restore sleep and only
// then exit.
TEST_F(HelperEndToEndTest, StoppedBySignalTheDaemonRestoresSleepAndExitsWithinTenSeconds) {
    struct Case {
        int signal;
        /// A slow pmset, so that the signal comes while the apply still runs.
        std::optional<unsigned> slowMilliseconds;
    };
    for (const Case& c : {Case{SIGTERM, std::nullopt}, Case{SIGINT, std::nullopt}, Case{SIGTERM, 2000}}) {
        SCOPED_TRACE(::testing::Message()
                     << "signal " << c.signal << " pmset slow " << c.slowMilliseconds.value_or(0));
        pmset.writeFaults({});
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        // Calls of earlier rounds stay on record, so each round skips them. The first round leaves
        // two calls, and the second therefore looks only at those from the third on.
        const std::size_t earlierCalls = pmset.calls().size();
        const auto calls = [&] {
            const auto all = pmset.calls();
            return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(earlierCalls),
                                            all.end());
        };
        const Uuid session = Uuid::random();
        // Declared after `session`, which the asynchronous call uses by reference: on an early
        // return the future is destroyed first and waits for that call to end.
        std::future<std::string> apply;
        if (c.slowMilliseconds) {
            pmset.writeFaults({.slowMilliseconds = c.slowMilliseconds});
            apply = std::async(std::launch::async, [&] { return client.applyLease(leaseBody(session)); });
            ASSERT_TRUE(eventually([&] { return !calls().empty(); })) << diagnostics();
        } else {
            ASSERT_EQ(client.applyLease(leaseBody(session)), "") << diagnostics();
            ASSERT_EQ(sleepDisabled(), true);
        }
        // This holds in the slow round too, where the disable has not finished yet: the marker is
        // written before pmset runs, so a crash in between still leaves a trace.
        ASSERT_TRUE(markerExists());

        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(daemon.pid(), c.signal), 0);
        const bool exited = eventually([&] { return !daemon.running(); }, 10);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        ASSERT_TRUE(exited) << diagnostics();
        EXPECT_LE(seconds, 10);
        EXPECT_EQ(daemon.termination(), "exited(0)") << diagnostics();
        EXPECT_EQ(sleepDisabled(), false) << diagnostics();
        EXPECT_FALSE(markerExists());
        EXPECT_EQ(calls(), (std::vector<std::string>{kDisable, kEnable})) << diagnostics();
        EXPECT_NE(daemon.log().find("Cleanup requested reason=daemonStopping"), std::string::npos);
        if (c.slowMilliseconds) {
            // The call that was running when the signal came was answered.
            EXPECT_EQ(apply.get(), "");
        }
    }
}

// First a running daemon is stopped in a full group, then a new one is started in a full group.
// The first must still restore sleep; the second cannot, and has to exit with failure and leave
// the marker for the next start.
TEST_F(HelperEndToEndTest, WithNoTaskToSpareInItsGroupAStopStillRestoresAndAStartExitsToBeStartedAgain) {
    // The service's group of tasks (TasksMax), full of other processes.
    constexpr int kTasks = 100;
    // The way with the most processes of its own: one that starts socket closers beside the spawner.
    acceptPassedDescriptors();
    daemon.runAsService(ZAVRINO_LID_HELPER_UNIT);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_EQ(client.applyLease(leaseBody(Uuid::random())), "") << diagnostics();
    std::shared_ptr<testing::ProcessLimit> limit = testing::ProcessLimit::create(kTasks);
    if (!limit)
        GTEST_SKIP() << "no pids control group can be made here (it takes root)";
    ASSERT_TRUE(daemon.limitTasks(limit));
    {
        // The daemon is already in the group, so its own tasks count towards the 100 and the
        // sleepers only fill the rest. They end with this scope, once the daemon has exited.
        const auto others = fillTasks(*limit, kTasks);
        ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
        ASSERT_TRUE(eventually([&] { return !daemon.running(); }, 10)) << diagnostics();
    }
    EXPECT_EQ(daemon.termination(), "exited(0)") << diagnostics();
    EXPECT_EQ(sleepDisabled(), false) << diagnostics();
    EXPECT_FALSE(markerExists());
    // Shows that the group really turned a task away; otherwise the stop might have succeeded
    // simply because there was room.
    EXPECT_GT(limit->refusals(), 0);
    EXPECT_NE(daemon.log().find("Cannot watch the stop's time (Resource temporarily unavailable)"),
              std::string::npos)
        << diagnostics();

    // What a daemon killed with its lease held leaves, and a group with no task to spare for the next.
    sleepSetting.write(true);
    platform::atomicWrite(marker, "", 0600);
    limit = testing::ProcessLimit::create(kTasks);
    // An assertion and not a skip, since making such a group has already worked once in this test.
    ASSERT_TRUE(limit);
    {
        // A sanitizer's leak check at the exit needs a task of its own, which this group does not have.
        testing::ScopedEnvironment environment;
        // The option is appended after a colon so that those already set stay in force: "a=1"
        // becomes "a=1:detect_leaks=0". Without the variable nothing is changed.
        if (const char* sanitizer = std::getenv("ASAN_OPTIONS"))
            environment.set("ASAN_OPTIONS", std::string(sanitizer) + ":detect_leaks=0");
        const auto others = fillTasks(*limit, kTasks);
        ASSERT_TRUE(daemon.limitTasks(limit));
        // Plain `start()` is used because this daemon is expected to exit, and `startDaemon` would
        // fail the test when it does.
        daemon.start();
        ASSERT_TRUE(eventually([&] { return !daemon.running(); }, 10)) << diagnostics();
    }
    // Neither a thread nor pmset could start: the restore is still owed, and the log says why.
    EXPECT_EQ(daemon.termination(), "exited(1)") << diagnostics();
    EXPECT_EQ(sleepDisabled(), true);
    EXPECT_TRUE(markerExists());
    const std::string log = daemon.log();
    EXPECT_NE(log.find("Cannot serve com.quillmarsh.zavrino.lid-helper: Resource temporarily unavailable"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Startup cleanup failed"), std::string::npos) << log;
    // Started again with room, as the service manager does, it restores.
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_TRUE(eventually([&] { return !markerExists(); })) << diagnostics();
    EXPECT_EQ(sleepDisabled(), false);
}

// The signal goes to the negative process id and so to the daemon's whole process group, its
// socket closers included. The daemon must not replace the closers it loses this way while it is
// stopping.
TEST_F(HelperEndToEndTest,
       AStopSignalledToEveryProcessOfTheServiceWhileDescriptorsArePassedStartsNoNewProcess) {
    acceptPassedDescriptors();
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_EQ(client.applyLease(leaseBody(Uuid::random())), "") << diagnostics();
    // Connections that each pass a descriptor, without pause, so that the daemon's socket closers have
    // work before the stop signal and after it.
    const auto path = platform::xpc::socketPath(paths, kLidHelperMachServiceName);
    // Shared between the test and the passing thread: one side ends the loop, the other reports
    // progress, hence the atomics.
    std::atomic<bool> passing = true;
    std::atomic<int> passed = 0;
    std::thread passer([&] {
        // One descriptor serves every connection. The message sent with it is a lone opening
        // brace, so it is never a complete request.
        const int passedFile = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        while (passing) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (platform::xpc::connectBy(fd, path, platform::xpc::now() + 1) ==
                    platform::xpc::Connecting::connected &&
                testing::sendWithDescriptors(fd, testing::framed("{"), {passedFile}))
                ++passed;
            ::close(fd);
        }
        ::close(passedFile);
    });
    // Waiting for more than 20 deliveries makes sure that the closers are busy before the signal
    // is sent.
    EXPECT_TRUE(eventually([&] { return passed > 20; })) << diagnostics();
    // As the service manager stops it: every process of its group.
    ASSERT_EQ(::kill(-daemon.pid(), SIGTERM), 0);
    // The result is kept and asserted only after the join, because destroying a thread that is
    // still joinable ends the whole test program.
    const bool exited = eventually([&] { return !daemon.running(); }, 10);
    passing = false;
    passer.join();
    ASSERT_TRUE(exited) << diagnostics();
    EXPECT_EQ(daemon.termination(), "exited(0)") << diagnostics();
    EXPECT_EQ(sleepDisabled(), false) << diagnostics();
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(daemon.log().find("starting another"), std::string::npos) << diagnostics();
}

}  // namespace
}  // namespace zavrino
