#include "platform/qt/MenuCheckMarkStyle.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPen>
#include <QStyleOptionMenuItem>

#include <algorithm>

namespace zavrino::platform {

MenuCheckMarkStyle::MenuCheckMarkStyle() = default;

QRect MenuCheckMarkStyle::checkColumn(const QStyleOptionMenuItem& option) {
    // The column the common desktop styles keep for check marks and icons: as wide as the larger of the
    // widest icon and about four fifths of the item's height, a few pixels in from the edge.
    constexpr int kInset = 4;
    const int width = std::max({option.maxIconWidth, option.rect.height() * 4 / 5, 21});
    return QStyle::visualRect(
        option.direction, option.rect,
        QRect(option.rect.left() + kInset, option.rect.top(), width, option.rect.height()));
}

namespace {

bool isSectionTitle(const QStyleOptionMenuItem& item) {
    return item.menuItemType == QStyleOptionMenuItem::Separator && !item.text.isEmpty();
}

/// A section's title as an item that cannot be checked or chosen.
QStyleOptionMenuItem titleRow(const QStyleOptionMenuItem& section) {
    QStyleOptionMenuItem row(section);
    row.menuItemType = QStyleOptionMenuItem::Normal;
    row.checkType = QStyleOptionMenuItem::NotCheckable;
    row.checked = false;
    row.state &= ~(QStyle::State_Enabled | QStyle::State_Selected);
    // The desktop styles take a disabled item's colours from the palette's current group.
    row.palette.setCurrentColorGroup(QPalette::Disabled);
    return row;
}

}  // namespace

QSize MenuCheckMarkStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                           const QWidget* widget) const {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (type != CT_MenuItem || item == nullptr || !isSectionTitle(*item))
        return QProxyStyle::sizeFromContents(type, option, size, widget);
    // The menu measures a separator as a sliver; an item's contents are its title's line.
    const QStyleOptionMenuItem row = titleRow(*item);
    const QSize title = row.fontMetrics.size(Qt::TextSingleLine | Qt::TextShowMnemonic, row.text);
    return QProxyStyle::sizeFromContents(type, &row, title, widget);
}

void MenuCheckMarkStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                     const QWidget* widget) const {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (element == CE_MenuItem && item != nullptr && isSectionTitle(*item)) {
        const QStyleOptionMenuItem row = titleRow(*item);
        QProxyStyle::drawControl(element, &row, painter, widget);
        return;
    }
    if (element != CE_MenuItem || item == nullptr || item->checkType == QStyleOptionMenuItem::NotCheckable) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    // The item as one that cannot be checked (the title stays in its column, since the menu still
    // has checkable items), then the mark alone when it is checked.
    QStyleOptionMenuItem plain(*item);
    plain.checkType = QStyleOptionMenuItem::NotCheckable;
    plain.checked = false;
    QProxyStyle::drawControl(element, &plain, painter, widget);
    if (!item->checked || !item->icon.isNull())
        return;

    const QRect column = checkColumn(*item);
    const qreal side = std::min(column.width(), column.height()) * 0.5;
    const QRectF box(column.center().x() - side / 2 + 0.5, column.center().y() - side / 2 + 0.5, side, side);
    QPainterPath mark;
    mark.moveTo(box.left(), box.top() + box.height() * 0.55);
    mark.lineTo(box.left() + box.width() * 0.38, box.bottom() - box.height() * 0.08);
    mark.lineTo(box.right(), box.top() + box.height() * 0.08);

    const bool enabled = item->state.testFlag(State_Enabled);
    const bool selected = item->state.testFlag(State_Selected) && enabled;
    const QPalette::ColorGroup group = enabled ? QPalette::Normal : QPalette::Disabled;
    const QColor colour = item->palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(colour, std::max(1.5, side / 6), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(mark);
    painter->restore();
}

}  // namespace zavrino::platform
