/*
 * Checks the fonts and the secondary label colour that TextStyle hands out. One test runs each
 * font family that Qt lists through monospacedDigits and measures the digits of the result, and
 * the other compares derived sizes with the application font. Both need a running QApplication,
 * because the font database and the default font depend on it.
 */
#include "platform/qt/TextStyle.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLabel>

namespace zavrino::platform {
namespace {

// Measures 1 to 9 against 0 and allows a hundredth of a pixel for rounding in fractional metrics.
bool digitsShareOneAdvance(const QFont& font) {
    const QFontMetricsF metrics(font);
    for (char digit = '1'; digit <= '9'; ++digit)
        if (std::abs(metrics.horizontalAdvance(QLatin1Char(digit)) -
                     metrics.horizontalAdvance(QLatin1Char('0'))) > 0.01)
            return false;
    return true;
}

TEST(TextStyleTest, MonospacedDigitsKeepAFontWhoseDigitsAlreadyLineUp) {
    for (const QString& family : QFontDatabase::families()) {
        QFont font(family, 13);
        font.setWeight(QFont::DemiBold);
        const QFont digits = TextStyle::monospacedDigits(font);
        EXPECT_TRUE(digitsShareOneAdvance(digits)) << family.toStdString();
        if (digitsShareOneAdvance(font)) {
            EXPECT_EQ(digits, font) << family.toStdString() << " is kept as it is";
        } else {
            EXPECT_DOUBLE_EQ(digits.pointSizeF(), 13) << family.toStdString();
            EXPECT_EQ(digits.weight(), QFont::DemiBold) << family.toStdString();
        }
    }
}

TEST(TextStyleTest, SizesFollowTheApplicationFont) {
    const QFont body = QApplication::font();
    // Qt reports -1 for a font sized in pixels, and the ratios below would then mean nothing.
    ASSERT_GT(body.pointSizeF(), 0);
    // With a 13-point body the four sizes come to 10, 12, 20 and 22 points.
    EXPECT_NEAR(TextStyle::caption().pointSizeF(), body.pointSizeF() * 10 / 13, 0.01);
    EXPECT_NEAR(TextStyle::callout().pointSizeF(), body.pointSizeF() * 12 / 13, 0.01);
    EXPECT_NEAR(TextStyle::title3().pointSizeF(), body.pointSizeF() * 20 / 13, 0.01);
    EXPECT_NEAR(TextStyle::title2().pointSizeF(), body.pointSizeF() * 22 / 13, 0.01);

    QLabel label;
    TextStyle::setSecondary(&label);
    EXPECT_EQ(label.palette().color(QPalette::WindowText), label.palette().color(QPalette::PlaceholderText));
}

}  // namespace
}  // namespace zavrino::platform
