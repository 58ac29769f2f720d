/*
 * Rows live in one vertical layout, which is also the only record of them. The layout places the
 * rows, and painting then reads back their geometry to draw a line in each gap between shown rows.
 * Painting therefore depends on the layout having run, and a layout change has to cause a repaint.
 */
#include "platform/qt/FormPanel.hpp"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace zavrino::platform {

FormPanel::FormPanel(QWidget* parent) : QWidget(parent), rows_(new QVBoxLayout(this)) {
    rows_->setContentsMargins(kHorizontalPadding, kVerticalPadding + 2, kHorizontalPadding,
                              kVerticalPadding + 2);
    rows_->setSpacing(kRowSpacing);
    // Fixed vertically, the panel stays at its layout's preferred height and is not stretched over
    // spare space.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void FormPanel::addRow(QWidget* row) {
    rows_->addWidget(row);
}

void FormPanel::insertRow(int index, QWidget* row) {
    rows_->insertWidget(index, row);
}

QList<QWidget*> FormPanel::visibleRows() const {
    QList<QWidget*> shown;
    for (int i = 0; i < rows_->count(); ++i) {
        // Null for a spacer or nested layout, which `rowLayout()` lets callers add. `isHidden`
        // rather than `isVisible`, which is false for every row until the window itself is shown.
        QWidget* row = rows_->itemAt(i)->widget();
        if (row != nullptr && !row->isHidden())
            shown << row;
    }
    return shown;
}

bool FormPanel::event(QEvent* event) {
    // A row shown or hidden moves the separators.
    if (event->type() == QEvent::LayoutRequest)
        update();
    return QWidget::event(event);
}

void FormPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A one-pixel pen is centred on its path, so the half-pixel inset makes the border cover whole
    // pixels inside the widget.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor border = palette().color(QPalette::Mid);
    border.setAlphaF(0.45f);
    painter.setPen(QPen(border, 1));
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRoundedRect(frame, kRadius, kRadius);

    QColor line = palette().color(QPalette::Mid);
    line.setAlphaF(0.35f);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(line, 1));
    const QList<QWidget*> shown = visibleRows();
    for (int i = 1; i < shown.size(); ++i) {
        // `bottom()` is the row's last pixel, not the one after it. A row ending at 25 and the
        // next starting at 35 leave pixels 26 to 34 free, and (25 + 35 + 1) / 2 = 30 is their
        // middle.
        const int y = (shown[i - 1]->geometry().bottom() + shown[i]->geometry().top() + 1) / 2;
        painter.drawLine(kHorizontalPadding, y, width() - kHorizontalPadding, y);
    }
}

}  // namespace zavrino::platform
