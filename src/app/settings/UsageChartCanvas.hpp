#pragma once

#include <QFont>
#include <QRectF>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>

#include "app/settings/UsageStatisticsChartModel.hpp"
#include "runtime/Date.hpp"

namespace zavrino {

/// The painted part of the seven-day chart: one band per day across the width, each with its bar, a
/// duration label above a bar that has any time and the abbreviated weekday in a strip underneath;
/// the plot area is the widget less that strip. No y axis is drawn.
///
/// It maps the pointer to the band under it and hands every pointer, key and focus event to the
/// model, then calls `changed` so the owner can follow, and repaints. What it paints for a day (bar
/// height, opacity, label colour, weekday weight, the rule) is also answered by the functions below.
/// Main thread only; the model must outlive the canvas.
class UsageChartCanvas : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kHeight = 120;
    static constexpr double kCornerRadius = 3;
    static constexpr double kDimmedOpacity = 0.35;
    static constexpr double kRuleOpacity = 0.3;
    static constexpr double kLabelPoints = 10;
    static constexpr double kLabelMinimumScale = 0.75;

    UsageChartCanvas(UsageStatisticsChartModel& model, std::function<void()> changed,
                     QWidget* parent = nullptr);

    const UsageStatisticsChartModel& model() const { return model_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    /// The widget less the weekday strip.
    QRectF plotArea() const;
    /// The slice of the plot area that belongs to day `index`.
    QRectF band(std::size_t index) const;
    QRectF barRect(std::size_t index) const;
    /// Where the duration label of day `index` goes: `barWidth` wide, just above the bar.
    QRectF durationLabelRect(std::size_t index) const;
    QRectF weekdayRect(std::size_t index) const;
    /// The `id` of the day whose band holds `position`; none outside the plot area.
    std::optional<Date> dateAt(const QPointF& position) const;

    double barOpacity(std::size_t index) const;
    /// Whether day `index` has a duration label (only above more than 0 s).
    bool hasDurationLabel(std::size_t index) const;
    /// The duration label is drawn in the primary colour (the active day), else the secondary one.
    bool isDurationLabelPrimary(std::size_t index) const;
    QFont weekdayFont(std::size_t index) const;
    /// The day the dashed rule marks: the active day, if any.
    std::optional<std::size_t> ruleIndex() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    QFont weekdayBaseFont() const;
    double weekdayStripHeight() const;
    bool isActive(std::size_t index) const;
    void afterEvent();

    UsageStatisticsChartModel& model_;
    std::function<void()> changed_;
};

}  // namespace zavrino
