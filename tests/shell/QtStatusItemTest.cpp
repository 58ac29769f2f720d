/*
 * Checks the status item on a platform without a system tray, by way of its separate parts. Static
 * helpers turn tray activations into clicks, place the menu and draw the icon, and are tested with
 * plain values. The tray's icon window is imitated by a widget with the object name that the item
 * recognises, which then receives mouse and tooltip events. Menu tests open a real menu with
 * performClick, which blocks, so they queue their checks on a timer before calling it.
 */
#include "platform/qt/QtStatusItem.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace zavrino::platform {
namespace {

using Kind = StatusButton::Event::Kind;

TEST(QtStatusItemTest, TrayActivationsBecomeLeftAndRightClicks) {
    struct Case {
        QSystemTrayIcon::ActivationReason reason;
        Qt::KeyboardModifiers modifiers;
        std::optional<StatusButton::Event> click;
    };
    // A single and a double activation both count as a left click, and Context counts as a right
    // click. The event's flag follows Control alone, so Shift with Alt leaves it false. Other
    // reasons give no click at all.
    const Case cases[] = {
        {QSystemTrayIcon::Trigger, Qt::NoModifier, StatusButton::Event{Kind::leftMouseUp, false}},
        {QSystemTrayIcon::Trigger, Qt::ControlModifier, StatusButton::Event{Kind::leftMouseUp, true}},
        {QSystemTrayIcon::Trigger, Qt::ShiftModifier | Qt::AltModifier,
         StatusButton::Event{Kind::leftMouseUp, false}},
        {QSystemTrayIcon::DoubleClick, Qt::NoModifier, StatusButton::Event{Kind::leftMouseUp, false}},
        {QSystemTrayIcon::Context, Qt::NoModifier, StatusButton::Event{Kind::rightMouseUp, false}},
        {QSystemTrayIcon::Context, Qt::ControlModifier, StatusButton::Event{Kind::rightMouseUp, true}},
        {QSystemTrayIcon::MiddleClick, Qt::NoModifier, std::nullopt},
        {QSystemTrayIcon::Unknown, Qt::ControlModifier, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QtStatusItem::clickFor(c.reason, c.modifiers), c.click) << "reason " << int(c.reason);
}

TEST(QtStatusItemTest, OnAnX11TrayAClickActsWhenTheButtonComesUpOverTheIcon) {
    QtStatusItem item(Logger("com.quillmarsh.zavrino", "StatusItem", std::make_shared<CapturingLogSink>()));
    std::vector<std::optional<StatusButton::Event>> clicks;
    item.button()->setAction(
        [&](const std::optional<StatusButton::Event>& click) { clicks.push_back(click); });
    // Stands in for the icon window Qt docks into an X11 tray, which the offscreen platform has none of.
    QWidget icon;
    // The item recognises the icon window by this object name, so it is set before the window is
    // shown.
    icon.setObjectName(QStringLiteral("QSystemTrayIconSys"));
    icon.resize(22, 22);
    icon.show();
    ASSERT_TRUE(QtStatusItem::isTrayIconWindow(icon));
    const QPoint inside(8, 8);

    QTest::mousePress(&icon, Qt::LeftButton, Qt::NoModifier, inside);
    // Acting on the release matters for a menu or window that opens on a click, since the button
    // would otherwise still be down when it appears.
    EXPECT_TRUE(clicks.empty()) << "nothing happens while the button is down";
    QTest::mouseRelease(&icon, Qt::LeftButton, Qt::NoModifier, inside);
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0], (StatusButton::Event{Kind::leftMouseUp, false}));

    QTest::mousePress(&icon, Qt::RightButton, Qt::ControlModifier, inside);
    QTest::mouseRelease(&icon, Qt::RightButton, Qt::ControlModifier, inside);
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[1], (StatusButton::Event{Kind::rightMouseUp, true}));

    // Let go beside the icon: no click. The middle button makes none either.
    QTest::mousePress(&icon, Qt::LeftButton, Qt::NoModifier, inside);
    // The icon is 22 wide, so x = 40 lies outside it although the press was inside.
    QTest::mouseRelease(&icon, Qt::LeftButton, Qt::NoModifier, QPoint(40, 8));
    QTest::mouseClick(&icon, Qt::MiddleButton, Qt::NoModifier, inside);
    EXPECT_EQ(clicks.size(), 2u);

    // A double click is two clicks, each when its button comes up.
    QTest::mouseClick(&icon, Qt::LeftButton, Qt::NoModifier, inside);
    // Sent by hand so that the count can be checked between the second press and its release.
    QMouseEvent second(QEvent::MouseButtonDblClick, QPointF(inside), icon.mapToGlobal(QPointF(inside)),
                       Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // The press is consumed. The count of 3 below comes from the single click before it, and the
    // fourth is added when the button comes up.
    EXPECT_TRUE(QApplication::sendEvent(&icon, &second));
    EXPECT_EQ(clicks.size(), 3u);
    QTest::mouseRelease(&icon, Qt::LeftButton, Qt::NoModifier, inside);
    EXPECT_EQ(clicks.size(), 4u);

    // Any other window of the program is left alone.
    QWidget other;
    // Same size and same position of the click as on the icon; the object name is what differs.
    other.resize(22, 22);
    other.show();
    QTest::mouseClick(&other, Qt::LeftButton, Qt::NoModifier, inside);
    EXPECT_EQ(clicks.size(), 4u);
}

TEST(QtStatusItemTest, OnAnX11TrayTheIconWindowIsNamedAndAnnouncesItsToolTipBeforeItShows) {
    QtStatusItem item(Logger("com.quillmarsh.zavrino", "StatusItem", std::make_shared<CapturingLogSink>()));
    int requests = 0;
    auto icon = std::make_unique<QWidget>();
    // The request is the moment to bring the text up to date. It runs before the tooltip appears,
    // so the new text is the one shown.
    item.button()->setToolTipRequest([&] {
        ++requests;
        // What the tray hands the icon window when its tooltip changes.
        icon->setToolTip(QStringLiteral("Zavrino · 9:00 remaining"));
    });
    EXPECT_FALSE(item.button()->announcesToolTip()) << "no icon window yet";

    // Stands in for the icon window Qt docks into an X11 tray, which the offscreen platform has none of.
    icon->setObjectName(QStringLiteral("QSystemTrayIconSys"));
    // Deliberately out of date: if the request came too late, the tooltip would still say 10:00.
    icon->setToolTip(QStringLiteral("Zavrino · 10:00 remaining"));
    icon->resize(22, 22);
    icon->show();
    // The title was given by the item when the window was shown, as the test sets none.
    EXPECT_EQ(icon->windowTitle(), QString::fromLatin1(QtStatusItem::kIconWindowTitle));
    EXPECT_TRUE(item.button()->announcesToolTip());

    // This is the event Qt sends when the pointer rests on a widget.
    QHelpEvent hover(QEvent::ToolTip, QPoint(8, 8), icon->mapToGlobal(QPoint(8, 8)));
    QApplication::sendEvent(icon.get(), &hover);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Zavrino · 9:00 remaining")) << "the text set by the request";
    QToolTip::hideText();

    // Any other window of the program is left alone.
    QWidget other;
    other.setWindowTitle(QStringLiteral("Settings"));
    other.show();
    QHelpEvent elsewhere(QEvent::ToolTip, QPoint(8, 8), other.mapToGlobal(QPoint(8, 8)));
    QApplication::sendEvent(&other, &elsewhere);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(other.windowTitle(), QStringLiteral("Settings"));

    // The item must notice that the window has been destroyed and must not hold on to it.
    icon.reset();
    EXPECT_FALSE(item.button()->announcesToolTip()) << "the icon window is gone";
}

TEST(QtStatusItemTest, AMenuGoesBelowItsIconWithinTheScreenAndAgainstTheEdgeItMeets) {
    const QRect area(0, 24, 1280, 776);  // below a 24-pixel panel along the top
    struct Case {
        const char* name;
        QRect anchor;
        QSize size;
        QPoint at;
    };
    // The area ends at x = 1280 and y = 800. At the right edge, a menu 298 wide starts at 1280 -
    // 298 = 982, and one 150 wide at 1130. With the icon at 776 there is no room below, so the
    // menu goes above it, at 776 - 200 = 576. A height of 760 above an icon at 700 would start at
    // -60 and is held at the area's top, 24. A menu wider than the screen starts at the left edge.
    const Case cases[] = {
        {"room on the right", QRect(100, 0, 24, 24), QSize(298, 200), QPoint(100, 24)},
        {"at the right edge", QRect(1256, 0, 24, 24), QSize(298, 200), QPoint(982, 24)},
        {"narrower, still at the edge", QRect(1256, 0, 24, 24), QSize(150, 200), QPoint(1130, 24)},
        {"icon at the bottom", QRect(1256, 776, 24, 24), QSize(150, 200), QPoint(1130, 576)},
        {"wider than the screen", QRect(1256, 0, 24, 24), QSize(1400, 200), QPoint(0, 24)},
        {"taller than the room above", QRect(600, 700, 24, 24), QSize(150, 760), QPoint(600, 24)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QtStatusItem::menuPosition(c.anchor, c.size, area), c.at) << c.name;
}

TEST(QtStatusItemTest, TheOpenMenuKeepsItsEdgeAtTheIconWhenALineDisappearsOrComesBack) {
    QtStatusItem item(Logger("com.quillmarsh.zavrino", "StatusItem", std::make_shared<CapturingLogSink>()));
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    // Without a tray the menu opens at the pointer: here near the screen's top right corner.
    QCursor::setPos(area.right() - 10, area.top() + 5);
    // The expected positions below depend on the pointer, so the test stops here if the platform
    // didn't move it.
    ASSERT_EQ(QCursor::pos(), QPoint(area.right() - 10, area.top() + 5));

    QMenu menu;
    // This long title sets the menu's width, so hiding it makes the menu narrower as well as
    // shorter.
    QAction* wide = menu.addAction(QStringLiteral("Previous session restored. Ends at 17:15 on a long day."));
    menu.addAction(QStringLiteral("Deactivate"));
    item.setMenu(&menu);

    QRect opened;
    QRect narrower;
    QRect wider;
    // Queued first because performClick returns only after the menu has closed. The geometry is
    // read straight after each change, so the menu must have been moved by then and not at some
    // later event.
    QTimer::singleShot(0, &menu, [&] {
        opened = menu.geometry();
        wide->setVisible(false);
        narrower = menu.geometry();
        wide->setVisible(true);
        wider = menu.geometry();
        menu.close();
    });
    item.performClick();

    EXPECT_EQ(opened.right(), area.right()) << "placed against the screen's right edge";
    EXPECT_EQ(opened.top(), area.top() + 6) << "just below the pointer";
    EXPECT_LT(narrower.width(), opened.width());
    // If the left edge were kept instead, the narrower menu would come away from the screen's edge
    // and from its icon.
    EXPECT_EQ(narrower.right(), opened.right()) << "the right edge stays at the icon";
    EXPECT_EQ(narrower.top(), opened.top());
    // Showing the line again must restore the first rectangle exactly, without drift from repeated
    // adjustments.
    EXPECT_EQ(wider, opened);
}

QIcon filledSquare(const QColor& colour) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    // The square covers 4 to 11 in both directions, so (8, 8) lies inside it and (1, 1) in the
    // transparent margin.
    painter.fillRect(4, 4, 8, 8, colour);
    painter.end();
    return QIcon(pixmap);
}

QColor pixel(const QIcon& icon, int x, int y) {
    return icon.pixmap(QSize(16, 16)).toImage().pixelColor(x, y);
}

TEST(QtStatusItemTest, TemplateImagesTakeTheTintAndAlphaAppliesToEveryImage) {
    const QIcon shape = filledSquare(Qt::black);

    // A template gives only its shape: the black square comes out in the tint, with the
    // transparency of the margin unchanged.
    QIcon tinted = QtStatusItem::drawnIcon(shape, true, 1.0, Qt::red);
    EXPECT_EQ(pixel(tinted, 8, 8), QColor(Qt::red));
    EXPECT_EQ(pixel(tinted, 1, 1).alpha(), 0) << "outside the shape stays transparent";

    QIcon dimmed = QtStatusItem::drawnIcon(shape, true, 0.5, Qt::red);
    // Half of 255 is 127.5, and the tolerance of 2 allows for rounding. The red value stays at 255
    // because dimming changes the alpha and not the colour.
    EXPECT_NEAR(pixel(dimmed, 8, 8).alpha(), 128, 2);
    EXPECT_EQ(pixel(dimmed, 8, 8).red(), 255);

    QIcon coloured = QtStatusItem::drawnIcon(filledSquare(Qt::blue), false, 1.0, Qt::red);
    EXPECT_EQ(pixel(coloured, 8, 8), QColor(Qt::blue)) << "an image that is no template keeps its colours";

    // An empty icon stays empty instead of becoming a transparent picture that would pass for a
    // real one.
    EXPECT_TRUE(QtStatusItem::drawnIcon(QIcon(), true, 1.0, Qt::red).isNull());
}

TEST(QtStatusItemTest, WithoutASystemTrayTheItemSaysSoAndStillWorks) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
    auto sink = std::make_shared<CapturingLogSink>();
    QtStatusItem item(Logger("com.quillmarsh.zavrino", "StatusItem", sink));
    // The constructor itself logs the missing tray, once and as a notice, since the item goes on
    // working without it.
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_EQ(sink->lines()[0].level, LogLevel::notice);
    EXPECT_EQ(sink->lines()[0].message, "The desktop offers no system tray: the status item is not shown");

    StatusButton* button = item.button();
    ASSERT_NE(button, nullptr);
    // The setters have to accept values even though no icon is on display.
    button->setImage(filledSquare(Qt::black), true);
    button->setAlphaValue(0.5);
    button->setToolTip("Zavrino · Keep this Mac awake");
    item.performClick();  // no menu attached: nothing to show, returns at once
}

TEST(QtStatusItemTest, ATemplateImageTakesThePaletteTextColourAndFollowsItsChanges) {
    const QPalette original = QApplication::palette();
    QtStatusItem item(Logger("com.quillmarsh.zavrino", "StatusItem", std::make_shared<CapturingLogSink>()));
    QPalette light = original;
    light.setColor(QPalette::WindowText, Qt::black);
    // The palette belongs to the whole application, so the original is kept and put back at the
    // end.
    QApplication::setPalette(light);
    item.button()->setImage(filledSquare(Qt::black), true);
    item.button()->setAlphaValue(0.5);
    EXPECT_EQ(pixel(item.shownIcon(), 8, 8).rgb(), QColor(Qt::black).rgb());
    EXPECT_NEAR(pixel(item.shownIcon(), 8, 8).alpha(), 128, 2);

    QPalette dark = original;
    dark.setColor(QPalette::WindowText, Qt::white);
    QApplication::setPalette(dark);
    // No new image was set: the item has to draw the icon again from its original shape when the
    // palette changes, and keep the alpha of 0.5.
    EXPECT_EQ(pixel(item.shownIcon(), 8, 8).rgb(), QColor(Qt::white).rgb());
    EXPECT_NEAR(pixel(item.shownIcon(), 8, 8).alpha(), 128, 2);
    QApplication::setPalette(original);
}

TEST(QtStatusItemTest, PerformClickShowsTheAttachedMenuAndReturnsWhenItCloses) {
    QtStatusItem item(Logger("com.quillmarsh.zavrino", "StatusItem", std::make_shared<CapturingLogSink>()));
    QMenu menu;
    menu.addAction("Deactivate");
    item.setMenu(&menu);
    EXPECT_EQ(item.menu(), &menu);

    bool wasVisible = false;
    // Runs inside the menu's own event loop. Without the close, performClick would not return.
    QTimer::singleShot(0, &menu, [&] {
        wasVisible = menu.isVisible();
        menu.close();
    });
    item.performClick();
    EXPECT_TRUE(wasVisible);
    EXPECT_FALSE(menu.isVisible());

    // A null pointer detaches the menu, after which a click has nothing to open.
    item.setMenu(nullptr);
    EXPECT_EQ(item.menu(), nullptr);
}

}  // namespace
}  // namespace zavrino::platform
