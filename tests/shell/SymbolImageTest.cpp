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
    for (const char* name : {"exclamationmark.triangle", "timer", "battery.25percent", "battery.100percent",
                             "thermometer.medium"}) {
        const QIcon icon = SymbolImage::icon(name);
        ASSERT_FALSE(icon.isNull()) << name;
        const QImage image = icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_GE(mostOpaqueRunsInARow(image), 2) << name << " is a plain silhouette";
    }
    EXPECT_TRUE(SymbolImage::icon("no.such.symbol").isNull());
    QIcon::setThemeName(theme);
    QIcon::setThemeSearchPaths(searchPaths);
}

}  // namespace
}  // namespace zavrino::platform
