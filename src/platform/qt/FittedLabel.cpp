/*
 * Replaces `QLabel`'s painting with `FittedText`, fitting anew from the current text, font and
 * width at each paint or query, so no cached result can go stale.
 */
#include "platform/qt/FittedLabel.hpp"

#include <QFontMetrics>
#include <QPainter>

#include "platform/qt/FittedText.hpp"

namespace zavrino::platform {

FittedLabel::FittedLabel(double minimumScale, QWidget* parent)
    : FittedLabel(QString(), minimumScale, parent) {}

FittedLabel::FittedLabel(const QString& text, double minimumScale, QWidget* parent)
    : QLabel(text, parent), minimumScale_(minimumScale) {
    setWordWrap(false);
    // Ignored lets a layout squeeze the label below its text's width; the height stays fixed.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QString FittedLabel::shownText() const {
    return FittedText::fit(text(), font(), contentsRect().width(), minimumScale_).text;
}

QFont FittedLabel::shownFont() const {
    return FittedText::fit(text(), font(), contentsRect().width(), minimumScale_).font;
}

QSize FittedLabel::minimumSizeHint() const {
    // Uses the unscaled font, so shrinking text does not change the row's height.
    return {0, QFontMetrics(font()).height()};
}

void FittedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    FittedText::draw(painter, contentsRect(), text(), font(), minimumScale_, alignment());
}

}  // namespace zavrino::platform
