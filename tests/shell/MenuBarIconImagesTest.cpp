#include "app/shell/MenuBarIconImages.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include <set>
#include <string>

#include "app/engine/MenuBarIconStyle.hpp"

namespace zavrino {
namespace {

QImage drawn(const QIcon& icon) {
    return icon.pixmap(QSize(18, 18)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Every style has an active and an inactive image; each draws something, in black alone (the shape is
// carried by the alpha, so the tray can tint it), and no two are alike.
TEST(MenuBarIconImagesTest, EveryStyleHasTwoDistinctTemplateImages) {
    MenuBarIconImages images;
    std::set<std::string> seen;
    std::vector<QImage> drawings;
    for (MenuBarIconStyle style : MenuBarIconStyle::allCases()) {
        for (bool active : {true, false}) {
            const std::string name(style.iconResource(active));
            SCOPED_TRACE(name);
            QIcon icon = images.image(name);
            ASSERT_FALSE(icon.isNull());
            QImage image = drawn(icon);
            int painted = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    QColor c = image.pixelColor(x, y);
                    if (c.alpha() == 0)
                        continue;
                    ++painted;
                    EXPECT_EQ(c.rgb() & 0xffffff, 0u) << "at " << x << "," << y;
                }
            }
            EXPECT_GT(painted, 20);
            for (const QImage& other : drawings)
                EXPECT_NE(image, other);
            drawings.push_back(image);
            seen.insert(name);
        }
    }
    EXPECT_EQ(seen.size(), 6u);
}

TEST(MenuBarIconImagesTest, AnUnknownNameGivesNoImage) {
    MenuBarIconImages images;
    EXPECT_TRUE(images.image("MenuBarOwlAwake ").isNull());
    EXPECT_TRUE(images.image("menubarowlawake").isNull());
    EXPECT_FALSE(images.image("MenuBarOwlAwake").isNull());
}

}  // namespace
}  // namespace zavrino
