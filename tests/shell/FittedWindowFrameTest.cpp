/*
 * Checks how a window's frame follows a change of its size. The top edge and the horizontal centre
 * are kept first, then the result is shifted, at its full requested size, into the visible area if
 * one is given. One table feeds fittedWindowFrame and compares whole rectangles.
 */
#include "app/shell/FittedWindowFrame.hpp"

#include <gtest/gtest.h>

namespace zavrino {
namespace {

TEST(FittedWindowFrameTest, KeepsTopEdgeAndCentreThenStaysWithinTheVisibleArea) {
    // A screen of 1280 by 800 with a 28-point panel at the top.
    const QRect visible(0, 28, 1280, 772);
    struct Case {
        const char* name;
        QRect frame;
        QSize size;
        std::optional<QRect> area;
        QRect expected;
    };
    // Going from 330 to 370 wide adds 20 points on either side, so x moves from 400 to 380. The
    // area ends at 28 + 772 = 800, so a height of 400 must start at 400, not 600. When the size
    // can't fit, one edge wins: a height of 900 gives 800 - 900 = -100, and a width of 1400 starts
    // at x = 0.
    const Case cases[] = {
        {"grows downwards with room", QRect(400, 200, 330, 240), QSize(330, 480), visible,
         QRect(400, 200, 330, 480)},
        {"shrinks, top edge kept", QRect(400, 200, 330, 480), QSize(330, 240), visible,
         QRect(400, 200, 330, 240)},
        {"wider, centre kept", QRect(400, 200, 330, 240), QSize(370, 240), visible,
         QRect(380, 200, 370, 240)},
        {"near the bottom moves up", QRect(400, 600, 330, 150), QSize(330, 400), visible,
         QRect(400, 400, 330, 400)},
        {"past the right edge moves left", QRect(1000, 200, 330, 240), QSize(330, 240), visible,
         QRect(950, 200, 330, 240)},
        {"under the top panel moves down", QRect(400, 10, 330, 240), QSize(330, 240), visible,
         QRect(400, 28, 330, 240)},
        {"left of the screen moves right", QRect(-50, 200, 330, 240), QSize(330, 240), visible,
         QRect(0, 200, 330, 240)},
        {"taller than the area: bottom edge of the area", QRect(400, 300, 330, 240), QSize(330, 900), visible,
         QRect(400, -100, 330, 900)},
        {"wider than the area: left edge of the area", QRect(400, 300, 330, 240), QSize(1400, 240), visible,
         QRect(0, 300, 1400, 240)},
        {"on a second screen to the right", QRect(1500, 700, 330, 240), QSize(330, 500),
         QRect(1280, 0, 1920, 1080), QRect(1500, 580, 330, 500)},
        {"no screen: not clamped", QRect(1000, 700, 330, 240), QSize(330, 480), std::nullopt,
         QRect(1000, 700, 330, 480)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fittedWindowFrame(c.frame, c.size, c.area), c.expected) << c.name;
}

}  // namespace
}  // namespace zavrino
