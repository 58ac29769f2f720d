/*
 * Checks how the delegate answers a request to terminate: with a refusal at once, or with "later"
 * and a single reply when the cleanup is over. A test queues the alert answers and sets how the
 * scripted lid protection behaves before it calls quit(), because the alerts are answered while
 * the quit runs. The outcome is read from the application's replies, the alerts shown, the
 * recovery record and the order of the lid events. System quits, power-off notices and update
 * relaunches each change that path, and the later tests follow what happens when one of them is
 * cancelled or fails halfway.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppDelegateTestFixture.hpp"
#include "app/engine/AwakeDuration.hpp"
#include "app/engine/AwakePhase.hpp"
#include "platform/FourCharCode.hpp"

namespace zavrino {
namespace {

using platform::TerminateReply;
using testing::AppDelegateTestFixture;

// Tells the confirmation from the cleanup alert where a test has to know which one was shown.
constexpr const char* kConfirmMessage = "Quit and stop keeping awake?";
constexpr const char* kCleanupMessage = "Zavrino couldn't confirm cleanup";
// The first paragraph of the cleanup alert when the lease could not be ended; the other paragraphs
// follow it, each after a blank line.
constexpr const char* kRestoreFailed =
    "The system sleep setting could not be restored. Retry cleanup before quitting or updating.";
// Added between the other two paragraphs while a session is still active, and left out when there
// is none.
constexpr const char* kStillRunning = "Your keep-awake session is still running. Cancel keeps it running.";
// The closing hint when no service administration is set.
constexpr const char* kManualHint =
    "Stop other keep-awake tools before manually running: sudo pmset -a disablesleep 0. This also clears "
    "their system sleep setting.";
// Takes the place of the hint above when an administration is set; the command in it is the one
// that the administration supplies.
constexpr const char* kUnmaskHint =
    "Stop other keep-awake tools before manually running: sudo systemctl unmask --runtime sleep.target "
    "suspend.target hibernate.target hybrid-sleep.target. This also clears their system sleep setting.";
// Forms the whole text by itself. The lease has ended in this case, so neither the sleep setting
// nor a manual command is mentioned.
constexpr const char* kAssertionsRemain =
    "The keep-awake session has stopped, but some power assertions could not be released. Cancel keeps "
    "Zavrino open without restoring the session. Quitting releases the remaining assertions.";

class AppDelegateQuitTest : public AppDelegateTestFixture {
  protected:
    // Checks that the session is active and its record saved, because later checks that the record
    // is gone would prove nothing if it had not been written.
    void startSession(AwakeDuration duration = AwakeDuration::oneHour) {
        session().start(duration);
        executor.runUntilIdle();
        ASSERT_EQ(session().phase(), AwakePhase::active);
        ASSERT_TRUE(recoveryStore().load());
    }

    /// The daemon does not answer for a long while, then confirms or fails.
    void lidAnswersAfter(double seconds, bool confirms) {
        // Only sets what the next cleanup will do, so call it before quit(). With confirms false
        // the failure also arrives after the delay.
        lid->delay = seconds;
        lid->confirms = confirms;
    }

    // Runs the executor after posting, so the delegate has dealt with the notice when this
    // returns.
    void powerOffNotice() {
        workspace.post(platform::WorkspaceNotice::willPowerOff);
        executor.runUntilIdle();
    }
};

TEST_F(AppDelegateQuitTest, TheConfirmationAlertAsksWithCancelAsTheDefaultForReturnAndEscape) {
    launch();
    startSession();
    alerts->choose("Cancel");
    EXPECT_EQ(quit(), TerminateReply::cancel);
    ASSERT_EQ(alerts->shown().size(), 1u);
    const auto& alert = alerts->shown()[0];
    EXPECT_EQ(alert.message, kConfirmMessage);
    EXPECT_EQ(alert.informativeText, "Keep-awake is enabled. Quitting will turn it off.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Cancel", "Quit and Stop"}));
    // Buttons are named by their index, and 0 is Cancel in the list above. If this were 1, a stray
    // Return would end the session.
    EXPECT_EQ(alert.defaultButton, 0u);
    EXPECT_EQ(alert.escapeButton, 0u);
    EXPECT_EQ(application.activations, 1);
    // The flag must drop when the alert closes; while it is set, further requests are refused at
    // once.
    EXPECT_FALSE(delegate->confirmingQuit());
    EXPECT_EQ(session().phase(), AwakePhase::active) << "the session is untouched";
    EXPECT_TRUE(application.replies.empty());
    EXPECT_TRUE(lid->events.size() == 1) << "only the launch start; no cleanup";
}

TEST_F(AppDelegateQuitTest, QuitDecisionTable) {
    // What happens before the request is made, apart from the reason that the request itself
    // carries.
    enum class Setup { noSession, session, expiredSession, updateRestart, powerOffNotice };
    struct Case {
        const char* name;
        Setup setup;
        // No value means a plain request, which is the kind that asks the person when a session
        // runs.
        std::optional<std::uint32_t> reason;
        std::optional<std::string> choice;  // the person's answer to the confirmation, if asked
        TerminateReply answer;
        bool confirmationShown;
        // Whether the request adds the timer that forces a system quit through when the cleanup
        // takes too long. Plain quits and update relaunches get none.
        bool fallbackArmed;
        // Whether the recovery record is there at the end. It survives a cancelled quit, whose
        // session goes on, and an update relaunch, whose session has stopped but is to be resumed.
        bool recordKept;
    };
    using platform::fourCharCode;
    const std::vector<Case> cases = {
        {"no session", Setup::noSession, std::nullopt, std::nullopt, TerminateReply::later, false, false,
         false},
        {"session, Cancel", Setup::session, std::nullopt, "Cancel", TerminateReply::cancel, true, false,
         true},
        {"session, Quit and Stop", Setup::session, std::nullopt, "Quit and Stop", TerminateReply::later, true,
         false, false},
        {"session ended when refreshed", Setup::expiredSession, std::nullopt, std::nullopt,
         TerminateReply::later, false, false, false},
        {"quit all", Setup::session, fourCharCode("quia"), std::nullopt, TerminateReply::later, false, true,
         false},
        {"shut down", Setup::session, fourCharCode("shut"), std::nullopt, TerminateReply::later, false, true,
         false},
        {"restart", Setup::session, fourCharCode("rest"), std::nullopt, TerminateReply::later, false, true,
         false},
        {"log out", Setup::session, fourCharCode("rlgo"), std::nullopt, TerminateReply::later, false, true,
         false},
        {"another reason is no system quit", Setup::session, fourCharCode("quit"), "Cancel",
         TerminateReply::cancel, true, false, true},
        {"power-off notice, then a plain request", Setup::powerOffNotice, std::nullopt, std::nullopt,
         TerminateReply::later, false, true, false},
        {"update relaunch", Setup::updateRestart, std::nullopt, std::nullopt, TerminateReply::later, false,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old delegate goes first and the executor is drained before the replies are cleared,
        // so nothing left over from the previous case can be counted in this one.
        delegate.reset();
        executor.runUntilIdle();
        application.replies.clear();
        *alerts = platform::ScriptedAlertPresenter();
        // Cleared before launch(), so that "start" is the first event of each case.
        lid->events.clear();
        launch();
        if (c.setup != Setup::noSession)
            startSession(AwakeDuration::tenMinutes);
        // Ten minutes are 600 s, so 601 s are just past the end. The clock moves without the
        // executor, which leaves it to the quit to notice that the session is over.
        if (c.setup == Setup::expiredSession)
            clock.advance(601);  // the countdown has not run yet
        if (c.setup == Setup::updateRestart)
            delegate->handleUpdateWillRestart();
        if (c.setup == Setup::powerOffNotice)
            powerOffNotice();
        // An answer is queued only where the confirmation is expected.
        if (c.choice)
            alerts->choose(*c.choice);

        // request() is used here instead of quit(), because the timers must be counted before the
        // executor runs until idle. Posted work is run first, then the difference is 1 if the
        // fallback was armed and 0 if not.
        const auto timersBefore = executor.scheduledTimerCount();
        EXPECT_EQ(request(c.reason), c.answer);
        EXPECT_EQ(alerts->shown().size(), c.confirmationShown ? 1u : 0u);
        executor.runPosted();
        EXPECT_EQ(executor.scheduledTimerCount() - timersBefore, c.fallbackArmed ? 1u : 0u);
        executor.runUntilIdle();

        if (c.answer == TerminateReply::later) {
            EXPECT_EQ(application.replies, std::vector<bool>{true});
            EXPECT_FALSE(session().session());
            EXPECT_TRUE(session().isQuitting());
            // Termination begins before the exit is prepared. An update adds a wait for the
            // setup's operation between the two; a quit does not.
            EXPECT_EQ(lid->events, (std::vector<std::string>{"start", "beginTermination", "prepareToExit"}));
        } else {
            EXPECT_TRUE(application.replies.empty());
            EXPECT_TRUE(session().session());
        }
        EXPECT_EQ(recoveryStore().load().has_value(), c.recordKept);
        EXPECT_FALSE(delegate->awaitingLidCleanup());
    }
}

TEST_F(AppDelegateQuitTest, AQuitRequestWhileTheConfirmationIsShowingIsRefusedAtOnce) {
    launch();
    startSession();
    std::vector<TerminateReply> inner;
    // Runs while the outer quit() is still showing its alert. The returned index 1 is "Quit and
    // Stop", so the outer request goes on and the two inner ones are refused, even the one from
    // the system.
    alerts->respond([&](const platform::Alert&) {
        // The person quits again from the menu, and the system asks to shut down, while the alert is up.
        inner.push_back(request());
        inner.push_back(request(platform::fourCharCode("shut")));
        return std::size_t{1};
    });
    EXPECT_EQ(quit(), TerminateReply::later);
    EXPECT_EQ(inner, (std::vector<TerminateReply>{TerminateReply::cancel, TerminateReply::cancel}));
    EXPECT_EQ(alerts->shown().size(), 1u);
    // A refused request has its answer in the return value, so just the outer one gets a reply.
    EXPECT_EQ(application.replies, std::vector<bool>{true});
}

TEST_F(AppDelegateQuitTest, AFurtherRequestWhileTheCleanupIsOutstandingIsRefusedAfterTheConfirmation) {
    launch();
    startSession();
    // 25 s leave time to make further requests while the first cleanup is still outstanding.
    lidAnswersAfter(25, true);
    alerts->choose("Quit and Stop");
    EXPECT_EQ(quit(), TerminateReply::later);
    EXPECT_TRUE(delegate->awaitingLidCleanup());
    EXPECT_EQ(session().phase(), AwakePhase::active) << "the controller is prepared after the lease ends";

    // A plain request is confirmed before the outstanding cleanup is looked at, so it needs an
    // answer of its own even though it is then refused.
    alerts->choose("Quit and Stop");
    EXPECT_EQ(quit(), TerminateReply::cancel) << "asked again, then refused";
    EXPECT_EQ(alerts->shown().size(), 2u);
    EXPECT_EQ(quit(platform::fourCharCode("quia")), TerminateReply::cancel) << "refused without asking";
    EXPECT_EQ(alerts->shown().size(), 2u);

    // The refusals did not disturb the first request: its cleanup ends now and brings the one
    // reply.
    executor.advance(25);
    EXPECT_EQ(application.replies, std::vector<bool>{true});
    EXPECT_FALSE(session().session());
}

TEST_F(AppDelegateQuitTest, ASystemQuitTerminatesAfterThreeSecondsWhenTheCleanupHangs) {
    launch();
    startSession();
    lidAnswersAfter(25, true);
    EXPECT_EQ(quit(platform::fourCharCode("shut")), TerminateReply::later);
    // The fallback is due at 3 s. At 2.9 s nothing has happened yet; the 0.1 s below reaches it,
    // long before the cleanup's 25 s.
    executor.advance(2.9);
    EXPECT_TRUE(application.replies.empty());
    EXPECT_EQ(session().phase(), AwakePhase::active);

    executor.advance(0.1);
    EXPECT_EQ(application.replies, std::vector<bool>{true});
    EXPECT_FALSE(session().session());
    EXPECT_FALSE(recoveryStore().load()) << "the fallback does not keep the record";

    // Goes on to 33 s, past the moment at 25 s when the cleanup confirms, to show that the late
    // result adds no second reply.
    executor.advance(30);
    EXPECT_EQ(application.replies, std::vector<bool>{true}) << "the late cleanup answers nothing";
    EXPECT_TRUE(alerts->shown().empty());
}

TEST_F(AppDelegateQuitTest, ExactlyOneReplyWhateverFinishesFirst) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> reason;
        double lidDelay;
        bool lidConfirms;
    };
    // The fallback is due at 3 s. Delays of 0 and 1 let the cleanup finish first, 10 lets the
    // fallback win, and 3 makes both due at the same moment. The plain quit has no fallback and
    // waits the full 10 s.
    const std::vector<Case> cases = {
        {"system quit, cleanup confirms at once", platform::fourCharCode("quia"), 0, true},
        {"system quit, cleanup confirms after 1 s", platform::fourCharCode("quia"), 1, true},
        {"system quit, cleanup fails after 1 s", platform::fourCharCode("rlgo"), 1, false},
        {"system quit, cleanup hangs past the fallback", platform::fourCharCode("rest"), 10, false},
        {"system quit, cleanup confirms just at the fallback", platform::fourCharCode("shut"), 3, true},
        {"plain quit without a session, cleanup confirms later", std::nullopt, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate.reset();
        executor.runUntilIdle();
        application.replies.clear();
        launch();
        // No session is started in this test, so the plain quit is not confirmed and needs no
        // alert answer.
        lidAnswersAfter(c.lidDelay, c.lidConfirms);
        EXPECT_EQ(quit(c.reason), TerminateReply::later);
        // 60 s outlast both the longest delay and the fallback, so a second reply would have had
        // time to show up.
        executor.advance(60);
        EXPECT_EQ(application.replies, std::vector<bool>{true});
        EXPECT_FALSE(delegate->awaitingLidCleanup());
    }
}

TEST_F(AppDelegateQuitTest, TheCleanupFailedAlertVariants) {
    struct Case {
        const char* name;
        bool session;
        bool lidConfirms;
        bool assertionsFail;
        std::string text;
        /// An administrator runs the lid helper's service, as on this Linux system.
        bool administered = false;
    };
    // The first three cases fail at the lease and differ in the session and the hint. In the last
    // one the lease ends and the assertions fail, which gives a text of its own.
    const std::vector<Case> cases = {
        {"daemon did not confirm, session running", true, false, false,
         std::string(kRestoreFailed) + "\n\n" + kStillRunning + "\n\n" + kManualHint},
        {"daemon did not confirm, no session", false, false, false,
         std::string(kRestoreFailed) + "\n\n" + kManualHint},
        {"daemon did not confirm where an administrator runs it", false, false, false,
         std::string(kRestoreFailed) + "\n\n" + kUnmaskHint, true},
        {"lease ended, assertions remain", true, true, true, kAssertionsRemain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate.reset();
        executor.runUntilIdle();
        application.replies.clear();
        *alerts = platform::ScriptedAlertPresenter();
        // Set back before the launch so that the new session starts under normal conditions; the
        // case's own value is applied after the start.
        assertions->failReleases = false;
        recoveryStore().clear();  // the previous case's session is not restored
        lidHelperAdministration.reset();
        // Must be in place before launch(). The last string is the command that kUnmaskHint
        // quotes.
        if (c.administered)
            lidHelperAdministration = platform::ServiceAdministration{
                "enable", "disable", "/opt/Zavrino.app",
                "sudo systemctl unmask --runtime sleep.target suspend.target hibernate.target "
                "hybrid-sleep.target"};
        launch();
        if (c.session) {
            // The confirmation appears only with a session. Queued without one, "Quit and Stop"
            // would be taken as the answer to the cleanup alert.
            startSession();
            alerts->choose("Quit and Stop");
        }
        lid->confirms = c.lidConfirms;
        assertions->failReleases = c.assertionsFail;
        alerts->choose("Cancel Quit");
        EXPECT_EQ(quit(), TerminateReply::later);

        ASSERT_EQ(alerts->shown().size(), c.session ? 2u : 1u);
        // The cleanup alert is the last one in either count: index 1 after a confirmation, index 0
        // without.
        const auto& alert = alerts->shown().back();
        EXPECT_EQ(alert.message, kCleanupMessage);
        EXPECT_EQ(alert.informativeText, c.text);
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Cancel Quit", "Quit"}));
        EXPECT_EQ(alert.defaultButton, 0u);
        EXPECT_EQ(application.replies, std::vector<bool>{false});
        EXPECT_FALSE(delegate->awaitingLidCleanup());
    }
}

// Something unexpected fails once the cleanup-failed alert is due: the request is still answered, with
// keep running, and a request the system made while the alert was up gets an answer of its own.
TEST_F(AppDelegateQuitTest, AnErrorAroundTheCleanupFailedAlertStillAnswersEveryRequestOnce) {
    struct Case {
        const char* name;
        bool systemQuitMeanwhile;
        bool resumeFails;
        // The replies in the order they are given. With {false, true} the plain quit is told to
        // keep running, and the system's own request is then let through.
        std::vector<bool> replies;
    };
    const std::vector<Case> cases = {
        {"the alert cannot be shown", false, false, {false}},
        {"a system quit while the alert is up, then the alert fails", true, false, {false, true}},
        {"Cancel Quit, and the coordinator cannot resume", false, true, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate.reset();
        executor.runUntilIdle();
        application.replies.clear();
        *alerts = platform::ScriptedAlertPresenter();
        sink->clear();
        recoveryStore().clear();
        // Set in each round, so a failure asked for by one case does not carry over to the next.
        lid->failResume = c.resumeFails;
        launch();
        startSession();
        lid->confirms = false;
        alerts->choose("Quit and Stop");
        if (c.resumeFails) {
            alerts->choose("Cancel Quit");
        } else {
            // The return type is written out because the body ends in a throw and has no return
            // statement; it would otherwise be deduced as void and not fit an alert's answer.
            alerts->respond([&](const platform::Alert&) -> std::size_t {
                if (c.systemQuitMeanwhile) {
                    // Accepted, unlike a request made during the cleanup itself: once the cleanup
                    // alert is up, the delegate takes a system quit as a new request.
                    EXPECT_EQ(request(platform::fourCharCode("shut")), TerminateReply::later);
                }
                throw std::runtime_error("the alert could not be shown");
            });
        }
        EXPECT_EQ(quit(), TerminateReply::later);
        // Gives the system's request time to be answered, including the 3 s after which its
        // fallback would step in.
        executor.advance(10);

        EXPECT_EQ(application.replies, c.replies);
        EXPECT_EQ(application.awaitingReplies(), 0) << "every request is answered";
        EXPECT_FALSE(delegate->awaitingLidCleanup());
        const auto messages = sink->messages();
        // rfind with position 0 matches only at the start of the message, so the error text that
        // follows the prefix is left open.
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
            return message.rfind("Quit cleanup failed: ", 0) == 0;
        }));
    }
}

TEST_F(AppDelegateQuitTest, CancelQuitKeepsRunningAndLetsTheCoordinatorRetry) {
    launch();
    startSession();
    lid->confirms = false;
    alerts->choose("Quit and Stop");
    alerts->choose("Cancel Quit");
    EXPECT_EQ(quit(), TerminateReply::later);
    EXPECT_EQ(application.replies, std::vector<bool>{false});
    EXPECT_EQ(session().phase(), AwakePhase::active) << "the session keeps running";
    EXPECT_FALSE(session().isQuitting());
    EXPECT_TRUE(recoveryStore().load());
    // "resume" comes after the failed exit and lets the protection carry on; without it the lid
    // side would stay in its terminating state.
    EXPECT_EQ(lid->events,
              (std::vector<std::string>{"start", "beginTermination", "prepareToExit", "resume"}));

    // Quitting works again afterwards.
    lid->confirms = true;
    alerts->choose("Quit and Stop");
    EXPECT_EQ(quit(), TerminateReply::later);
    // The replies are not cleared in between, so the list holds one for each accepted quit.
    EXPECT_EQ(application.replies, (std::vector<bool>{false, true}));
    EXPECT_FALSE(session().session());
}

TEST_F(AppDelegateQuitTest, CancelQuitAfterOnlyAssertionsFailedLeavesTheSessionStopped) {
    launch();
    startSession();
    // Set once the session is running, so that the failure hits the release during the quit. The
    // lid cleanup still confirms, which is why the session is stopped before the alert appears.
    assertions->failReleases = true;
    alerts->choose("Quit and Stop");
    alerts->choose("Cancel Quit");
    EXPECT_EQ(quit(), TerminateReply::later);
    EXPECT_EQ(application.replies, std::vector<bool>{false});
    EXPECT_FALSE(session().session()) << "not restored";
    // The session cannot be brought back, but the controller remembers that some assertions may
    // remain.
    EXPECT_TRUE(session().cleanupUnconfirmed());
    EXPECT_FALSE(session().isQuitting());
}

TEST_F(AppDelegateQuitTest, QuitAnywayPreparesTheControllerAgainAndTerminates) {
    launch();
    startSession();
    lid->confirms = false;
    alerts->choose("Quit and Stop");
    // The first answer is for the confirmation, the second for the cleanup alert, where "Quit"
    // means to go on despite the failure.
    alerts->choose("Quit");
    EXPECT_EQ(quit(), TerminateReply::later);
    EXPECT_EQ(application.replies, std::vector<bool>{true});
    EXPECT_FALSE(session().session());
    EXPECT_FALSE(recoveryStore().load());
    // The unconfirmed lease does not keep the assertions: the controller has released them before
    // the application ends.
    EXPECT_TRUE(assertions->held.empty());

    // Assertions that would not go: "Quit" tries again and terminates whatever the result.
    delegate.reset();
    executor.runUntilIdle();
    application.replies.clear();
    launch();
    startSession();
    // Set after the start, with the lid confirming, so this time the assertions alone are what
    // fails.
    assertions->failReleases = true;
    lid->confirms = true;
    alerts->choose("Quit and Stop");
    alerts->choose("Quit");
    EXPECT_EQ(quit(), TerminateReply::later);
    EXPECT_EQ(application.replies, std::vector<bool>{true});
}

TEST_F(AppDelegateQuitTest, ASystemQuitWhoseCleanupFailsTerminatesWithoutAnAlert) {
    launch();
    startSession();
    lid->confirms = false;
    // No answer is queued, because a system quit waits for nobody: neither the confirmation nor
    // the cleanup alert may appear.
    EXPECT_EQ(quit(platform::fourCharCode("quia")), TerminateReply::later);
    EXPECT_EQ(application.replies, std::vector<bool>{true});
    EXPECT_TRUE(alerts->shown().empty());
    EXPECT_FALSE(session().session());
    EXPECT_FALSE(recoveryStore().load());
}

TEST_F(AppDelegateQuitTest, AnUpdateRelaunchKeepsTheRecordAndTheNextLaunchResumesTheSession) {
    launch();
    startSession(AwakeDuration::indefinitely);
    // Moves the time away from the session's start, so the comparison below can only hold if the
    // update time was stamped by the restart hook.
    clock.advance(30);
    delegate->handleUpdateWillRestart();
    EXPECT_TRUE(delegate->updateRestart());
    ASSERT_TRUE(recoveryStore().load());
    EXPECT_EQ(recoveryStore().load()->updateAt, clock.now());

    EXPECT_EQ(quit(), TerminateReply::later) << "no confirmation";
    EXPECT_TRUE(alerts->shown().empty());
    EXPECT_EQ(application.replies, std::vector<bool>{true});
    EXPECT_FALSE(session().session());
    ASSERT_TRUE(recoveryStore().load()) << "kept for the relaunched application";
    // The clock has not moved since the hook, so an equal time means that the quit left the stamp
    // as it was.
    EXPECT_EQ(recoveryStore().load()->updateAt, clock.now());
    EXPECT_TRUE(assertions->held.empty());

    // The relaunched application, 20 seconds later.
    delegate.reset();
    executor.runUntilIdle();
    clock.advance(20);
    launch();
    ASSERT_TRUE(session().session());
    EXPECT_EQ(session().session()->duration, AwakeDuration::indefinitely);
    EXPECT_EQ(session().recoveryMessage(), "Previous keep-awake session restored.");
}

TEST_F(AppDelegateQuitTest, AnAbortedUpdateClearsTheRecordsUpdateTimeAndResumesLidProtection) {
    launch();
    startSession(AwakeDuration::indefinitely);
    delegate->handleUpdateWillRestart();
    ASSERT_TRUE(recoveryStore().load()->updateAt);

    delegate->handleUpdateAborted();
    EXPECT_FALSE(delegate->updateRestart());
    ASSERT_TRUE(recoveryStore().load());
    // The record itself stays, because the session is still running; just the update time goes.
    EXPECT_FALSE(recoveryStore().load()->updateAt);
    EXPECT_EQ(lid->events.back(), "resume");

    // With the restart flag cleared, a quit is no longer taken for the relaunch and has to be
    // confirmed again.
    alerts->choose("Cancel");
    EXPECT_EQ(quit(), TerminateReply::cancel) << "a quit asks again";
}

TEST_F(AppDelegateQuitTest, TheUpdateFrameworkGoesThroughTheDelegatesHooks) {
    launch();
    startSession(AwakeDuration::indefinitely);
    // The offer alone takes the update through preparation to the relaunch, with no alert to
    // answer on the way.
    framework->offerUpdate();
    executor.runUntilIdle();
    EXPECT_EQ(lid->events, (std::vector<std::string>{"start", "beginTermination", "awaitSetupOperation",
                                                     "prepareToExit"}));
    EXPECT_EQ(relaunches, 1);
    EXPECT_TRUE(delegate->updateRestart());
    EXPECT_EQ(session().phase(), AwakePhase::active) << "the session runs until the relaunch's quit";
    EXPECT_TRUE(recoveryStore().load()->updateAt);

    // The framework gives a later update up: the abort hook runs.
    lid->confirms = false;
    alerts->choose("Cancel");
    framework->offerUpdate();
    executor.runUntilIdle();
    EXPECT_FALSE(delegate->updateRestart());
    EXPECT_FALSE(recoveryStore().load()->updateAt);
}

TEST_F(AppDelegateQuitTest, ACancellationOutOfTheCleanupIsAnUnconfirmedCleanupThatStillGetsItsReply) {
    launch();
    startSession();
    // The cleanup ends by cancellation instead of a result. If that slipped past the quit, the
    // system would wait for a reply and later quits would be refused.
    lid->cleanupCancelled = true;
    alerts->choose("Quit and Stop");
    alerts->choose("Cancel Quit");
    EXPECT_EQ(quit(), TerminateReply::later);
    ASSERT_EQ(alerts->shown().size(), 2u);
    EXPECT_EQ(alerts->shown()[1].message, kCleanupMessage);
    EXPECT_EQ(application.replies, std::vector<bool>{false}) << "exactly one reply";
    EXPECT_FALSE(delegate->awaitingLidCleanup());
    EXPECT_EQ(session().phase(), AwakePhase::active);

    // The next quit is not refused: it asks, cleans up and quits.
    lid->cleanupCancelled = false;
    alerts->choose("Quit and Stop");
    EXPECT_EQ(quit(), TerminateReply::later);
    EXPECT_EQ(application.replies, (std::vector<bool>{false, true}));
}

TEST_F(AppDelegateQuitTest, ACancellationOutOfTheCleanupBeforeAnUpdateShowsTheRetryAlert) {
    launch();
    startSession(AwakeDuration::indefinitely);
    // Both waits are cancelled. The preparation goes on after the first, as "prepareToExit" in the
    // events shows, and stops at the second.
    lid->operationCancelled = true;
    lid->cleanupCancelled = true;
    alerts->choose("Cancel");
    framework->offerUpdate();
    executor.runUntilIdle();
    EXPECT_EQ(lid->events, (std::vector<std::string>{"start", "beginTermination", "awaitSetupOperation",
                                                     "prepareToExit", "resume"}))
        << "the cancelled operation counts as ended; the cleanup as unconfirmed";
    ASSERT_EQ(alerts->shown().size(), 1u);
    EXPECT_EQ(alerts->shown()[0].message, kCleanupMessage);
    EXPECT_EQ(alerts->shown()[0].buttons, (std::vector<std::string>{"Try Again", "Cancel"}));
    EXPECT_EQ(relaunches, 0);
    // Cancelling the retry alert does not discard the update; it stays deferred for a later
    // attempt.
    EXPECT_TRUE(delegate->updater()->hasDeferredInstallation());
}

TEST_F(AppDelegateQuitTest, AnUpdateAbortedDuringItsCleanupEndsWithoutAnAlert) {
    launch();
    startSession(AwakeDuration::indefinitely);
    // The delay keeps the cleanup open after runUntilIdle(), so the abort arrives in the middle of
    // it.
    lid->delay = 10;
    framework->offerUpdate();
    executor.runUntilIdle();
    framework->abortUpdate("The update was cancelled.");
    // The cleanup confirms only now, after the abort. Its result must lead neither to a relaunch
    // nor to an alert.
    executor.advance(10);
    EXPECT_TRUE(alerts->shown().empty());
    EXPECT_EQ(relaunches, 0);
    EXPECT_EQ(lid->events.back(), "resume");
}

TEST_F(AppDelegateQuitTest, WithoutLidProtectionTheCleanupIsConfirmedAtOnce) {
    // Has to be set before launch(), when the delegate gets its protection.
    withLid = false;
    launch();
    startSession();
    alerts->choose("Quit and Stop");
    EXPECT_EQ(quit(), TerminateReply::later);
    EXPECT_EQ(application.replies, std::vector<bool>{true});

    bool installAllowed = false;
    // Captures nothing and takes its arguments by value, so the coroutine's frame holds all it
    // needs. The variable behind out must outlive the run, which it does because the executor is
    // drained before the test goes on.
    auto check = [](std::weak_ptr<AppDelegate> weak, bool* out) -> runtime::Task<void> {
        *out = co_await AppDelegate::prepareForUpdateInstall(weak);
    };
    runtime::spawn(executor, check(delegate, &installAllowed));
    executor.runUntilIdle();
    EXPECT_TRUE(installAllowed);

    // Starts as true, so the false below must have been written by the coroutine. The variable
    // above starts as false for the same reason.
    bool goneAllowed = true;
    runtime::spawn(executor, check(std::weak_ptr<AppDelegate>(), &goneAllowed));
    executor.runUntilIdle();
    EXPECT_FALSE(goneAllowed) << "a delegate that is gone answers false";
}

TEST_F(AppDelegateQuitTest, ThePowerOffNoticeStopsTheSessionAtOnceWithoutItsRecord) {
    launch();
    startSession();
    powerOffNotice();
    EXPECT_TRUE(delegate->systemTerminating());
    EXPECT_FALSE(session().session());
    EXPECT_EQ(session().lastStopReason(), StopReason::applicationExit);
    EXPECT_FALSE(recoveryStore().load());
    EXPECT_TRUE(application.replies.empty()) << "no quit request yet";
    // The notice by itself begins no cleanup; that waits for the quit request, which may not come.
    EXPECT_EQ(lid->events, std::vector<std::string>{"start"}) << "the lease is not touched";
}

// A shut-down or log-out that another application cancels never sends the quit request. The person's
// own next start must work again, and once a session runs a quit must ask again.
TEST_F(AppDelegateQuitTest, AfterACancelledShutDownThePersonsNextStartIsHonouredAndQuitAsksAgain) {
    for (const bool fromShortcut : {false, true}) {
        SCOPED_TRACE(fromShortcut ? "from the shortcut" : "from the menu");
        delegate.reset();
        executor.runUntilIdle();
        *alerts = platform::ScriptedAlertPresenter();
        launch();
        startSession();
        powerOffNotice();
        ASSERT_FALSE(session().session());
        // The notice stops the session but does not put the controller into its quitting state, in
        // which starts are refused.
        EXPECT_FALSE(session().isQuitting()) << "the menu's start items stay enabled";

        // Both ways of starting must lift the mark that the notice left on the delegate.
        if (fromShortcut)
            shortcuts.release("toggleZavrino");
        else
            session().start(AwakeDuration::twoHours);
        executor.runUntilIdle();
        ASSERT_TRUE(session().session());
        EXPECT_EQ(session().phase(), AwakePhase::active);
        // If this stayed set, the quit below would pass for the system's and end the new session
        // without asking.
        EXPECT_FALSE(delegate->systemTerminating());

        alerts->choose("Cancel");
        EXPECT_EQ(quit(), TerminateReply::cancel);
        ASSERT_EQ(alerts->shown().size(), 1u);
        EXPECT_EQ(alerts->shown()[0].message, kConfirmMessage);
        EXPECT_TRUE(session().session());
    }
}

TEST_F(AppDelegateQuitTest, APowerOffNoticeDuringAnAcceptedQuitKeepsStartsRefused) {
    launch();
    startSession();
    // Keeps the accepted quit waiting for its cleanup while the notice and the start attempt
    // arrive.
    lidAnswersAfter(25, true);
    alerts->choose("Quit and Stop");
    EXPECT_EQ(quit(), TerminateReply::later);
    powerOffNotice();
    // Here the controller is quitting, unlike after a notice alone, because a quit has already
    // been accepted. The start that follows must therefore have no effect.
    EXPECT_TRUE(session().isQuitting());
    session().start(AwakeDuration::oneHour);
    EXPECT_FALSE(session().session());
    executor.advance(25);
    EXPECT_EQ(application.replies, std::vector<bool>{true});
}

TEST_F(AppDelegateQuitTest, APowerOffNoticeWhileTheConfirmationIsShowingStopsTheSession) {
    launch();
    startSession();
    // Index 0 is Cancel, so this quit is refused. The session ends all the same, because the
    // notice arrived while the alert was up.
    alerts->respond([&](const platform::Alert&) {
        workspace.post(platform::WorkspaceNotice::willPowerOff);
        executor.runUntilIdle();  // the nested event loop of the alert
        return std::size_t{0};
    });
    EXPECT_EQ(quit(), TerminateReply::cancel);
    EXPECT_FALSE(session().session());
    EXPECT_TRUE(delegate->systemTerminating());
    // No answer is queued for this request: the notice marked the system as terminating, so no
    // confirmation is due.
    EXPECT_EQ(quit(), TerminateReply::later) << "the next request is the system's";
    // One reply for two requests, since the cancelled one was already answered by its return
    // value.
    EXPECT_EQ(application.replies, std::vector<bool>{true});
}

}  // namespace
}  // namespace zavrino
