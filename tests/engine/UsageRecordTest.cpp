/*
 * Pins, in two tables, the text and title of each outcome and the title a record gets from its
 * preset, custom length and end date, so that a renamed stored outcome, which would make saved
 * histories unreadable, fails here.
 */
#include "app/engine/UsageRecord.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zavrino {
namespace {

using Outcome = UsageRecord::Outcome;

TEST(UsageRecordTest, OutcomesAreStoredByTheirCaseNamesAndTitledForTheList) {
    struct Case {
        Outcome outcome;
        const char* stored;
        const char* title;
    };
    const Case cases[] = {
        {Outcome::running, "running", "Recording in progress"},
        {Outcome::suspended, "suspended", "Paused during system sleep"},
        {Outcome::manual, "manual", "Stopped manually"},
        {Outcome::expired, "expired", "Duration ended"},
        {Outcome::battery, "battery", "Switched to battery power"},
        {Outcome::lowBattery, "lowBattery", "Low battery"},
        {Outcome::thermal, "thermal", "Thermal Protection"},
        {Outcome::quit, "quit", "App quit"},
        {Outcome::replaced, "replaced", "Replaced by another session"},
        {Outcome::interrupted, "interrupted", "Session interrupted"},
        {Outcome::failed, "failed", "Session failed"},
        {Outcome::recordingOff, "recordingOff", "Recording turned off"},
    };
    // Equal sizes make sure that a newly added outcome also gets a row. The loop then compares by
    // position, so a row has to stand in declaration order.
    ASSERT_EQ(std::size(cases), Outcome::allCases().size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(Outcome::allCases()[i], c.outcome) << "declaration order at " << i;
        EXPECT_EQ(c.outcome.toString(), c.stored);
        EXPECT_EQ(Outcome::fromString(c.stored), c.outcome);
        EXPECT_EQ(c.outcome.outcomeTitle(), c.title);
        // Running and suspended are the two open states; the store turns them into interrupted
        // when it loads a history left behind.
        EXPECT_EQ(c.outcome.isOpen(), c.outcome == Outcome::running || c.outcome == Outcome::suspended);
    }
    // Matching is exact: a capital letter, a trailing space and an underscore form all fail.
    for (const char* unknown : {"Running", "paused", "", "recording_off", "running "})
        EXPECT_EQ(Outcome::fromString(unknown), std::nullopt) << unknown;
}

TEST(UsageRecordTest, TitleNamesTheKindOfSession) {
    struct Case {
        std::optional<std::int64_t> preset;
        std::optional<double> customSeconds;
        std::optional<Date> endDate;
        const char* title;
    };
    const Date end = Date::fromReferenceSeconds(8e8);
    // An end date wins over a custom length, which wins over a preset. With neither, a preset of
    // 0, no preset and a number that is no known duration, such as 5, read as indefinite.
    const Case cases[] = {
        {0, std::nullopt, std::nullopt, "Indefinitely"},
        {std::nullopt, std::nullopt, std::nullopt, "Indefinitely"},
        {5, std::nullopt, std::nullopt, "Indefinitely"},
        {600, std::nullopt, std::nullopt, "10 Minutes"},
        {3600, std::nullopt, std::nullopt, "1 Hour"},
        {43200, std::nullopt, std::nullopt, "12 Hours"},
        {std::nullopt, 90.0, std::nullopt, "Custom countdown"},
        {3600, 90.0, std::nullopt, "Custom countdown"},
        {std::nullopt, 90.0, end, "Specified end time"},
        {std::nullopt, std::nullopt, end, "Specified end time"},
    };
    for (const auto& c : cases) {
        UsageRecord record;
        record.preset = c.preset;
        record.customSeconds = c.customSeconds;
        record.endDate = c.endDate;
        EXPECT_EQ(record.recordTitle(), c.title) << c.preset.value_or(-1);
    }
}

}  // namespace
}  // namespace zavrino
