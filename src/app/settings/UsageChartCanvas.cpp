/*
 * Paints the bars with their labels and turns pointer, key and focus events into calls on the
 * model. The geometry is a chain: plotArea() is cut into bands, a bar sits in its band, and the
 * duration label sits on the bar; painting and hit testing both start from it. The canvas keeps no
 * selection or hover state of its own. Each handled event changes the model first and then ends in
 * afterEvent(), which schedules a repaint and tells the owner.
 */
#include "app/settings/UsageChartCanvas.hpp"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/settings/DurationText.hpp"
#include "app/settings/UsageChartAccessible.hpp"
#include "platform/qt/DateText.hpp"
#include "platform/qt/FittedText.hpp"
#include "platform/qt/LocalizedText.hpp"
#include "platform/qt/TextStyle.hpp"

namespace zavrino {

namespace {

using platform::TextStyle;

// Share of a day's band that its bar takes.
constexpr double kBarShare = 0.6;
// Space between a bar's top and its duration label.
constexpr double kLabelGap = 2;

}  // namespace

UsageChartCanvas::UsageChartCanvas(UsageStatisticsChartModel& model, std::function<void()> changed,
                                   QWidget* parent)
    : QWidget(parent), model_(model), changed_(std::move(changed)) {
    // Comes first so the factory is in place before setAccessibleName() below, which can make Qt
    // ask for this widget's interface.
    UsageChartAccessible::install();
    setObjectName(QStringLiteral("usageChart"));
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Without tracking, move events arrive only while a button is held, and hovering would show
    // nothing.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(platform::localizedText("Last 7 days"));
}

QSize UsageChartCanvas::sizeHint() const {
    return {420, kHeight};
}

// A width of 0 lets a layout squeeze the chart below its preferred 420; the bands simply get
// narrower.
QSize UsageChartCanvas::minimumSizeHint() const {
    return {0, kHeight};
}

QFont UsageChartCanvas::weekdayBaseFont() const {
    return TextStyle::caption();
}

// Measured with the semibold font, whichever day is active, so the plot area keeps its height when
// a weekday switches between regular and semibold.
double UsageChartCanvas::weekdayStripHeight() const {
    return std::ceil(QFontMetricsF(TextStyle::weighted(weekdayBaseFont(), QFont::DemiBold)).height()) + 6;
}

QRectF UsageChartCanvas::plotArea() const {
    QRectF area(rect());
    area.setBottom(area.bottom() + 1 - weekdayStripHeight());
    return area;
}

// Days share the width equally: 420 across 7 days gives 60 each, so band 2 starts at 120. With no
// days the divisor is 1, which avoids a division by zero. The index is not checked; one past the
// end gives a slice beyond the plot.
QRectF UsageChartCanvas::band(std::size_t index) const {
    const QRectF plot = plotArea();
    const double width = plot.width() / static_cast<double>(std::max<std::size_t>(1, model_.days().size()));
    return {plot.left() + width * static_cast<double>(index), plot.top(), width, plot.height()};
}

// The height is the day's share of upperBound(), which must be above 0. Half the bound fills half
// the band; negative seconds count as 0, and anything over the bound is cut to full height. In a
// band 60 wide the bar is 36 wide and starts 12 from the band's left edge. An index past the end
// gives a flat bar.
QRectF UsageChartCanvas::barRect(std::size_t index) const {
    const QRectF slice = band(index);
    const double seconds = index < model_.days().size() ? std::max(0.0, model_.days()[index].seconds) : 0;
    const double height = std::min(1.0, seconds / model_.upperBound()) * slice.height();
    const double width = std::max(1.0, slice.width() * kBarShare);
    return {slice.center().x() - width / 2, slice.bottom() - height, width, height};
}

// Centred on the bar but not tied to its width. Nothing is clamped at the top, so room for the
// label depends on upperBound() lying above the tallest day.
QRectF UsageChartCanvas::durationLabelRect(std::size_t index) const {
    const QRectF bar = barRect(index);
    const double width = model_.barWidth(this->width());
    const double height = std::ceil(QFontMetricsF(TextStyle::ofSize(kLabelPoints)).height());
    return {bar.center().x() - width / 2, bar.top() - kLabelGap - height, width, height};
}

QRectF UsageChartCanvas::weekdayRect(std::size_t index) const {
    const QRectF slice = band(index);
    return {slice.left(), slice.bottom(), slice.width(), weekdayStripHeight()};
}

// The empty check must come first, because size() - 1 would wrap around. Truncation picks the
// band: with bands 60 wide, x = 130 gives 2.17 and so day 2. The plot's right edge counts as
// inside, so x = 420 gives 7, which the clamp brings back to day 6.
std::optional<Date> UsageChartCanvas::dateAt(const QPointF& position) const {
    const QRectF plot = plotArea();
    if (model_.days().empty() || !plot.contains(position))
        return std::nullopt;
    const double width = plot.width() / static_cast<double>(model_.days().size());
    const auto index = static_cast<std::size_t>(
        std::clamp((position.x() - plot.left()) / width, 0.0, static_cast<double>(model_.days().size() - 1)));
    return model_.days()[index].id;
}

bool UsageChartCanvas::isActive(std::size_t index) const {
    const auto active = model_.activeDay();
    return active && index < model_.days().size() && model_.days()[index].id == active->id;
}

// With no active day all bars are opaque; once there is one, the others are dimmed.
double UsageChartCanvas::barOpacity(std::size_t index) const {
    return !model_.activeDay() || isActive(index) ? 1.0 : kDimmedOpacity;
}

bool UsageChartCanvas::hasDurationLabel(std::size_t index) const {
    return index < model_.days().size() && model_.days()[index].seconds > 0;
}

bool UsageChartCanvas::isDurationLabelPrimary(std::size_t index) const {
    return isActive(index);
}

QFont UsageChartCanvas::weekdayFont(std::size_t index) const {
    // Semibold only for the day that is active; with no active day every weekday is regular.
    return TextStyle::weighted(weekdayBaseFont(), isActive(index) ? QFont::DemiBold : QFont::Normal);
}

std::optional<std::size_t> UsageChartCanvas::ruleIndex() const {
    for (std::size_t index = 0; index < model_.days().size(); ++index)
        if (isActive(index))
            return index;
    return std::nullopt;
}

void UsageChartCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor primary = palette().color(QPalette::WindowText);
    const QColor secondary = TextStyle::secondaryColor(palette());
    const std::size_t count = model_.days().size();

    // The rule lies behind the bars.
    if (const auto rule = ruleIndex()) {
        QColor color = accent;
        color.setAlphaF(static_cast<float>(kRuleOpacity));
        QPen pen(color, 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        // Dash lengths are in units of the pen width, here 1, so this gives 3 on and 3 off.
        pen.setDashPattern({3, 3});
        painter.setPen(pen);
        const QRectF plot = plotArea();
        // The extra half puts the line, 1 wide, in the middle of a pixel column: a centre at 150
        // becomes 150.5, which fills one column instead of blurring over two.
        const double x = std::round(band(*rule).center().x()) + 0.5;
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    }

    const QFont labelFont = TextStyle::ofSize(kLabelPoints);
    const QLocale locale = this->locale();
    for (std::size_t index = 0; index < count; ++index) {
        const UsageDay& day = model_.days()[index];
        const QRectF bar = barRect(index);
        painter.setOpacity(barOpacity(index));
        if (bar.height() > 0) {
            // The gradient runs over the bar's own height, so short and tall bars both show the
            // full range from light to plain accent.
            QLinearGradient gradient(bar.topLeft(), bar.bottomLeft());
            gradient.setColorAt(0, accent.lighter(125));
            gradient.setColorAt(1, accent);
            QPainterPath shape;
            shape.addRoundedRect(bar, std::min(kCornerRadius, bar.height() / 2),
                                 std::min(kCornerRadius, bar.width() / 2));
            painter.fillPath(shape, gradient);
        }
        // Dimming is meant for the bar alone; without the reset the duration and weekday would
        // fade with it.
        painter.setOpacity(1);
        if (hasDurationLabel(index)) {
            painter.setPen(isDurationLabelPrimary(index) ? primary : secondary);
            platform::FittedText::draw(painter, durationLabelRect(index), DurationText::brief(day.seconds),
                                       labelFont, kLabelMinimumScale, Qt::AlignHCenter | Qt::AlignBottom);
        }
        painter.setPen(primary);
        const QString weekday =
            platform::DateText::format(day.id, model_.calendar(), locale, QStringLiteral("ddd"));
        painter.setFont(weekdayFont(index));
        painter.drawText(weekdayRect(index), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
                         weekday);
    }

    if (hasFocus()) {
        QPen frame(accent, 2);
        painter.setPen(frame);
        painter.setBrush(Qt::NoBrush);
        // Inset by 1, half the pen's width, so the whole stroke stays within the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
}

void UsageChartCanvas::mouseMoveEvent(QMouseEvent* event) {
    // A move with the left button held acts as a press on the day now under the pointer, so
    // dragging walks through the days. The held state is in buttons(); button() names no button
    // for a move. Outside the plot area dateAt() gives no date, and the model is told that too.
    if (event->buttons() & Qt::LeftButton)
        model_.pressed(dateAt(event->position()));
    else
        model_.pointerMoved(dateAt(event->position()));
    afterEvent();
}

void UsageChartCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // Taking the focus can run focusInEvent() right here, so the model hears of the focus before
    // it hears of the press.
    setFocus(Qt::MouseFocusReason);
    model_.pressed(dateAt(event->position()));
    afterEvent();
}

void UsageChartCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    model_.released(dateAt(event->position()));
    afterEvent();
}

void UsageChartCanvas::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    model_.pointerLeft();
    afterEvent();
}

void UsageChartCanvas::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Left:
            model_.arrowPressed(-1);
            break;
        case Qt::Key_Right:
            model_.arrowPressed(+1);
            break;
        case Qt::Key_Escape:
            model_.escapePressed();
            break;
        // Up and Down change nothing in the model but are still accepted, so they do not travel on
        // to a parent such as a scroll area.
        case Qt::Key_Up:
        case Qt::Key_Down:
            break;
        default:
            // Returns before accept() and afterEvent(): other keys stay available to the parent
            // and cause no repaint.
            return QWidget::keyPressEvent(event);
    }
    event->accept();
    afterEvent();
}

void UsageChartCanvas::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    model_.focusChanged(true);
    afterEvent();
}

void UsageChartCanvas::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    model_.focusChanged(false);
    afterEvent();
}

// update() only schedules painting, so the owner's callback runs before the canvas is drawn again.
// The callback may be empty.
void UsageChartCanvas::afterEvent() {
    update();
    if (changed_)
        changed_();
}

}  // namespace zavrino
