/*
 * Looks symbols up by name in a fixed table and turns them into pixmaps and icons. A lookup yields
 * a base picture, which comes from the icon theme or from a drawing function here; `icon` uses it
 * as it is, while `pixmap` scales it and refills its shape with the colour asked for. Both steps
 * go through the pixmap cache under keys built from what the picture depends on. The `apply`
 * functions put the result on a widget or action and record the name as a property, which `nameOf`
 * reads back.
 */
#include "platform/qt/SymbolImage.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QObject>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPalette>
#include <QPen>
#include <QPixmap>
#include <QPolygonF>
#include <QString>
#include <QTransform>
#include <QVariant>

#include <functional>
#include <vector>

#include "platform/qt/CachedPixmap.hpp"

namespace zavrino::platform {

namespace {

// Side of the square canvas in pixels. The drawing functions use fixed coordinates for it, with
// the centre at (32, 32), so changing this number alone would crop the shapes or leave them off
// centre.
constexpr int kSize = 64;

void drawBattery(QPainter& painter, double level) {
    painter.drawRoundedRect(QRectF(6, 20, 46, 24), 5, 5);
    painter.fillRect(QRectF(54, 27, 4, 10), painter.pen().color());
    // The charge grows from the left edge: level 0.25 gives a bar 9 wide and level 1.0 one of 36,
    // which ends at 47, inside the case that ends at 52. A level above 1 would run out of it.
    painter.fillRect(QRectF(11, 25, 36 * level, 14), painter.pen().color());
}

void drawTimer(QPainter& painter) {
    painter.drawEllipse(QPointF(32, 36), 22, 22);
    painter.drawLine(QPointF(26, 8), QPointF(38, 8));
    painter.drawLine(QPointF(32, 8), QPointF(32, 14));
    painter.drawLine(QPointF(32, 36), QPointF(43, 25));
}

void drawThermometer(QPainter& painter) {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(26, 6, 12, 40), 6, 6);
    outline.addEllipse(QPointF(32, 48), 10, 10);
    // The tube reaches down to 46 and the bulb begins at 38. Merging the two drops the lines
    // inside the overlap, so one continuous outline is drawn.
    painter.drawPath(outline.simplified());
    painter.setBrush(painter.pen().color());
    painter.drawEllipse(QPointF(32, 48), 5, 5);
    painter.fillRect(QRectF(30, 26, 4, 20), painter.pen().color());
}

void drawWarning(QPainter& painter) {
    QPainterPath triangle;
    triangle.moveTo(32, 6);
    triangle.lineTo(60, 56);
    triangle.lineTo(4, 56);
    triangle.closeSubpath();
    painter.drawPath(triangle);
    painter.drawLine(QPointF(32, 24), QPointF(32, 40));
    // The brush is set only now, after the triangle, which would otherwise be filled and swallow
    // the exclamation mark.
    painter.setBrush(painter.pen().color());
    painter.drawEllipse(QPointF(32, 48), 2, 2);
}

/// A filled disc with a cross cut out of it.
void drawCrossedDisc(QPainter& painter) {
    QPainterPath disc;
    disc.addEllipse(QPointF(32, 32), 28, 28);
    QPainterPathStroker stroker;
    stroker.setWidth(7);
    stroker.setCapStyle(Qt::RoundCap);
    QPainterPath cross;
    cross.moveTo(21, 21);
    cross.lineTo(43, 43);
    cross.moveTo(43, 21);
    cross.lineTo(21, 43);
    painter.setBrush(painter.pen().color());
    painter.setPen(Qt::NoPen);
    // The stroker turns the two lines into an area 7 wide, which can then be subtracted. The cross
    // is therefore transparent, not painted in another colour, and still shows when only the alpha
    // of the picture is used.
    painter.drawPath(disc.subtracted(stroker.createStroke(cross)));
}

void drawRing(QPainter& painter) {
    painter.drawEllipse(QPointF(32, 32), 27, 27);
}

void drawClock(QPainter& painter) {
    drawRing(painter);
    painter.drawLine(QPointF(32, 32), QPointF(32, 15));
    painter.drawLine(QPointF(32, 32), QPointF(43, 32));
}

/// A clock inside an arrow that circles back on itself.
void drawClockWithCircularArrow(QPainter& painter) {
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. This
    // one starts at 150 degrees and runs 300 degrees clockwise, which leaves a gap of 60 degrees
    // on the left, where the arrow head sits at the upper end.
    painter.drawArc(QRectF(6, 6, 52, 52), 150 * 16, -300 * 16);
    QPainterPath head;
    head.moveTo(4, 13);
    head.lineTo(10, 24);
    head.lineTo(20, 16);
    painter.drawPath(head);
    painter.drawLine(QPointF(32, 32), QPointF(32, 19));
    painter.drawLine(QPointF(32, 32), QPointF(41, 38));
}

void drawMoon(QPainter& painter) {
    QPainterPath disc;
    disc.addEllipse(QPointF(30, 34), 24, 24);
    QPainterPath bite;
    bite.addEllipse(QPointF(44, 22), 20, 20);
    // Taking the smaller circle out of the upper right of the disc leaves a crescent. The brush is
    // still empty here, so only its outline appears.
    painter.drawPath(disc.subtracted(bite));
}

void drawPauseInRing(QPainter& painter) {
    drawRing(painter);
    painter.drawLine(QPointF(26, 22), QPointF(26, 42));
    painter.drawLine(QPointF(38, 22), QPointF(38, 42));
}

void drawStopInRing(QPainter& painter) {
    drawRing(painter);
    // Set after the ring is drawn, so that the ring stays hollow and only the square is filled.
    painter.setBrush(painter.pen().color());
    painter.drawRoundedRect(QRectF(23, 23, 18, 18), 2, 2);
}

void drawCheckmarkInRing(QPainter& painter) {
    drawRing(painter);
    QPainterPath check;
    check.moveTo(20, 33);
    check.lineTo(28, 41);
    check.lineTo(44, 23);
    painter.drawPath(check);
}

void drawExclamationInRing(QPainter& painter) {
    drawRing(painter);
    painter.drawLine(QPointF(32, 17), QPointF(32, 36));
    painter.setBrush(painter.pen().color());
    painter.drawEllipse(QPointF(32, 45), 2.5, 2.5);
}

void drawGear(QPainter& painter) {
    QPainterPath teeth;
    for (int i = 0; i < 8; ++i) {
        QTransform turn;
        // QTransform applies the operation added last first: each tooth is turned about the origin
        // and then moved to the centre. The tooth for 0 points up and the one for 2, turned by 90
        // degrees, points right.
        turn.translate(32, 32);
        turn.rotate(45.0 * i);
        QPainterPath tooth;
        // Covers the distances 16 to 28 from the centre. The body has radius 19, so the overlap of
        // 3 lets the union fuse teeth and body without a seam.
        tooth.addRoundedRect(QRectF(-5, -28, 10, 12), 2, 2);
        teeth.addPath(turn.map(tooth));
    }
    QPainterPath body;
    body.addEllipse(QPointF(32, 32), 19, 19);
    QPainterPath hole;
    hole.addEllipse(QPointF(32, 32), 8, 8);
    painter.setBrush(painter.pen().color());
    painter.setPen(Qt::NoPen);
    painter.drawPath(body.united(teeth).subtracted(hole));
}

void drawKeyboard(QPainter& painter) {
    painter.drawRoundedRect(QRectF(4, 16, 56, 34), 5, 5);
    painter.setBrush(painter.pen().color());
    // The case needs the pen for its outline; the keys are drawn without it, because a stroke 4
    // wide would close the gaps of 4 between them.
    painter.setPen(Qt::NoPen);
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 6; ++column)
            painter.drawRect(QRectF(10 + column * 8, 22 + row * 8, 4, 4));
    painter.drawRect(QRectF(18, 39, 28, 4));
}

void drawSliders(QPainter& painter) {
    const double knobs[] = {40, 20, 46};
    for (int i = 0; i < 3; ++i) {
        const double y = 14 + i * 18;
        // The track stops short of the hollow knob on either side.
        painter.drawLine(QPointF(6, y), QPointF(knobs[i] - 9, y));
        // A knob at 40 interrupts its line from 31 to 49.
        painter.drawLine(QPointF(knobs[i] + 9, y), QPointF(58, y));
        painter.drawEllipse(QPointF(knobs[i], y), 5, 5);
    }
}

void drawShield(QPainter& painter) {
    QPainterPath shield;
    shield.moveTo(32, 5);
    shield.lineTo(54, 13);
    shield.cubicTo(54, 38, 46, 50, 32, 59);
    shield.cubicTo(18, 50, 10, 38, 10, 13);
    shield.closeSubpath();
    painter.drawPath(shield);
    QPainterPath left;
    left.addRect(QRectF(0, 0, 32, 64));
    painter.save();
    painter.setBrush(painter.pen().color());
    // The cut at x = 32 is the shield's axis: the left half becomes solid and the right half stays
    // an outline. The difference lies in coverage, not colour, so it survives tinting.
    painter.drawPath(shield.intersected(left));
    painter.restore();
}

void drawBarChart(QPainter& painter) {
    painter.drawLine(QPointF(6, 56), QPointF(58, 56));
    painter.setBrush(painter.pen().color());
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(11, 34, 10, 18), 2, 2);
    painter.drawRoundedRect(QRectF(27, 14, 10, 38), 2, 2);
    painter.drawRoundedRect(QRectF(43, 26, 10, 26), 2, 2);
}

void drawRaisedHand(QPainter& painter) {
    QPainterPath hand;
    hand.addRoundedRect(QRectF(16, 30, 32, 28), 10, 10);
    // Left and top of each finger. All are 30 long and end between 38 and 46, below the palm's top
    // edge at 30, so that merging gives a single outline.
    const double fingers[][2] = {{18, 16}, {26, 8}, {34, 8}, {42, 14}};
    for (const auto& finger : fingers)
        hand.addRoundedRect(QRectF(finger[0], finger[1], 6, 30), 3, 3);
    painter.drawPath(hand.simplified());
}

void drawCirclingArrows(QPainter& painter) {
    const QRectF ring(10, 10, 44, 44);
    // The two arcs cover 20 to 160 and 200 to 340 degrees, which leaves gaps of 40 degrees at the
    // right and left for the arrow heads.
    painter.drawArc(ring, 20 * 16, 140 * 16);
    painter.drawArc(ring, 200 * 16, 140 * 16);
    painter.setBrush(painter.pen().color());
    painter.drawPolygon(QPolygonF{QPointF(52, 20), QPointF(60, 34), QPointF(44, 32)});
    painter.drawPolygon(QPolygonF{QPointF(12, 44), QPointF(4, 30), QPointF(20, 32)});
}

struct Symbol {
    std::string_view name;
    /// The freedesktop icon-theme name that shows the same thing, without "-symbolic"; none when no
    /// theme name does.
    const char* themeName;
    // Gets a painter with a round pen of width 4 in the ink colour and no brush. It may change
    // both freely, since `drawn` makes a new painter for each picture.
    std::function<void(QPainter&)> draw;
};

const std::vector<Symbol>& symbols() {
    // Built at the first call and not changed afterwards, so the pointers that `find` returns into
    // it stay valid. Names must be unique, because the first match wins.
    static const std::vector<Symbol> kSymbols{{
        {"battery.25percent", "battery-low", [](QPainter& p) { drawBattery(p, 0.25); }},
        {"battery.100percent", "battery-full", [](QPainter& p) { drawBattery(p, 1.0); }},
        {"timer", "chronometer", drawTimer},
        {"thermometer.medium", "temperature-normal", drawThermometer},
        {"exclamationmark.triangle", "dialog-warning", drawWarning},
        {"xmark.circle.fill", nullptr, drawCrossedDisc},
        {"clock", nullptr, drawClock},
        {"clock.arrow.circlepath", "document-open-recent", drawClockWithCircularArrow},
        {"moon", nullptr, drawMoon},
        {"pause.circle", nullptr, drawPauseInRing},
        {"stop.circle", nullptr, drawStopInRing},
        {"checkmark.circle", nullptr, drawCheckmarkInRing},
        {"exclamationmark.circle", nullptr, drawExclamationInRing},
        {"gearshape", nullptr, drawGear},
        {"keyboard", nullptr, drawKeyboard},
        {"slider.horizontal.3", nullptr, drawSliders},
        {"shield.lefthalf.filled", nullptr, drawShield},
        {"chart.bar.xaxis", nullptr, drawBarChart},
        {"hand.raised", nullptr, drawRaisedHand},
        {"arrow.triangle.2.circlepath", nullptr, drawCirclingArrows},
    }};
    return kSymbols;
}

const Symbol* find(std::string_view name) {
    for (const Symbol& symbol : symbols())
        if (symbol.name == name)
            return &symbol;
    return nullptr;
}

/// Our own drawing, in the text colour so that it reads on light and dark menus alike.
QPixmap drawn(const Symbol& symbol, const QColor& color) {
    QPixmap pixmap(kSize, kSize);
    // A new pixmap has undefined content; the transparent ground also supplies the alpha that
    // tinting relies on.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 4);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    symbol.draw(painter);
    painter.end();
    return pixmap;
}

QString keyOf(const Symbol& symbol) {
    // The current theme's name is part of the key, so that switching the icon theme does not bring
    // back a picture cached for the previous one.
    return QStringLiteral("zavrino.symbol/") + QString::fromUtf8(symbol.name.data(), symbol.name.size()) +
           QLatin1Char('/') + QIcon::themeName();
}

/// `symbol` at the drawing size: the theme's symbolic (one-colour) icon when it has one, else our own
/// drawing. Only symbolic icons: drawn as template images, a full-colour icon loses its inner marks and
/// becomes a plain silhouette.
QPixmap base(const Symbol& symbol) {
    // The ink goes into the key as well: after a change between light and dark the text colour
    // differs, and another entry is used.
    const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
    return CachedPixmap::of(keyOf(symbol) + QLatin1Char('/') + ink.name(QColor::HexArgb), [&] {
        if (symbol.themeName != nullptr) {
            const QString theme = QString::fromLatin1(symbol.themeName) + QStringLiteral("-symbolic");
            if (QIcon::hasThemeIcon(theme))
                return QIcon::fromTheme(theme).pixmap(kSize, kSize);
        }
        return drawn(symbol, ink);
    });
}

}  // namespace

QIcon SymbolImage::icon(std::string_view name) {
    const Symbol* symbol = find(name);
    return symbol ? QIcon(base(*symbol)) : QIcon();
}

QPixmap SymbolImage::pixmap(std::string_view name, int size, const QColor& color) {
    const Symbol* symbol = find(name);
    if (!symbol)
        return {};
    // Size and colour complete the key. For "timer" at 32 in opaque red it ends in
    // "/32/#ffff0000", while the key of the base picture has no size part, so the two do not
    // collide.
    const QString key = keyOf(*symbol) + QLatin1Char('/') + QString::number(size) + QLatin1Char('/') +
                        color.name(QColor::HexArgb);
    return CachedPixmap::of(key, [&] {
        // A template image: only the shape's coverage counts, filled with the colour asked for.
        QPixmap tinted = base(*symbol).scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPainter painter(&tinted);
        // SourceIn keeps the alpha already in the picture and takes the colour from the fill: a
        // half-covered edge pixel filled with opaque red becomes red at half opacity. The
        // picture's earlier colour no longer matters.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(tinted.rect(), color);
        painter.end();
        return tinted;
    });
}

void SymbolImage::apply(QAbstractButton& button, const std::optional<std::string>& name,
                        const QColor& color) {
    if (name) {
        const int size = button.iconSize().height();
        button.setIcon(QIcon(pixmap(*name, size * 2, color)));
        // The name is recorded even when it is unknown and the icon is empty, so `nameOf` reports
        // what was asked for; `isKnown` tells the difference.
        button.setProperty(kNameProperty, QString::fromStdString(*name));
    } else {
        button.setIcon(QIcon());
        button.setProperty(kNameProperty, QVariant());
    }
}

void SymbolImage::apply(QLabel& label, const std::optional<std::string>& name, int size,
                        const QColor& color) {
    if (name) {
        QPixmap image = pixmap(*name, size * 2, color);
        // At size 16 the picture is 32 pixels wide. The ratio of 2 makes it take up 16 points in
        // the label; without it the symbol would appear twice as large.
        image.setDevicePixelRatio(2);
        label.setPixmap(image);
        label.setProperty(kNameProperty, QString::fromStdString(*name));
    } else {
        label.clear();
        label.setProperty(kNameProperty, QVariant());
    }
}

void SymbolImage::apply(QAction& action, const std::optional<std::string>& name) {
    // Repeating the name already recorded, or none on an action without one, leaves the action
    // untouched, so a frequent refresh does not make it announce changes.
    if (nameOf(action) == name)
        return;
    if (name) {
        action.setIcon(icon(*name));
        action.setProperty(kNameProperty, QString::fromStdString(*name));
    } else {
        action.setIcon(QIcon());
        action.setProperty(kNameProperty, QVariant());
    }
}

std::optional<std::string> SymbolImage::nameOf(const QObject& object) {
    const QVariant value = object.property(kNameProperty);
    // Invalid means that the property is absent: `apply` removes it by writing an invalid
    // QVariant. An empty text set by hand still counts as a name.
    if (!value.isValid())
        return std::nullopt;
    return value.toString().toStdString();
}

bool SymbolImage::isKnown(std::string_view name) {
    return find(name) != nullptr;
}

}  // namespace zavrino::platform
