#pragma once

#include <QColor>
#include <QFont>

class QPalette;
class QWidget;

namespace zavrino::platform {

/// The type scale and text colours the settings and the small windows share. Sizes are relative to
/// the application's font, in the proportions of the desktop type scale the application is styled
/// after (body 13 points); colours come from the palette, so light and dark themes both read.
/// Main thread only (the application font and palette are read at each call).
class TextStyle {
  public:
    /// Footers, tile titles, the chart's details: 10/13 of the body size.
    static QFont caption();
    /// Secondary lines in a row: 12/13.
    static QFont callout();
    /// Large symbols of an empty state: 22/13.
    static QFont title2();
    /// Figures of the overview tiles: 20/13.
    static QFont title3();
    /// The body font at `points` points, whatever the body size.
    static QFont ofSize(double points);
    /// `font` scaled by `factor` (pixel-sized fonts stay pixel-sized).
    static QFont scaled(QFont font, double factor);
    /// `font` with `weight`.
    static QFont weighted(QFont font, QFont::Weight weight);

    /// `font` when its digits all have the same advance, so that counting figures keep their place;
    /// otherwise the fixed-pitch system font at the same size and weight.
    static QFont monospacedDigits(const QFont& font);

    /// The colour of secondary text: the palette's placeholder colour.
    static QColor secondaryColor(const QPalette& palette);
    static QColor secondaryColor(const QWidget* widget);
    /// The colour of a button whose action destroys data, and of failure texts.
    static QColor destructiveColor();
    /// Draws `widget`'s text (window text and text roles) in `color` while it is enabled; disabled, it
    /// is drawn in the palette's disabled text colour.
    static void setTextColor(QWidget* widget, const QColor& color);
    /// Draws `widget`'s text in the secondary colour of its palette.
    static void setSecondary(QWidget* widget);
};

}  // namespace zavrino::platform
