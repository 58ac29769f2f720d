/*
 * Derives the shared fonts from the application font and the secondary text colour from a palette,
 * at each call and without keeping anything. The named sizes are ratios to one body size, so a
 * larger application font enlarges them in step. Font functions return changed copies; only the
 * two setters at the end alter a widget.
 */
#include "platform/qt/TextStyle.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPalette>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace zavrino::platform {

namespace {

constexpr double kBodyPoints = 13.0;

}  // namespace

QFont TextStyle::scaled(QFont font, double factor) {
    // A font sized in pixels reports a point size of -1, which selects the other branch. There 12
    // pixels for a caption become 9.23, rounded to 9, and the floor of 1 keeps the size valid.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pixelSize() * factor))));
    return font;
}

QFont TextStyle::weighted(QFont font, QFont::Weight weight) {
    font.setWeight(weight);
    return font;
}

QFont TextStyle::caption() {
    return scaled(QApplication::font(), 10.0 / kBodyPoints);
}

QFont TextStyle::callout() {
    return scaled(QApplication::font(), 12.0 / kBodyPoints);
}

QFont TextStyle::title2() {
    return scaled(QApplication::font(), 22.0 / kBodyPoints);
}

QFont TextStyle::title3() {
    return scaled(QApplication::font(), 20.0 / kBodyPoints);
}

QFont TextStyle::ofSize(double points) {
    QFont font = QApplication::font();
    font.setPointSizeF(points);
    return font;
}

QFont TextStyle::monospacedDigits(const QFont& font) {
    const QFontMetricsF metrics(font);
    const double zero = metrics.horizontalAdvance(QLatin1Char('0'));
    bool even = true;
    for (char digit = '1'; digit <= '9' && even; ++digit)
        even = std::abs(metrics.horizontalAdvance(QLatin1Char(digit)) - zero) < 0.01;
    if (even)
        return font;
    // No font-feature switch for tabular figures in this Qt; a fixed-pitch face is the fallback.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (font.pointSizeF() > 0)
        fixed.setPointSizeF(font.pointSizeF());
    else
        fixed.setPixelSize(font.pixelSize());
    // The system's fixed font brings its own weight; without this, bold figures would turn
    // regular.
    fixed.setWeight(font.weight());
    return fixed;
}

QColor TextStyle::secondaryColor(const QPalette& palette) {
    return palette.color(QPalette::PlaceholderText);
}

QColor TextStyle::secondaryColor(const QWidget* widget) {
    return secondaryColor(widget->palette());
}

QColor TextStyle::destructiveColor() {
    return {0xFF, 0x3B, 0x30};
}

void TextStyle::setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    // The disabled group keeps the palette's own colours: a disabled control reads as disabled.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            palette.setColor(group, role, color);
    widget->setPalette(palette);
}

void TextStyle::setSecondary(QWidget* widget) {
    // Reads the placeholder role, which `setTextColor` does not write, so repeated calls do not
    // build on each other.
    setTextColor(widget, secondaryColor(widget));
}

}  // namespace zavrino::platform
