/*
 * Checks how quit requests are decided and how four-character reason codes are packed. Each
 * request goes to the delegate, whose answer cancels it, lets it through or puts it off; a put-off
 * request waits until a later reply settles it. The scripted delegate supplies the answers in
 * order and reads the current reason from the same object that is asking it, so a test can compare
 * what was visible during the answer with what is visible afterwards. The captured log shows which
 * replies found no request waiting.
 */
#include "platform/TerminationRequests.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "platform/FourCharCode.hpp"

namespace zavrino::platform {
namespace {

/// Answers quit requests from a script and notes the reason it saw each time.
class ScriptedDelegate final : public ApplicationDelegate {
  public:
    explicit ScriptedDelegate(TerminationRequests& requests) : requests_(requests) {}

    void applicationDidFinishLaunching() override {}
    // Reads the reason before running the nested action, so seenReasons lists an outer request
    // ahead of one made inside it.
    TerminateReply applicationShouldTerminate() override {
        seenReasons.push_back(requests_.currentReason());
        if (whileAnswering) {
            // Emptied before the call because the action may make another request, which re-enters
            // this method; left in place, it would run again at each level without end.
            auto action = std::exchange(whileAnswering, nullptr);
            action();
        }
        // Taken only after the nested action, so an inner request uses up the front answer and the
        // outer one gets the next. An empty script answers cancel.
        const TerminateReply answer = answers.empty() ? TerminateReply::cancel : answers.front();
        if (!answers.empty()) {
            answers.pop_front();
        }
        return answer;
    }
    bool applicationShouldHandleReopen(bool) override { return false; }

    std::deque<TerminateReply> answers;
    std::vector<std::optional<std::uint32_t>> seenReasons;
    /// Runs once inside the next answer, like a modal alert's nested event loop.
    std::function<void()> whileAnswering;

  private:
    TerminationRequests& requests_;
};

struct Fixture {
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    TerminationRequests requests{Logger("com.quillmarsh.zavrino", "Application", sink)};
    ScriptedDelegate delegate{requests};
    // The delegate needs requests to exist first, so it can only be registered once both members
    // are built.
    Fixture() { requests.setDelegate(&delegate); }
};

TEST(FourCharCodeTest, PacksTheFourCharactersBigEndian) {
    // The first character lands in the highest byte: q, u, i, a are 0x71, 0x75, 0x69, 0x61.
    EXPECT_EQ(fourCharCode("quia"), 0x71756961u);
    EXPECT_EQ(kQuitReasonShutDown, 0x73687574u);
    EXPECT_EQ(kQuitReasonRestart, 0x72657374u);
    EXPECT_EQ(kQuitReasonReallyLogOut, 0x726c676fu);
    // Three or five characters throw; a short code is not padded, nor a long one cut.
    EXPECT_THROW(fourCharCode("qui"), std::invalid_argument);
    EXPECT_THROW(fourCharCode("quiaa"), std::invalid_argument);
}

TEST(TerminationRequestsTest, WithoutADelegateEveryRequestQuits) {
    TerminationRequests requests{
        Logger("com.quillmarsh.zavrino", "Application", std::make_shared<CapturingLogSink>())};
    EXPECT_EQ(requests.request(std::nullopt), TerminationRequests::Outcome::terminateNow);
}

TEST(TerminationRequestsTest, TheDelegatesAnswerDecidesAndEachLaterRequestTakesOneReply) {
    struct Case {
        const char* name;
        TerminateReply answer;
        std::vector<bool> replies;
        TerminationRequests::Outcome outcome;
        std::vector<bool> quits;  // what each reply answered
        int ignoredReplies;
    };
    const Case cases[] = {
        {"cancel keeps running; a reply then is ignored",
         TerminateReply::cancel,
         {true},
         TerminationRequests::Outcome::keepRunning,
         {false},
         1},
        {"later then true quits",
         TerminateReply::later,
         {true},
         TerminationRequests::Outcome::awaitingReply,
         {true},
         0},
        {"later then false keeps running",
         TerminateReply::later,
         {false},
         TerminationRequests::Outcome::awaitingReply,
         {false},
         0},
        {"a second reply is ignored",
         TerminateReply::later,
         {false, true},
         TerminationRequests::Outcome::awaitingReply,
         {false, false},
         1},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.delegate.answers = {c.answer};
        EXPECT_EQ(f.requests.request(std::nullopt), c.outcome) << c.name;
        std::vector<bool> quits;
        for (const bool reply : c.replies) {
            quits.push_back(f.requests.reply(reply));
        }
        EXPECT_EQ(quits, c.quits) << c.name;
        // Zero after each case: cancel never opened a wait, and the first reply closes the one
        // that later opened.
        EXPECT_EQ(f.requests.awaitingReplies(), 0) << c.name;
        // Only ignored replies may log. In the last case, false settles the request and true then
        // finds nothing waiting, which gives one line.
        EXPECT_EQ(static_cast<int>(f.sink->lines().size()), c.ignoredReplies) << c.name;
        for (const auto& line : f.sink->lines()) {
            EXPECT_EQ(line.level, LogLevel::error) << c.name;
        }
    }
}

TEST(TerminationRequestsTest, TheReasonIsKnownOnlyWhileTheDelegateAnswers) {
    Fixture f;
    f.requests.request(kQuitReasonQuitAll);
    f.requests.request(std::nullopt);
    // The empty second entry shows that the first request's reason does not linger into the next.
    EXPECT_EQ(f.delegate.seenReasons,
              (std::vector<std::optional<std::uint32_t>>{kQuitReasonQuitAll, std::nullopt}));
    EXPECT_EQ(f.requests.currentReason(), std::nullopt);
}

TEST(TerminationRequestsTest, ARequestInsideAnAnswerHasItsOwnReasonAndLeavesTheOuterOnesIntact) {
    Fixture f;
    f.delegate.answers = {TerminateReply::cancel, TerminateReply::later};  // inner first, then outer
    std::optional<std::uint32_t> outerReasonAfterInner;
    f.delegate.whileAnswering = [&] {
        EXPECT_EQ(f.requests.request(kQuitReasonQuitAll), TerminationRequests::Outcome::keepRunning);
        // Read while the outer request is still being answered, after the inner one has finished;
        // the inner quit-all reason must have been taken back by then.
        outerReasonAfterInner = f.requests.currentReason();
    };
    EXPECT_EQ(f.requests.request(std::nullopt), TerminationRequests::Outcome::awaitingReply);
    EXPECT_EQ(f.delegate.seenReasons,
              (std::vector<std::optional<std::uint32_t>>{std::nullopt, kQuitReasonQuitAll}));
    EXPECT_EQ(outerReasonAfterInner, std::nullopt);
    // The inner request was cancelled, so only the outer one waits and a single reply settles it.
    EXPECT_EQ(f.requests.awaitingReplies(), 1);
    EXPECT_TRUE(f.requests.reply(true));
}

}  // namespace
}  // namespace zavrino::platform
