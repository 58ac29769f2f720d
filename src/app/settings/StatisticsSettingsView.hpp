#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "app/engine/UsageRecord.hpp"
#include "app/engine/UsageStatisticsStore.hpp"
#include "foundation/Calendar.hpp"
#include "platform/AlertPresenter.hpp"
#include "runtime/Executor.hpp"
#include "runtime/RenderTracking.hpp"
#include "runtime/Task.hpp"
#include "runtime/TaskHandle.hpp"
#include "runtime/Uuid.hpp"

class QAbstractButton;
class QLabel;
class QPushButton;

namespace zavrino {

namespace platform {
class DisclosureGroup;
class FittedLabel;
class FormScrollArea;
class FormSection;
class Switch;
}  // namespace platform

class UsageStatisticsChart;

/// The Statistics tab: the recording switch, the store's problem, today's and the lifetime totals, the
/// seven-day chart, the recent session records and the way to clear them all. Everything shown comes
/// from the store at each rendering; the tab keeps only whether the list is expanded and whether the
/// clear confirmation is up.
///
/// Rendering runs inside observation tracking and is armed again after each change, so a change made
/// anywhere shows at once; it never writes to the store. Record rows are kept by record and updated in
/// place, so an opened row, the chart's selection and the scroll position stay. While the tab is
/// shown, a refresh pass on the executor accounts the running session (`flushSegment`) at once and
/// then every 5 s of continuous time, rendering each time, so a new day also moves "Today" and the
/// chart; hiding the tab ends it.
///
/// Object names for tests: "recordingSwitch", "recordingOffLabel", "problemSection", "problemLabel",
/// "todayValue", "totalTimeValue", "sessionsValue", "statisticsChart", "emptyState", "recordRow"
/// (one per shown record, in order, each with "recordSymbol", "recordStart", "recordOutcome",
/// "recordDuration", "recordSessionType" and "recordEndReason"), "showMoreRecordsButton",
/// "clearStatisticsButton" and the scroll area "statisticsScrollArea". Main thread only.
class StatisticsSettingsView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kHeight = 590;
    static constexpr double kRefreshInterval = 5;
    /// Rows shown while the list is collapsed, once there are more.
    static constexpr std::size_t kCollapsedRecords = 3;

    /// `executor` runs the refresh pass; `alerts` shows the clear confirmation; `calendar` places the
    /// records' start times and the chart's days.
    StatisticsSettingsView(std::shared_ptr<UsageStatisticsStore> statistics, runtime::Executor& executor,
                           platform::AlertPresenter& alerts, platform::Calendar calendar,
                           QWidget* parent = nullptr);
    ~StatisticsSettingsView() override;
    StatisticsSettingsView(const StatisticsSettingsView&) = delete;
    StatisticsSettingsView& operator=(const StatisticsSettingsView&) = delete;

    /// Hours and minutes, zero units left out ("1 hr, 1 min", "0 min").
    static QString durationText(double seconds);
    /// The symbol shown beside a record with `outcome`.
    static std::string outcomeSymbol(UsageRecord::Outcome outcome);

    bool showsAllRecords() const { return showsAllRecords_; }
    bool confirmsClear() const { return confirmsClear_; }
    UsageStatisticsChart* chart() const { return chart_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    struct RecordRow {
        Uuid id;
        platform::DisclosureGroup* group = nullptr;
        QLabel* symbol = nullptr;
        QLabel* start = nullptr;
        QLabel* outcome = nullptr;
        QLabel* duration = nullptr;
        QLabel* sessionType = nullptr;
        QLabel* endReason = nullptr;
    };

    void buildRecordingSection();
    void buildProblemSection();
    void buildOverviewSection();
    void buildChartSection();
    void buildRecordsSection();
    void buildClearSection();
    QWidget* buildTile(const QString& title, const char* valueName, platform::FittedLabel*& value);
    RecordRow makeRecordRow();

    void render();
    void renderRecords(const std::vector<UsageRecord>& records);
    void updateRecordRow(RecordRow& row, const UsageRecord& record);

    void recordingSwitched(bool on);
    void confirmClear();

    static runtime::Task<void> refreshLoop(QPointer<StatisticsSettingsView> view);

    std::shared_ptr<UsageStatisticsStore> statistics_;
    runtime::Executor& executor_;
    platform::AlertPresenter& alerts_;
    platform::Calendar calendar_;
    bool showsAllRecords_ = false;
    bool confirmsClear_ = false;

    platform::FormScrollArea* scrollArea_ = nullptr;
    platform::Switch* recordingSwitch_ = nullptr;
    QWidget* recordingOff_ = nullptr;
    platform::FormSection* problemSection_ = nullptr;
    QLabel* problemLabel_ = nullptr;
    platform::FittedLabel* todayValue_ = nullptr;
    platform::FittedLabel* totalTimeValue_ = nullptr;
    platform::FittedLabel* sessionsValue_ = nullptr;
    QWidget* todayTile_ = nullptr;
    QWidget* totalTimeTile_ = nullptr;
    QWidget* sessionsTile_ = nullptr;
    UsageStatisticsChart* chart_ = nullptr;
    platform::FormSection* recordsSection_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QPushButton* showMoreButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    std::vector<RecordRow> rows_;

    runtime::TaskHandle refresh_;
    runtime::RenderTracking rendering_{[this] { render(); }};
};

}  // namespace zavrino
