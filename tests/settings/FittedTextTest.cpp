/*
 * Checks that text too wide for its space is first shrunk, down to a given smallest scale, and is
 * cut only when that is not enough. The same rule is then checked through a label that is resized.
 */
#include "platform/qt/FittedText.hpp"

#include <gtest/gtest.h>

#include <QFontMetricsF>

#include "platform/qt/FittedLabel.hpp"
#include "platform/qt/TextStyle.hpp"

namespace zavrino::platform {
namespace {

// Measures the resulting text in the resulting font, which is the width it really takes up.
double advance(const FittedText::Fit& fit) {
    return QFontMetricsF(fit.font).horizontalAdvance(fit.text);
}

TEST(FittedTextTest, ShrinksDownToTheSmallestScaleBeforeItCuts) {
    const QFont font = TextStyle::ofSize(10);
    const QString text = QStringLiteral("12.5h");
    // Widths below are fractions of this measured one, so the test does not depend on which font
    // is installed.
    const double full = QFontMetricsF(font).horizontalAdvance(text);

    const FittedText::Fit roomy = FittedText::fit(text, font, full + 10, 0.75);
    EXPECT_EQ(roomy.text, text);
    EXPECT_DOUBLE_EQ(roomy.scale, 1);
    EXPECT_EQ(roomy.font, font);

    const FittedText::Fit tight = FittedText::fit(text, font, full * 0.85, 0.75);
    EXPECT_EQ(tight.text, text) << "shrinking is enough";
    EXPECT_LT(tight.scale, 1);
    EXPECT_GE(tight.scale, 0.75);
    EXPECT_LE(advance(tight), full * 0.85);

    // At a scale of 0.75 the text still needs about three quarters of its full width, more than
    // the half allowed, so it must also be cut.
    const FittedText::Fit cramped = FittedText::fit(text, font, full * 0.5, 0.75);
    EXPECT_DOUBLE_EQ(cramped.scale, 0.75) << "the smallest size before cutting";
    EXPECT_NE(cramped.text, text);
    // 0x2026 is the ellipsis character. Empty text is accepted too, for a width that cannot hold
    // even that.
    EXPECT_TRUE(cramped.text.endsWith(QChar(0x2026)) || cramped.text.isEmpty()) << cramped.text.toStdString();
    EXPECT_LE(advance(cramped), full * 0.5);
}

TEST(FittedTextTest, ALabelDrawsItsTextFittedToItsWidth) {
    FittedLabel label(QStringLiteral("Hover or click a day to see details."), 0.8);
    label.setFont(TextStyle::caption());
    const double full = QFontMetricsF(label.font()).horizontalAdvance(label.text());
    label.resize(static_cast<int>(full * 0.9), 18);
    EXPECT_EQ(label.shownText(), label.text());
    EXPECT_LT(label.shownFont().pointSizeF(), label.font().pointSizeF());
    // 0.4 is well below the label's smallest scale of 0.8, so shrinking stops there and the text
    // is cut.
    label.resize(static_cast<int>(full * 0.4), 18);
    EXPECT_NE(label.shownText(), label.text());
    EXPECT_DOUBLE_EQ(label.shownFont().pointSizeF(), label.font().pointSizeF() * 0.8);
    // A zero minimum lets a layout make the label narrower than its text.
    EXPECT_EQ(label.minimumSizeHint().width(), 0);
}

}  // namespace
}  // namespace zavrino::platform
