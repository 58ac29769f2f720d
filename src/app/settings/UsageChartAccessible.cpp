/*
 * Presents the painted chart to assistive technology as a list of bars, though the bars are no
 * widgets. The factory wraps a canvas in a UsageChartAccessible, which makes its Bar children when
 * one is first asked for and keeps only their ids. A Bar stores an index and reads day, text and
 * position from the canvas at each question, so changed data needs no copying. Before a child is
 * handed out, syncBars() discards the set if its size no longer fits the days.
 */
#include "app/settings/UsageChartAccessible.hpp"

#include <QAccessibleInterface>
#include <QLocale>

#include "app/settings/DurationText.hpp"
#include "app/settings/UsageChartCanvas.hpp"
#include "platform/qt/DateText.hpp"

namespace zavrino {

namespace {

// Qt tries the object's own class name and then those of its base classes, so a subclass of the
// canvas gets this interface too. Null leaves the object to other factories.
QAccessibleInterface* makeInterface(const QString& className, QObject* object) {
    if (className == QLatin1String(UsageChartCanvas::staticMetaObject.className()) && object != nullptr &&
        object->isWidgetType())
        return new UsageChartAccessible(static_cast<UsageChartCanvas*>(object));
    return nullptr;
}

}  // namespace

/// One bar: no object of its own, so everything is read from the canvas at each question.
class UsageChartAccessible::Bar : public QAccessibleInterface {
  public:
    // The chart pointer is not owned; it stays good because the chart's destructor deletes the
    // bars.
    Bar(const UsageChartAccessible* chart, int index) : chart_(chart), index_(index) {}

    // If the days shrink from 7 to 5, bars 5 and 6 turn invalid at once, even before the next
    // child() call replaces the set. text() and rect() check this before they index the days.
    bool isValid() const override { return chart_->canvas() != nullptr && index_ < chart_->childCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return chart_->window(); }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return const_cast<UsageChartAccessible*>(chart_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override { return {}; }
    void setText(QAccessible::Text, const QString&) override {}

    QString text(QAccessible::Text kind) const override {
        const UsageChartCanvas* canvas = chart_->canvas();
        if (!isValid())
            return {};
        const UsageDay& day = canvas->model().days()[static_cast<std::size_t>(index_)];
        switch (kind) {
            case QAccessible::Name: {
                const QLocale locale = canvas->locale();
                return platform::DateText::format(day.id, canvas->model().calendar(), locale,
                                                  platform::DateText::monthDayFormat(locale));
            }
            case QAccessible::Value:
                return DurationText::detailed(day.seconds);
            default:
                return {};
        }
    }

    // Covers the day's whole band, not just the painted bar, so a day with no time can still be
    // found. The result is in screen coordinates, as childAt() needs. Rounding outward can make
    // neighbours share a pixel column: with bands 57.14 wide, the first covers columns 0 to 57 and
    // the second starts at 57.
    QRect rect() const override {
        if (!isValid())
            return {};
        const UsageChartCanvas* canvas = chart_->canvas();
        const QRect band = canvas->band(static_cast<std::size_t>(index_)).toAlignedRect();
        return {canvas->mapToGlobal(band.topLeft()), band.size()};
    }

  private:
    const UsageChartAccessible* chart_;
    int index_;
};

void UsageChartAccessible::install() {
    static const bool installed = [] {
        QAccessible::installFactory(makeInterface);
        return true;
    }();
    (void)installed;
}

UsageChartAccessible::UsageChartAccessible(UsageChartCanvas* canvas)
    : QAccessibleWidget(canvas, QAccessible::Chart) {}

UsageChartAccessible::~UsageChartAccessible() {
    dropBars();
}

UsageChartCanvas* UsageChartAccessible::canvas() const {
    return static_cast<UsageChartCanvas*>(widget());
}

int UsageChartAccessible::childCount() const {
    const UsageChartCanvas* chart = canvas();
    return chart ? static_cast<int>(chart->model().days().size()) : 0;
}

// After syncBars(), bars_ is either empty or exactly childCount() long, which keeps the lookup in
// range. The bars are made all together at the first valid index, and later calls return the same
// interfaces, so indexOfChild() can compare pointers.
QAccessibleInterface* UsageChartAccessible::child(int index) const {
    syncBars();
    if (index < 0 || index >= childCount())
        return nullptr;
    if (bars_.empty()) {
        for (int i = 0; i < childCount(); ++i)
            bars_.push_back(QAccessible::registerAccessibleInterface(new Bar(this, i)));
    }
    return QAccessible::accessibleInterface(bars_[static_cast<std::size_t>(index)]);
}

int UsageChartAccessible::indexOfChild(const QAccessibleInterface* child) const {
    for (int i = 0; i < childCount(); ++i)
        if (this->child(i) == child)
            return i;
    return -1;
}

// Where two rectangles share an edge column, the lower index wins.
QAccessibleInterface* UsageChartAccessible::childAt(int x, int y) const {
    for (int i = 0; i < childCount(); ++i) {
        QAccessibleInterface* bar = child(i);
        if (bar && bar->rect().contains(x, y))
            return bar;
    }
    return nullptr;
}

// Only the count is compared: other days in the same number keep their bars, which read the new
// data by index.
void UsageChartAccessible::syncBars() const {
    if (static_cast<int>(bars_.size()) != childCount())
        dropBars();
}

// Deletes the interfaces themselves, so pointers that child() returned earlier must not be used
// afterwards.
void UsageChartAccessible::dropBars() const {
    for (QAccessible::Id id : bars_)
        QAccessible::deleteAccessibleInterface(id);
    bars_.clear();
}

}  // namespace zavrino
