/*
 * Fits a line of text to a width by shrinking the font first and eliding only at the smallest
 * scale. `draw` paints what `fit` returns, so measuring and painting agree.
 */
#include "platform/qt/FittedText.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace zavrino::platform {

namespace {

QFont scaledBy(QFont font, double scale) {
    // A font sized in pixels reports a point size of -1. Pixel sizes are whole and must stay above
    // zero, hence the floor of 1.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * scale);
    else
        font.setPixelSize(std::max(1, static_cast<int>(font.pixelSize() * scale)));
    return font;
}

double advance(const QString& text, const QFont& font) {
    return QFontMetricsF(font).horizontalAdvance(text);
}

}  // namespace

FittedText::Fit FittedText::fit(const QString& text, const QFont& font, double width, double minimumScale) {
    minimumScale = std::clamp(minimumScale, 0.0, 1.0);
    const double full = advance(text, font);
    if (full <= width || text.isEmpty())
        return {font, text, 1};
    // Sizes do not scale the advance exactly (hinting, whole pixels), so start from the proportion and
    // step down until the text fits or the smallest scale is reached.
    double scale = std::max(minimumScale, width / full);
    QFont candidate = scaledBy(font, scale);
    // Text 200 wide in a width of 150 with a minimum of 0.7 starts at 0.75, then tries 0.73, 0.71
    // and 0.7 while it is too wide.
    while (scale > minimumScale && advance(text, candidate) > width) {
        scale = std::max(minimumScale, scale - 0.02);
        candidate = scaledBy(font, scale);
    }
    if (advance(text, candidate) <= width)
        return {candidate, text, scale};
    const QString elided = QFontMetricsF(candidate).elidedText(text, Qt::ElideRight, width);
    return {candidate, elided, scale};
}

void FittedText::draw(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font,
                      double minimumScale, Qt::Alignment alignment) {
    const Fit fitted = fit(text, font, rect.width(), minimumScale);
    painter.save();
    painter.setFont(fitted.font);
    // The single-line flag turns line breaks into spaces, keeping the text on one line.
    painter.drawText(rect, static_cast<int>(alignment | Qt::TextSingleLine), fitted.text);
    painter.restore();
}

}  // namespace zavrino::platform
