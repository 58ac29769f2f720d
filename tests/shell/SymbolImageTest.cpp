#include "platform/qt/SymbolImage.hpp"

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace zavrino::platform {
namespace {

/// The most separate opaque runs in any row of the image's alpha channel.
int mostOpaqueRunsInARow(const QImage& image) {
    int most = 0;
    for (int y = 0; y < image.height(); ++y) {
        int runs = 0;
        bool inside = false;
        for (int x = 0; x < image.width(); ++x) {
            const bool opaque = qAlpha(image.pixel(x, y)) > 128;
            if (opaque && !inside)
                ++runs;
            inside = opaque;
        }
        most = std::max(most, runs);
    }
    return most;
}

// Symbols are drawn as template images: only their shape counts, so a symbol whose inner marks are
// colour rather than holes (a full-colour theme icon) would come out as a plain silhouette.
TEST(SymbolImageTest, EverySymbolKeepsItsInnerMarksAsAShape) {
    // A desktop theme with full-colour icons of the same names, where the machine has one.
    const QString theme = QIcon::themeName();
    const QStringList searchPaths = QIcon::themeSearchPaths();
    QIcon::setThemeSearchPaths(searchPaths + QStringList{"/usr/share/icons"});
    QIcon::setThemeName("Adwaita");
    for (const char* name :
         {"exclamationmark.triangle", "timer", "battery.25percent", "battery.100percent",
          "thermometer.medium", "xmark.circle.fill", "clock", "clock.arrow.circlepath", "moon",
          "pause.circle", "stop.circle", "checkmark.circle", "exclamationmark.circle", "gearshape", "keyboard",
          "slider.horizontal.3", "shield.lefthalf.filled", "chart.bar.xaxis", "hand.raised",
          "arrow.triangle.2.circlepath"}) {
        const QIcon icon = SymbolImage::icon(name);
        ASSERT_FALSE(icon.isNull()) << name;
        const QImage image = icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_GE(mostOpaqueRunsInARow(image), 2) << name << " is a plain silhouette";
    }
    EXPECT_TRUE(SymbolImage::icon("no.such.symbol").isNull());
    QIcon::setThemeName(theme);
    QIcon::setThemeSearchPaths(searchPaths);
}

TEST(SymbolImageTest, APixmapIsTheSymbolsShapeInTheColourAskedFor) {
    const QColor red(0xFF, 0x3B, 0x30);
    const QImage image =
        SymbolImage::pixmap("xmark.circle.fill", 32, red).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(32, 32));
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) < 255)
                continue;
            ++opaque;
            EXPECT_EQ(QColor(pixel).rgb(), red.rgb()) << x << "," << y;
        }
    }
    EXPECT_GT(opaque, 100);
    EXPECT_GE(mostOpaqueRunsInARow(image), 2) << "the cross stays cut out";
    EXPECT_TRUE(SymbolImage::pixmap("no.such.symbol", 32, red).isNull());
}

}  // namespace
}  // namespace zavrino::platform
