#pragma once

#include <QFont>
#include <QRectF>
#include <QString>

class QPainter;

namespace zavrino::platform {

/// One line of text that shrinks to fit its width, down to a smallest scale of its font, and is cut
/// with an ellipsis at the end only when even that scale is too wide.
class FittedText {
  public:
    struct Fit {
        QFont font;
        QString text;
        /// The font's size relative to the one asked for (1 when nothing shrank).
        double scale = 1;
    };

    /// How `text` in `font` fits `width` pixels; `minimumScale` is the smallest scale allowed (0 to 1).
    static Fit fit(const QString& text, const QFont& font, double width, double minimumScale);
    /// Draws `text` fitted into `rect` with `alignment`, in the painter's pen.
    static void draw(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font,
                     double minimumScale, Qt::Alignment alignment);
};

}  // namespace zavrino::platform
