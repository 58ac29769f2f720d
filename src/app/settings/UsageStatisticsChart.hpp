#pragma once

#include <QWidget>

#include <vector>

#include "app/engine/UsageDay.hpp"
#include "app/settings/UsageStatisticsChartModel.hpp"
#include "foundation/Calendar.hpp"

class QHBoxLayout;
class QSpacerItem;
class QToolButton;

namespace zavrino {

namespace platform {
class FittedLabel;
}

class UsageChartCanvas;

/// The seven-day chart of the Statistics tab: a one-line details row above the bars that names the
/// day under the pointer or the selected day with its full duration (or invites the person to pick
/// one), and the bars themselves (`UsageChartCanvas`). The selection is the chart's own; it starts
/// empty and lives as long as the widget.
///
/// Children carry object names for tests: "detailsRow" with "dayLabel", "dayDurationLabel",
/// "promptLabel" and "clearSelectionButton"; the canvas is "usageChart".
/// Main thread only.
class UsageStatisticsChart : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kTopPadding = 8;
    static constexpr int kSpacing = 8;
    static constexpr int kDetailsHeight = 18;
    static constexpr double kDetailsMinimumScale = 0.8;

    UsageStatisticsChart(std::vector<UsageDay> days, platform::Calendar calendar, QWidget* parent = nullptr);
    /// Ends the canvas first: it reports pointer and focus changes back to this chart, and would do so
    /// while QWidget's destructor deletes the children, when this chart is no longer whole.
    ~UsageStatisticsChart() override;

    /// The days to show, as the tab hands them in at each redraw: the selection is pruned only when the
    /// days are other days than before.
    void setDays(std::vector<UsageDay> days);

    const UsageStatisticsChartModel& model() const { return model_; }
    UsageChartCanvas* canvas() const { return canvas_; }

  private:
    void buildDetailsRow();
    /// Brings the details row in line with the model.
    void render();

    UsageStatisticsChartModel model_;
    UsageChartCanvas* canvas_ = nullptr;
    QHBoxLayout* detailsLayout_ = nullptr;
    platform::FittedLabel* dayLabel_ = nullptr;
    platform::FittedLabel* durationLabel_ = nullptr;
    platform::FittedLabel* promptLabel_ = nullptr;
    QSpacerItem* spacer_ = nullptr;
    QToolButton* clearButton_ = nullptr;
};

}  // namespace zavrino
