/*
 * Checks the draft of a custom time without a view: its starting values, how it resolves an entry
 * to an end date, and which writes reach observers. Each test gets a new draft made at the manual
 * clock's present time, so expected ends are offsets from that moment. Resolving takes the current
 * time as an argument, so those tests pass in dates and leave the clock alone. The observer test
 * drains the manual executor before each count.
 */
#include "app/shell/CustomTimeDraft.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/ObservationTracking.hpp"

namespace zavrino {
namespace {

using Mode = CustomTimeDraft::Mode;

class CustomTimeDraftTest : public ::testing::Test {
  protected:
    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};
    // Members are initialized in declaration order: the clock must exist before the executor and
    // this date, and both of those before the draft.
    Date created = clock.now();
    CustomTimeDraft draft{executor, created};
};

TEST_F(CustomTimeDraftTest, ANewDraftOffersFiftyTwoMinutesAndAnEndOneHourAfterItsCreation) {
    EXPECT_EQ(draft.mode(), Mode::countdown);
    EXPECT_EQ(draft.hours(), 0);
    EXPECT_EQ(draft.minutes(), 52);
    EXPECT_EQ(draft.endTime(), created.adding(3600));
    EXPECT_FALSE(draft.replacesSession());
    EXPECT_EQ(draft.submissionMessage(), std::nullopt);
    EXPECT_EQ(draft.resolvedEnd(created), created.adding(52 * 60));
}

TEST_F(CustomTimeDraftTest, ACountdownResolvesToNowPlusItsLengthWhenItLastsAtLeastOneMinute) {
    struct Case {
        int hours;
        int minutes;
        std::optional<double> seconds;
    };
    // The last row is 999 * 3600 + 59 * 60 = 3,599,940 seconds.
    const Case cases[] = {
        {0, 0, std::nullopt},
        {0, 1, 60},
        {1, 0, 3600},
        {999, 59, 3'599'940},
    };
    // Differs from the creation date, so an end counted from creation would fail here.
    Date now = created.adding(12345.5);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hours) + " h " + std::to_string(c.minutes) + " min");
        draft.setHours(c.hours);
        draft.setMinutes(c.minutes);
        std::optional<Date> expected;
        if (c.seconds)
            expected = now.adding(*c.seconds);
        EXPECT_EQ(draft.resolvedEnd(now), expected);
    }
}

TEST_F(CustomTimeDraftTest, CountdownSecondsDoNotOverflowForLargeEntries) {
    // 2,000,000 hours are 7,200,000,000 seconds, more than a 32-bit int can hold, so the
    // multiplication has to be done in a wider type.
    draft.setHours(2'000'000);
    draft.setMinutes(0);
    EXPECT_EQ(draft.countdownSeconds(), 7'200'000'000LL);
    EXPECT_EQ(draft.resolvedEnd(created), created.adding(7'200'000'000.0));
}

TEST_F(CustomTimeDraftTest, AnEndTimeMustLieStrictlyAfterNow) {
    draft.setMode(Mode::endTime);
    Date end = draft.endTime();
    // One millisecond before the end is still early enough; the end itself is not.
    EXPECT_EQ(draft.resolvedEnd(end.adding(-0.001)), end);
    EXPECT_EQ(draft.resolvedEnd(end), std::nullopt);
    EXPECT_EQ(draft.resolvedEnd(end.adding(1)), std::nullopt);
    // The countdown fields do not matter in end-time mode, and the end time not in countdown mode.
    draft.setHours(0);
    draft.setMinutes(0);
    EXPECT_EQ(draft.resolvedEnd(created), end);
    draft.setMode(Mode::countdown);
    EXPECT_EQ(draft.resolvedEnd(end.adding(1)), std::nullopt);
}

TEST_F(CustomTimeDraftTest, OnlyRealChangesNotifyObservers) {
    int changes = 0;
    runtime::Subscription tracking;
    // Held in a std::function captured by reference, so that the change callback can call it again
    // and renew the tracking after each report.
    std::function<void()> track = [&] {
        tracking = runtime::withObservationTracking(
            [&] {
                (void)draft.mode();
                (void)draft.hours();
                (void)draft.minutes();
                (void)draft.endTime();
                (void)draft.replacesSession();
                (void)draft.submissionMessage();
            },
            [&] {
                ++changes;
                track();
            });
    };
    track();

    // Each of these writes repeats the value the draft already has.
    draft.setMode(Mode::countdown);
    draft.setHours(0);
    draft.setMinutes(52);
    draft.setEndTime(created.adding(3600));
    draft.setReplacesSession(false);
    draft.setSubmissionMessage(std::nullopt);
    executor.runUntilIdle();
    EXPECT_EQ(changes, 0);

    // Each edit differs from what the draft holds at that point, including one message replaced by
    // another, so edit i must bring the count to i + 1.
    const std::vector<std::function<void()>> edits = {
        [&] { draft.setMode(Mode::endTime); },
        [&] { draft.setHours(3); },
        [&] { draft.setMinutes(7); },
        [&] { draft.setEndTime(created.adding(60)); },
        [&] { draft.setReplacesSession(true); },
        [&] { draft.setSubmissionMessage("Refused"); },
        [&] { draft.setSubmissionMessage("Refused again"); },
        [&] { draft.setSubmissionMessage(std::nullopt); },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        edits[i]();
        executor.runUntilIdle();
        EXPECT_EQ(changes, static_cast<int>(i + 1)) << "edit " << i;
    }
}

}  // namespace
}  // namespace zavrino
