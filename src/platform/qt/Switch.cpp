/*
 * Sizes and paints a titled switch on top of a checkable button. The base class holds the checked,
 * pressed and enabled states, and painting only reads them, so there is no second copy of the
 * value to keep in step. Title and track share one row, and a click anywhere in it counts.
 */
#include "platform/qt/Switch.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <algorithm>

namespace zavrino::platform {

namespace {

constexpr int kRowHeight = 22;
constexpr int kGap = 12;

}  // namespace

Switch::Switch(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Switch::showValue(bool on) {
    // Silences this object's signals until the function returns; otherwise a listener of `toggled`
    // would take the model's own value for a change by the person.
    const QSignalBlocker blocker(this);
    setChecked(on);
    update();
}

QSize Switch::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + kGap + kTrackWidth + 4,
            std::max(kRowHeight, metrics.height() + 4)};
}

QSize Switch::minimumSizeHint() const {
    // The title may shrink away, since painting elides it, but the track keeps its full width.
    return {kTrackWidth + 4, sizeHint().height()};
}

bool Switch::hitButton(const QPoint& position) const {
    return rect().contains(position);
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;

    const QRectF track(width() - kTrackWidth - 2, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight);
    // At width 200 the track starts at 172 and the title gets 160. In a very narrow row the width
    // stops at 0 instead of turning negative.
    const QRect title(0, 0, std::max(0, static_cast<int>(track.left()) - kGap), height());
    painter.setPen(palette().color(group, QPalette::WindowText));
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideRight, title.width()));

    QColor fill = isChecked() ? palette().color(QPalette::Active, QPalette::Highlight)
                              : palette().color(group, QPalette::Mid);
    if (!isEnabled())
        fill.setAlphaF(0.45f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);

    const double knob = kTrackHeight - 3;
    // With the track from 172 to 198 and a knob of 12, the knob starts at 184.5 when on and at
    // 173.5 when off.
    const double x = isChecked() ? track.right() - 1.5 - knob : track.left() + 1.5;
    QColor knobColor = palette().color(QPalette::Active, QPalette::Base);
    if (isDown())
        knobColor = knobColor.darker(108);
    painter.setBrush(knobColor);
    painter.setPen(QPen(palette().color(group, QPalette::Dark), 0.5));
    painter.drawEllipse(QRectF(x, track.top() + 1.5, knob, knob));

    if (hasFocus()) {
        QPen ring(palette().color(QPalette::Active, QPalette::Highlight), 2);
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-2, -2, 2, 2), kTrackHeight / 2.0 + 2, kTrackHeight / 2.0 + 2);
    }
}

}  // namespace zavrino::platform
