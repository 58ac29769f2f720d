/*
 * Builds each form widget in memory, drives it with calls and with simulated clicks and keys, then
 * checks its state, its signals or the pixels it paints. No test depends on another, and each
 * makes its own widgets. Geometry is checked on rendered images, where a title or a track is
 * recognised by its palette colour. The symbol test also saves a picture sheet, which is meant for
 * viewing and not compared with anything.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <cstdlib>
#include <memory>
#include <utility>

#include "SettingsTestSupport.hpp"
#include "platform/qt/DisclosureGroup.hpp"
#include "platform/qt/FormButton.hpp"
#include "platform/qt/FormPanel.hpp"
#include "platform/qt/FormSection.hpp"
#include "platform/qt/GroupedForm.hpp"
#include "platform/qt/Switch.hpp"
#include "platform/qt/SymbolImage.hpp"
#include "platform/qt/TextStyle.hpp"

namespace zavrino::platform {
namespace {

/// The first and last columns of `image` that hold a pixel of `color`, or {-1, -1}.
std::pair<int, int> columnsOf(const QImage& image, const QColor& color) {
    // -1 stands for "no match yet" and is also what the caller gets when no pixel of the colour
    // exists.
    int first = -1;
    int last = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y) {
            const QColor pixel = image.pixelColor(x, y);
            // The three channel differences are added up, so slightly blended pixels still count.
            // Against black, a pixel of (19, 20, 20) sums to 59 and matches, while (20, 20, 20)
            // sums to 60 and does not.
            if (std::abs(pixel.red() - color.red()) + std::abs(pixel.green() - color.green()) +
                    std::abs(pixel.blue() - color.blue()) <
                60) {
                first = first < 0 ? x : first;
                last = x;
                // One matching pixel settles a column. As columns are visited from left to right,
                // `first` is set once and `last` ends as the rightmost match.
                break;
            }
        }
    return {first, last};
}

TEST(FormKitTest, AFormButtonLeavesRoomBetweenItsTitleAndItsBorder) {
    for (const char* title : {"Check for Updates…", "Open System Settings", "Remove Background Service…"}) {
        SCOPED_TRACE(title);
        FormButton button(QString::fromUtf8(title));
        // The size hint is the width under test: a larger button would have spare room and could
        // hide padding that is too small.
        button.resize(button.sizeHint());
        const QImage image = testing::saveRendering(button, "form-button");
        // Measuring by the text colour works only while border and background differ clearly from
        // it; otherwise the border's columns would be taken for the title.
        const auto [first, last] = columnsOf(image, button.palette().color(QPalette::ButtonText));
        ASSERT_GE(first, 0) << "the title is drawn";
        EXPECT_GE(first, FormButton::kTitlePadding);
        // The last column has index width - 1, so this counts the columns right of the title: with
        // a width of 120 and `last` at 105, 14 remain.
        EXPECT_GE(image.width() - 1 - last, FormButton::kTitlePadding);
        EXPECT_GE(button.minimumSizeHint().width(), button.sizeHint().width()) << "never squeezed";
    }
}

TEST(FormKitTest, ASwitchFlipsOnClickOrSpaceButNeverWhenShowingAValue) {
    Switch toggle(QStringLiteral("Record usage statistics"));
    toggle.resize(300, toggle.sizeHint().height());
    // The spies are connected before the first change, so a signal sent by showValue() would be
    // counted as well.
    QSignalSpy clicked(&toggle, &Switch::clicked);
    QSignalSpy toggled(&toggle, &Switch::toggled);

    toggle.showValue(true);
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_EQ(clicked.count() + toggled.count(), 0) << "showing a value emits nothing";

    // The title belongs to the switch: a click on it counts.
    QTest::mouseClick(&toggle, Qt::LeftButton, Qt::NoModifier, QPoint(10, toggle.height() / 2));
    // An assertion rather than an expectation, because the next line reads the first recorded
    // signal and there must be one.
    ASSERT_EQ(clicked.count(), 1);
    // The signal carries the new value: the switch was showing true, so the click reports false,
    // and the space key below reports true again.
    EXPECT_FALSE(clicked.at(0).at(0).toBool());
    QTest::keyClick(&toggle, Qt::Key_Space);
    ASSERT_EQ(clicked.count(), 2);
    EXPECT_TRUE(clicked.at(1).at(0).toBool());

    toggle.setEnabled(false);
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 2) << "a disabled switch does not flip";

    // Qt keeps ownership of the returned interface, so the test must not delete it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&toggle);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Record usage statistics");
    EXPECT_TRUE(accessible->state().checkable);
    // Still checked, because the space key left the switch on and the click on the disabled switch
    // changed nothing.
    EXPECT_TRUE(accessible->state().checked);
}

TEST(FormKitTest, ASwitchPaintsItsTrackInTheHighlightColourOnlyWhileOn) {
    Switch toggle(QStringLiteral("Stop on low battery"));
    toggle.resize(300, toggle.sizeHint().height());
    // A point six pixels left of the track's centre, taking the track to end two pixels before the
    // right edge. For a track 40 wide in this 300 wide switch, x would be 300 - 2 - 20 - 6 = 272.
    const QPoint trackMiddle(toggle.width() - 2 - Switch::kTrackWidth / 2 - 6, toggle.height() / 2);
    const QColor highlight = toggle.palette().color(QPalette::Highlight);
    toggle.showValue(true);
    // The comparison is exact, so the sampled point has to lie on plain track, clear of the knob
    // and of smoothed edges.
    EXPECT_EQ(toggle.grab().toImage().pixelColor(trackMiddle).rgb(), highlight.rgb());
    toggle.showValue(false);
    EXPECT_NE(toggle.grab().toImage().pixelColor(trackMiddle).rgb(), highlight.rgb());
}

TEST(FormKitTest, ASectionHasItsHeaderRowsInAPanelAndAFooterOnlyWithText) {
    GroupedForm form;
    FormSection* plain = form.addSection();
    EXPECT_EQ(plain->header(), nullptr);
    FormSection* section = form.addSection(QStringLiteral("Overview"));
    ASSERT_NE(section->header(), nullptr);
    EXPECT_EQ(section->header()->text(), "Overview");
    // The form is never shown, so isVisible() would be false in either case; isHidden() tells
    // whether the footer itself was hidden.
    EXPECT_TRUE(section->footer()->isHidden());
    section->setFooter(QStringLiteral("Shown below the panel."));
    EXPECT_FALSE(section->footer()->isHidden());
    EXPECT_EQ(section->footer()->palette().color(QPalette::WindowText),
              TextStyle::secondaryColor(section->footer()));
    section->setFooter({});
    EXPECT_TRUE(section->footer()->isHidden());

    // The returned widget is the row that the panel lists, which is why the returned pointers are
    // kept for the comparison below.
    auto* first = section->addRow(new QLabel(QStringLiteral("first")));
    auto* second = section->addRow(new QLabel(QStringLiteral("second")));
    auto* third = section->addLabeledRow(QStringLiteral("third"), new QLabel(QStringLiteral("value")));
    EXPECT_EQ(section->panel()->visibleRows(), (QList<QWidget*>{first, second, third}));
    // Hiding the row widget directly, without telling the section, must be enough for the panel to
    // leave it out.
    second->hide();
    EXPECT_EQ(section->panel()->visibleRows(), (QList<QWidget*>{first, third}))
        << "no separator for a hidden row";
}

TEST(FormKitTest, ADisclosureGroupShowsItsContentOnlyWhileExpanded) {
    // The label is a widget with a child of its own, so that the click below lands on something
    // nested inside it.
    auto* label = new QWidget();
    auto* line = new QHBoxLayout(label);
    auto* title = new QLabel(QStringLiteral("Mar 9, 3:07 PM"), label);
    line->addWidget(title);
    DisclosureGroup group(label);
    group.contentLayout()->addWidget(new QLabel(QStringLiteral("Session type")));
    group.resize(300, 100);
    group.show();
    // The content can only report itself visible once the window holding it is shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&group));
    QSignalSpy changed(&group, &DisclosureGroup::expandedChanged);

    EXPECT_FALSE(group.isExpanded());
    EXPECT_FALSE(group.content()->isVisible());
    QTest::mouseClick(title, Qt::LeftButton);
    EXPECT_TRUE(group.isExpanded()) << "a click on the label opens it";
    EXPECT_TRUE(group.content()->isVisible());
    auto* chevron = group.findChild<QToolButton*>(QStringLiteral("disclosureButton"));
    ASSERT_NE(chevron, nullptr);
    QTest::mouseClick(chevron, Qt::LeftButton);
    EXPECT_FALSE(group.isExpanded());
    EXPECT_FALSE(group.content()->isVisible());
    // One signal for each click. If the click on the chevron also counted as one on the label, the
    // group would toggle twice and the count would be 3.
    EXPECT_EQ(changed.count(), 2);
}

TEST(FormKitTest, SymbolsShowOnLabelsAndButtonsWithTheirNameKept) {
    QLabel label;
    SymbolImage::apply(label, std::string("pause.circle"), 16, Qt::gray);
    EXPECT_EQ(SymbolImage::nameOf(label), "pause.circle");
    EXPECT_FALSE(label.pixmap().isNull());
    // Applying no name has to clear the picture and the remembered name together.
    SymbolImage::apply(label, std::nullopt, 16, Qt::gray);
    EXPECT_EQ(SymbolImage::nameOf(label), std::nullopt);
    EXPECT_TRUE(label.pixmap().isNull());

    QToolButton button;
    SymbolImage::apply(button, std::string("xmark.circle.fill"), Qt::gray);
    EXPECT_EQ(SymbolImage::nameOf(button), "xmark.circle.fill");
    EXPECT_FALSE(button.icon().isNull());

    // A sheet of every symbol the settings show, for a person to look at.
    const char* names[] = {"clock",
                           "moon",
                           "stop.circle",
                           "checkmark.circle",
                           "battery.25percent",
                           "exclamationmark.circle",
                           "pause.circle",
                           "clock.arrow.circlepath",
                           "xmark.circle.fill"};
    // Each symbol gets a cell 40 pixels wide: nine names make a sheet of 360, and a 32 pixel
    // symbol starting at 4 leaves a margin of 4 on both sides.
    QImage sheet(static_cast<int>(std::size(names)) * 40, 40, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    int x = 4;
    for (const char* name : names) {
        const QPixmap symbol = SymbolImage::pixmap(name, 32, QColor(0x55, 0x55, 0x55));
        ASSERT_FALSE(symbol.isNull()) << name;
        painter.drawPixmap(x, 4, symbol);
        x += 40;
    }
    // Painting is finished before the image is saved.
    painter.end();
    sheet.save(QString::fromStdString((testing::settingsOutput() / "settings-symbols.png").string()));
}

}  // namespace
}  // namespace zavrino::platform
