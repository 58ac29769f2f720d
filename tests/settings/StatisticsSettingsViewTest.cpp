/*
 * Checks the statistics tab against a store that reads its history from a file in a temporary
 * folder. A test writes the history first, then lets `makeTab` create the store and the tab over
 * it, and looks up the widgets by object name. Time passes only when the manual executor is
 * advanced, which moves the clock and runs the refresh passes that are due; `settle` then lets the
 * widgets catch up. Tests that need the store before the tab is visible call `makeTab` themselves,
 * since `show` builds a tab only if there is none.
 */
#include "app/settings/StatisticsSettingsView.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ScriptedAlertPresenter.hpp"
#include "SettingsTestSupport.hpp"
#include "TempDir.hpp"
#include "app/engine/UsageHistoryFile.hpp"
#include "app/settings/UsageChartCanvas.hpp"
#include "app/settings/UsageStatisticsChart.hpp"
#include "foundation/Paths.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/qt/DisclosureGroup.hpp"
#include "platform/qt/FittedLabel.hpp"
#include "platform/qt/FormPanel.hpp"
#include "platform/qt/GroupedForm.hpp"
#include "platform/qt/Switch.hpp"
#include "platform/qt/SymbolImage.hpp"
#include "platform/qt/TextStyle.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"

namespace zavrino {
namespace {

using Outcome = UsageRecord::Outcome;
using testing::mondayMarch9;

/// Monday, 9 March 2026, 10:00 UTC.
const Date kNow = mondayMarch9().adding(10 * 3600);

// `hoursAgo` places the start relative to `kNow`, and `seconds` is the length, independent of it.
// The preset is one hour in each record, which the rows show as "1 Hour".
UsageRecord record(Outcome outcome, double hoursAgo, double seconds) {
    UsageRecord r;
    r.id = Uuid::random();
    r.startedAt = kNow.adding(-hoursAgo * 3600);
    r.seconds = seconds;
    r.preset = 3600;
    r.outcome = outcome;
    return r;
}

/// `count` closed records, newest first.
std::vector<UsageRecord> records(int count) {
    std::vector<UsageRecord> list;
    // Record i starts 1 + i hours ago and lasts one hour, so the records join without overlapping:
    // the first runs from 09:00 to 10:00, the second from 08:00 to 09:00.
    for (int i = 0; i < count; ++i)
        list.push_back(record(Outcome::expired, 1 + i, 3600));
    return list;
}

/// A history holding `list` as its records and counting them in its totals.
UsageStatisticsSnapshot historyOf(const std::vector<UsageRecord>& list) {
    // The per-day totals stay empty. A test that expects time under today or in the chart has to
    // fill `days` itself, even if the records lie on that day.
    UsageStatisticsSnapshot history;
    history.records = list;
    history.totalSessions = static_cast<std::int64_t>(list.size());
    for (const UsageRecord& r : list)
        history.totalSeconds += r.seconds;
    return history;
}

class StatisticsSettingsViewTest : public testing::TabTest<StatisticsSettingsView> {
  public:
    // `paths` belongs to the base class and is therefore ready here. The wall clock is set before
    // any store exists, so that its first idea of today is 9 March.
    StatisticsSettingsViewTest() : location(UsageHistoryFile::defaultLocation(paths)) {
        clock.setWallNow(kNow);
    }
    ~StatisticsSettingsViewTest() override {
        // This class's members die before those of `TabTest`, so without the reset `alerts` would
        // be gone while the tab built with it still existed. The store follows the tab, and the
        // executor then runs what either has left posted while the clock is still there.
        tab.reset();
        store.reset();
        executor.runUntilIdle();
    }

    void writeHistory(const UsageStatisticsSnapshot& snapshot) { UsageHistoryFile(location).write(snapshot); }
    // Writes text that `UsageHistoryFile` would not produce. The folder has to be created here,
    // because an output stream creates the file but not its parents.
    void writeRaw(const std::string& text) {
        std::filesystem::create_directories(location.parent_path());
        std::ofstream(location, std::ios::binary) << text;
    }

    void makeTab() override {
        // Elapsed time and wall time come from the same manual clock, so one `advance` moves both
        // the length of a running session and the date.
        store = UsageStatisticsStore::create(
            defaults, location, executor, [this] { return clock.continuousNow(); },
            [this] { return clock.now(); }, testing::utcCalendar());
        tab = std::make_unique<StatisticsSettingsView>(store, executor, alerts, testing::utcCalendar());
        tab->resize(480, StatisticsSettingsView::kHeight);
    }
    QString value(const char* name) { return child<QLabel>(name)->text(); }

    /// The shown record rows, top to bottom.
    std::vector<platform::DisclosureGroup*> rows() {
        // Hidden rows are left out, so the count follows what a person sees rather than how many
        // row widgets exist.
        std::vector<platform::DisclosureGroup*> shown;
        for (auto* row : tab->findChildren<platform::DisclosureGroup*>(QStringLiteral("recordRow")))
            if (row->isVisibleTo(tab.get()))
                shown.push_back(row);
        // `findChildren` follows the order of the object tree, which need not be the order on
        // screen; the position in the panel's layout is. The rows must share one panel, since `b`
        // is looked up in the layout of `a`'s parent.
        std::sort(shown.begin(), shown.end(), [](QWidget* a, QWidget* b) {
            auto* panel = static_cast<platform::FormPanel*>(a->parentWidget());
            return panel->rowLayout()->indexOf(a) < panel->rowLayout()->indexOf(b);
        });
        return shown;
    }
    std::vector<std::string> shownIds() {
        std::vector<std::string> ids;
        for (auto* row : rows())
            ids.push_back(row->property("recordId").toString().toStdString());
        return ids;
    }
    // A `count` beyond the end of the list gives the whole list, so a caller can ask for more
    // records than there are.
    static std::vector<std::string> idsOf(const std::vector<UsageRecord>& list, std::size_t count) {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < count && i < list.size(); ++i)
            ids.push_back(list[i].id.toString());
        return ids;
    }
    template <class W = QLabel>
    static W* inRow(QWidget* row, const char* name) {
        return row->findChild<W*>(QString::fromLatin1(name));
    }

    std::filesystem::path location;
    platform::ScriptedAlertPresenter alerts;
    std::shared_ptr<UsageStatisticsStore> store;
};

TEST_F(StatisticsSettingsViewTest, WhatTheStoreHoldsIsWhatShows) {
    // `rows` is the number visible before "Show more records" is pressed. `recordingOff` has a
    // default, so only the case that turns recording off has to name it.
    struct Shown {
        const char* today;
        const char* totalTime;
        const char* sessions;
        bool emptyState;
        std::size_t rows;
        bool showMore;
        bool clearEnabled;
        std::optional<std::string> problem;
        bool recordingOff = false;
    };
    struct Case {
        const char* name;
        // Runs before the store is created. It writes the file or the defaults and leaves in the
        // list the records whose ids the rows must show; a case without records leaves it empty.
        std::function<void(StatisticsSettingsViewTest&, std::vector<UsageRecord>&)> prepare;
        Shown shown;
    };
    // Today comes from `days` and not from the records: five one-hour records with 5400 s entered
    // for the day give "1 hr, 30 min" today and "5 hr" in total, while three records without a day
    // entry give "0 min" today. At most three rows show at first, yet the button is offered for
    // three records and even for one. An unreadable file has nothing to show, but clearing stays
    // enabled as the way to start again.
    const std::vector<Case> cases = {
        {"a fresh store", [](auto&, auto&) {}, {"0 min", "0 min", "0", true, 0, false, false, std::nullopt}},
        {"totals without records",
         [](StatisticsSettingsViewTest& t, auto&) {
             UsageStatisticsSnapshot old;
             old.totalSeconds = 7260;
             old.totalSessions = 1234;
             t.writeHistory(old);
         },
         {"0 min", "2 hr, 1 min", "1,234", true, 0, false, true, std::nullopt}},
        {"an unreadable file",
         [](StatisticsSettingsViewTest& t, auto&) { t.writeRaw("{\"version\": 2}"); },
         {"0 min", "0 min", "0", true, 0, false, true,
          "Statistics could not be loaded. Clear the data to start again."}},
        {"five records",
         [](StatisticsSettingsViewTest& t, std::vector<UsageRecord>& list) {
             list = records(5);
             UsageStatisticsSnapshot history = historyOf(list);
             history.days["2026-03-09"] = 5400;
             t.writeHistory(history);
         },
         {"1 hr, 30 min", "5 hr", "5", false, 3, true, true, std::nullopt}},
        {"three records",
         [](StatisticsSettingsViewTest& t, std::vector<UsageRecord>& list) {
             list = records(3);
             t.writeHistory(historyOf(list));
         },
         {"0 min", "3 hr", "3", false, 3, true, true, std::nullopt}},
        {"recording off",
         [](StatisticsSettingsViewTest& t, std::vector<UsageRecord>& list) {
             list = records(1);
             t.writeHistory(historyOf(list));
             t.defaults.set(platform::PropertyValue(false), UsageStatisticsStore::kEnabledKey);
         },
         {"0 min", "1 hr", "1", false, 1, true, true, std::nullopt, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder and one set of defaults, so both are put back to a fresh
        // installation. Removing a file that does not exist is no error, which covers the first
        // case.
        std::filesystem::remove(location);
        defaults.removeObject(UsageStatisticsStore::kEnabledKey);
        std::vector<UsageRecord> list;
        c.prepare(*this, list);
        // `makeTab` is called explicitly, since the store has to read the file just prepared. The
        // old tab goes first, before the store it shows is replaced.
        tab.reset();
        makeTab();
        show();

        EXPECT_EQ(value("todayValue"), c.shown.today);
        EXPECT_EQ(value("totalTimeValue"), c.shown.totalTime);
        EXPECT_EQ(value("sessionsValue"), c.shown.sessions);
        EXPECT_EQ(shows("emptyState"), c.shown.emptyState);
        EXPECT_EQ(shownIds(), idsOf(list, c.shown.rows));
        EXPECT_EQ(shows("showMoreRecordsButton"), c.shown.showMore);
        EXPECT_EQ(child("clearStatisticsButton")->isEnabled(), c.shown.clearEnabled);
        EXPECT_EQ(shows("problemSection"), c.shown.problem.has_value());
        if (c.shown.problem) {
            EXPECT_EQ(value("problemLabel").toStdString(), *c.shown.problem);
        }
        EXPECT_EQ(child<platform::Switch>("recordingSwitch")->isChecked(), !c.shown.recordingOff);
        EXPECT_EQ(shows("recordingOffLabel"), c.shown.recordingOff);

        if (c.shown.showMore) {
            QTest::mouseClick(child<QPushButton>("showMoreRecordsButton"), Qt::LeftButton);
            settle();
            EXPECT_EQ(shownIds(), idsOf(list, list.size())) << "all records after \"Show more records\"";
            EXPECT_FALSE(shows("showMoreRecordsButton"));
            EXPECT_TRUE(tab->showsAllRecords());
        }
    }
}

TEST_F(StatisticsSettingsViewTest, EachOutcomeHasItsSymbol) {
    const struct {
        Outcome outcome;
        const char* symbol;
    } cases[] = {
        {Outcome::running, "clock"},
        {Outcome::suspended, "moon"},
        {Outcome::manual, "stop.circle"},
        {Outcome::expired, "checkmark.circle"},
        {Outcome::battery, "battery.25percent"},
        {Outcome::lowBattery, "battery.25percent"},
        {Outcome::thermal, "stop.circle"},
        {Outcome::quit, "stop.circle"},
        {Outcome::replaced, "stop.circle"},
        {Outcome::interrupted, "exclamationmark.circle"},
        {Outcome::failed, "exclamationmark.circle"},
        {Outcome::recordingOff, "stop.circle"},
    };
    // Collects one record for each outcome in the order of `cases`, so that row i can be compared
    // with case i below.
    UsageStatisticsSnapshot history;
    for (const auto& c : cases) {
        EXPECT_EQ(StatisticsSettingsView::outcomeSymbol(c.outcome), c.symbol) << c.outcome.toString();
        EXPECT_TRUE(platform::SymbolImage::isKnown(c.symbol)) << c.symbol;
        // 59.9 s is just short of a minute: a duration that was rounded instead of cut would show
        // as "1 min" in the rows.
        history.records.push_back(record(c.outcome, 30, 59.9));
    }
    history.totalSessions = 12;
    writeHistory(history);
    show();
    QTest::mouseClick(child<QPushButton>("showMoreRecordsButton"), Qt::LeftButton);
    settle();
    // Loading closes a record left open as interrupted; every other row shows its own symbol.
    const auto shown = rows();
    ASSERT_EQ(shown.size(), 12u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // The file is written with open outcomes in it, as if the application had ended in the
        // middle of a session, so the expected symbol and title for those rows are the ones of an
        // interrupted record.
        const Outcome outcome = cases[i].outcome.isOpen() ? Outcome::interrupted : cases[i].outcome;
        EXPECT_EQ(platform::SymbolImage::nameOf(*inRow(shown[i], "recordSymbol")),
                  StatisticsSettingsView::outcomeSymbol(outcome))
            << i;
        EXPECT_EQ(inRow(shown[i], "recordOutcome")->text().toStdString(), outcome.outcomeTitle()) << i;
        EXPECT_EQ(inRow(shown[i], "recordDuration")->text(), "0 min") << "59.9 s are 59 whole seconds";
    }
    // Row 2 is the manual stop. Its start is 30 hours before Monday 10:00, which is Sunday, 8
    // March, 04:00 UTC.
    EXPECT_EQ(inRow(shown[2], "recordStart")->text(), "Mar 8, 4:00 AM");
    EXPECT_EQ(inRow(shown[2], "recordSessionType")->text(), "1 Hour");
    EXPECT_EQ(inRow(shown[2], "recordEndReason")->text(), "Stopped manually");
}

TEST_F(StatisticsSettingsViewTest, ClearAllDataEmptiesEverythingAndCancelChangesNothing) {
    const auto list = records(5);
    UsageStatisticsSnapshot history = historyOf(list);
    history.days["2026-03-09"] = 5400;
    history.days["2026-03-07"] = 1800;
    writeHistory(history);
    show();
    QTest::mouseClick(child<QPushButton>("showMoreRecordsButton"), Qt::LeftButton);
    settle();

    // The handler runs while the alert is up, the only time `confirmsClear` can be seen as true.
    // Its result is an index into the alert's buttons, so 0 presses Cancel.
    alerts.respond([this](const platform::Alert& alert) {
        EXPECT_TRUE(tab->confirmsClear());
        EXPECT_EQ(alert.message, "Clear all statistics?");
        EXPECT_EQ(alert.informativeText,
                  "This removes all usage totals and session history. Recording preferences and your current "
                  "keep-awake session are unchanged.");
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Cancel", "Clear All Data"}));
        EXPECT_EQ(alert.escapeButton, 0u) << "Escape cancels";
        // An alert without any default button passes as well; only "Clear All Data" at index 1 is
        // ruled out.
        EXPECT_NE(alert.defaultButton, std::optional<std::size_t>(1)) << "Return never clears";
        return std::size_t{0};
    });
    QTest::mouseClick(child<QPushButton>("clearStatisticsButton"), Qt::LeftButton);
    settle();
    // Also proves that the handler ran: without an alert, none of the expectations inside it would
    // have been checked.
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_FALSE(tab->confirmsClear());
    EXPECT_EQ(shownIds(), idsOf(list, 5)) << "Cancel keeps everything, the open list too";
    EXPECT_EQ(value("sessionsValue"), "5");
    EXPECT_TRUE(std::filesystem::exists(location));

    auto* clear = child<QPushButton>("clearStatisticsButton");
    // Taken before the data is cleared, as the picture that the disabled button is compared with
    // at the end.
    const QImage enabled = testing::saveRendering(*clear, "clear-statistics-enabled");
    EXPECT_GT(testing::pixelsOf(enabled, platform::TextStyle::destructiveColor()), 0) << "drawn destructive";
    alerts.choose("Clear All Data");
    QTest::mouseClick(clear, Qt::LeftButton);
    settle();
    EXPECT_FALSE(tab->confirmsClear());
    EXPECT_FALSE(tab->showsAllRecords()) << "the list is collapsed again";
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(shows("emptyState"));
    EXPECT_FALSE(shows("showMoreRecordsButton"));
    EXPECT_EQ(value("todayValue"), "0 min");
    EXPECT_EQ(value("totalTimeValue"), "0 min");
    EXPECT_EQ(value("sessionsValue"), "0");
    // The chart keeps its days after clearing; their seconds drop to zero.
    for (const UsageDay& day : tab->chart()->model().days())
        EXPECT_EQ(day.seconds, 0) << "a flat chart";
    EXPECT_FALSE(clear->isEnabled());
    // Disabled, the button is drawn as disabled: not in the destructive colour it has when it acts.
    const QImage disabled = testing::saveRendering(*clear, "clear-statistics-disabled");
    EXPECT_NE(disabled, enabled);
    EXPECT_EQ(testing::pixelsOf(disabled, platform::TextStyle::destructiveColor()), 0);
    // Clearing removes the file itself instead of writing an empty history.
    EXPECT_FALSE(std::filesystem::exists(location));
}

TEST_F(StatisticsSettingsViewTest, TheRefreshPassAccountsAtOnceAndEveryFiveSecondsWhileShown) {
    makeTab();
    const KeepAwakeSession session{Uuid::random(), AwakeDuration::indefinitely, std::nullopt, std::nullopt,
                                   std::nullopt};
    // Started before the first reading of the revision, so that a change made by starting the
    // session is not mistaken for a flush.
    store->beginRecording(session);
    const auto saves = [this] { return store->revision(); };
    const auto before = saves();

    show();
    EXPECT_EQ(saves(), before + 1) << "a flush at once";
    // Stops just short of the five-second pass; the 0.1 s after it completes the interval, which
    // pins the period from both sides.
    executor.advance(4.9);
    EXPECT_EQ(saves(), before + 1);
    executor.advance(0.1);
    EXPECT_EQ(saves(), before + 2);
    executor.advance(5);
    EXPECT_EQ(saves(), before + 3);

    tab->hide();
    // Long enough for two more passes if hiding had not stopped them. With the 10 s before, it
    // makes 24 s in all.
    executor.advance(14);  // short of the store's own 30 s ticker
    EXPECT_EQ(saves(), before + 3) << "none once the tab is hidden";

    tab->show();
    // `tab->show()` is the widget's own method and not the fixture's `show`, so the executor has
    // to be run here for the flush to happen.
    settle();
    EXPECT_EQ(saves(), before + 4) << "showing it again flushes at once";
}

TEST_F(StatisticsSettingsViewTest, TheFormIsAsTallAsItsContentWithEvenMargins) {
    // Gives the lower edge of the lowest visible footer in the form's coordinates, or 0 if no
    // footer is visible.
    const auto footerBottom = [this](platform::GroupedForm* form) {
        int bottom = 0;
        for (QLabel* footer : form->findChildren<QLabel*>(QStringLiteral("sectionFooter")))
            if (footer->isVisibleTo(form))
                bottom = std::max(bottom, footer->mapTo(form, QPoint(0, footer->height())).y());
        return bottom;
    };
    // No records make a form that fits the tab, and twelve expanded ones a form that has to
    // scroll, so both sides of the scroll bar's visibility are covered.
    for (const int count : {0, 12}) {
        SCOPED_TRACE(std::to_string(count) + " records");
        std::filesystem::remove(location);
        if (count > 0)
            writeHistory(historyOf(records(count)));
        tab.reset();
        makeTab();
        show();
        if (count > 0) {
            QTest::mouseClick(child<QPushButton>("showMoreRecordsButton"), Qt::LeftButton);
            settle();
        }
        auto* area = child<QScrollArea>("statisticsScrollArea");
        auto* form = child<platform::GroupedForm>("statisticsForm");
        QScrollBar* scroll = area->verticalScrollBar();
        if (count == 0) {
            EXPECT_FALSE(scroll->isVisible()) << "everything fits";
            EXPECT_EQ(scroll->maximum(), 0);
        } else {
            EXPECT_TRUE(scroll->isVisible());
            scroll->setValue(scroll->maximum());
            settle();
            // The viewport ends at scroll value plus viewport height in the form's coordinates.
            // With a height of 400 and a value of 300, for example, that is 700, and the last
            // footer has to end one section spacing above it.
            EXPECT_EQ(area->viewport()->height() - footerBottom(form) + scroll->value(),
                      platform::GroupedForm::kSectionSpacing)
                << "scrolled to the end, the last footer and the margin end the view";
        }
        const QImage image =
            testing::saveRendering(*tab, "statistics-tab-" + std::to_string(count) + "-records");
        // The sections keep the same distance from both edges of the tab, the scroll bar's included.
        for (auto* panel : form->findChildren<platform::FormPanel*>()) {
            if (!panel->isVisibleTo(form))
                continue;
            // Measured against the tab and not the viewport, so the scroll bar's width is part of
            // the right margin. In a tab 480 wide, a panel that starts at 20 would have to be 440
            // wide: 480 - (20 + 440) = 20.
            const int left = panel->mapTo(tab.get(), QPoint(0, 0)).x();
            const int right = tab->width() - (left + panel->width());
            EXPECT_EQ(left, right);
        }
    }
}

TEST_F(StatisticsSettingsViewTest, ARunningRecordMovesWhileRowsSelectionAndScrollingStay) {
    writeHistory(historyOf(records(4)));
    makeTab();
    // Comes after `makeTab`, which sets the usual height, and before the tab is shown.
    tab->resize(480, 300);  // short enough to scroll
    const KeepAwakeSession session{Uuid::random(), AwakeDuration::indefinitely, std::nullopt, std::nullopt,
                                   std::nullopt};
    store->beginRecording(session);
    show();

    auto shown = rows();
    // Three of five records: the running one has joined the four from the file and stands at the
    // top.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0]->property("recordId").toString().toStdString(), session.id.toString());
    EXPECT_EQ(platform::SymbolImage::nameOf(*inRow(shown[0], "recordSymbol")), "clock");
    EXPECT_EQ(inRow(shown[0], "recordDuration")->text(), "0 min");
    shown[1]->setExpanded(true);
    UsageChartCanvas* canvas = tab->chart()->canvas();
    QTest::mouseClick(canvas, Qt::LeftButton, Qt::NoModifier, canvas->band(3).center().toPoint());
    const auto selected = tab->chart()->model().selectedDate();
    // Without a selection here, the comparison after the refresh would hold between two empty
    // values and prove nothing.
    ASSERT_TRUE(selected.has_value());
    QScrollBar* scroll = child<QScrollArea>("statisticsScrollArea")->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    // Halfway down, so that a refresh that jumps to the top or to the end would be noticed.
    scroll->setValue(scroll->maximum() / 2);
    const int scrolled = scroll->value();

    // 125 s is two whole minutes and a rest of 5 s, and it spans many refresh passes, each of
    // which could disturb the view.
    executor.advance(125);
    settle();
    EXPECT_EQ(inRow(shown[0], "recordDuration")->text(), "2 min") << "the same row, its duration moved";
    // Compares the widget pointers, so rows that were rebuilt with the same text would fail.
    EXPECT_EQ(rows(), shown);
    EXPECT_TRUE(shown[1]->isExpanded());
    EXPECT_EQ(tab->chart()->model().selectedDate(), selected);
    EXPECT_EQ(scroll->value(), scrolled);
}

TEST_F(StatisticsSettingsViewTest, ANewDayMovesTodayAndTheChartWithoutAChangeOfTheStore) {
    UsageStatisticsSnapshot history;
    history.days["2026-03-09"] = 3600;
    history.totalSeconds = 3600;
    history.totalSessions = 1;
    writeHistory(history);
    // Two seconds before midnight. The store and the tab are created only by `show`, so they start
    // out on 9 March.
    clock.setWallNow(mondayMarch9().adding(86400 - 2));
    show();
    EXPECT_EQ(value("todayValue"), "1 hr");
    EXPECT_EQ(tab->chart()->model().days().back().id, mondayMarch9());
    const auto revision = store->revision();

    // Takes the clock three seconds into 10 March.
    executor.advance(5);
    settle();
    EXPECT_EQ(store->revision(), revision) << "nothing was recorded";
    EXPECT_EQ(value("todayValue"), "0 min");
    EXPECT_EQ(tab->chart()->model().days().back().id, mondayMarch9().adding(86400));
    // The last day is now 10 March, so 9 March has moved one place to the left with its hour
    // intact.
    EXPECT_EQ(tab->chart()->model().days()[5].seconds, 3600);
}

TEST_F(StatisticsSettingsViewTest, TheSwitchWritesThroughTheStoreAndShowsWhatItHolds) {
    writeHistory(historyOf(records(2)));
    makeTab();
    const KeepAwakeSession session{Uuid::random(), AwakeDuration::indefinitely, std::nullopt, std::nullopt,
                                   std::nullopt};
    // A session has to be running when the switch is turned off, to show that its record is closed
    // and not dropped.
    store->beginRecording(session);
    show();
    auto* toggle = child<platform::Switch>("recordingSwitch");
    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    EXPECT_FALSE(store->isEnabled());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_TRUE(shows("recordingOffLabel"));
    // Two records from the file and the one just closed.
    EXPECT_EQ(rows().size(), 3u) << "the rows stay";
    EXPECT_EQ(platform::SymbolImage::nameOf(*inRow(rows()[0], "recordSymbol")), "stop.circle");
    EXPECT_EQ(inRow(rows()[0], "recordOutcome")->text(), "Recording turned off");
    // Turning recording off stores an explicit false; a missing key would count as on, as in the
    // cases that remove it.
    EXPECT_EQ(defaults.objectForKey(UsageStatisticsStore::kEnabledKey), platform::PropertyValue(false));

    // Switched back elsewhere: the tab follows at once.
    store->setEnabled(true);
    settle();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_FALSE(shows("recordingOffLabel"));
}

TEST_F(StatisticsSettingsViewTest, BuildingAndShowingWritesNoDefaults) {
    UsageStatisticsSnapshot history = historyOf(records(5));
    // Puts the total two minutes above the sum of the five records: 18,000 s + 120 s is 5 hr, 2
    // min.
    history.totalSeconds += 120;
    history.days["2026-03-09"] = 5400;
    history.days["2026-03-06"] = 2000;
    history.days["2026-03-04"] = 600;
    writeHistory(history);
    show();
    // Covers the refresh passes at 5 s and 10 s, so they are shown to write no defaults either.
    executor.advance(12);
    settle();
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());

    rows()[0]->setExpanded(true);
    UsageChartCanvas* canvas = tab->chart()->canvas();
    QTest::mouseClick(canvas, Qt::LeftButton, Qt::NoModifier, canvas->band(6).center().toPoint());
    settle();
    testing::saveRendering(*tab, "statistics-tab");
    QScrollBar* scroll = child<QScrollArea>("statisticsScrollArea")->verticalScrollBar();
    scroll->setValue(scroll->maximum());
    settle();
    testing::saveRendering(*tab, "statistics-tab-scrolled-to-the-end");
    // Asked again after a row was expanded, a day selected and the form scrolled: none of this is
    // kept in the defaults.
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
}

}  // namespace
}  // namespace zavrino
