#pragma once

#include <QAccessibleWidget>

#include <vector>

namespace zavrino {

class UsageChartCanvas;

/// What assistive technology sees of the chart: a chart named "Last 7 days" whose children are its
/// bars, each with the day (abbreviated month and day number) as its name and the day's duration as
/// its value. The bars' interfaces are registered with Qt, which owns them; this interface drops
/// them when it goes or when the number of days changes.
class UsageChartAccessible : public QAccessibleWidget {
  public:
    /// Makes Qt use this interface for every chart canvas; only the first call does anything.
    static void install();

    explicit UsageChartAccessible(UsageChartCanvas* canvas);
    ~UsageChartAccessible() override;
    UsageChartAccessible(const UsageChartAccessible&) = delete;
    UsageChartAccessible& operator=(const UsageChartAccessible&) = delete;

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;

  private:
    class Bar;

    UsageChartCanvas* canvas() const;
    /// Drops the bars' interfaces when the number of days changed since they were made.
    void syncBars() const;
    void dropBars() const;

    mutable std::vector<QAccessible::Id> bars_;
};

}  // namespace zavrino
