/*
 * Checks that a draw closure runs again, on a later executor turn, after an observable it read has
 * changed. The closure appends the title to drawn, which thereby records each run, and
 * runUntilIdle lets a posted redraw happen.
 */
#include "runtime/RenderTracking.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/Observable.hpp"

namespace zavrino::runtime {
namespace {

class RenderTrackingTest : public ::testing::Test {
  protected:
    ManualClock clock;
    ManualExecutor executor{clock};
    Observable<std::string> title{executor, "Off"};
    std::vector<std::string> drawn;
    // Optional so that a test can destroy it while a redraw is pending; declared last because its
    // closure uses title and drawn.
    std::optional<RenderTracking> rendering{std::in_place, [this] { drawn.push_back(title.get()); }};
};

TEST_F(RenderTrackingTest, DrawsAgainAfterEveryChangeOnALaterTurn) {
    rendering->start();
    title.set("On");
    EXPECT_EQ(drawn, (std::vector<std::string>{"Off"})) << "never inside the write";
    executor.runUntilIdle();
    title.set("Paused");
    executor.runUntilIdle();
    EXPECT_EQ(drawn, (std::vector<std::string>{"Off", "On", "Paused"}));
}

TEST_F(RenderTrackingTest, StoppedOrGoneItDrawsNothingMoreNotEvenForAChangeAlreadyPosted) {
    rendering->start();
    title.set("On");
    // The redraw for On is already posted here and must be dropped.
    rendering->stop();
    executor.runUntilIdle();
    EXPECT_FALSE(rendering->isActive());

    rendering->renderNow();
    title.set("Paused");
    rendering.reset();
    executor.runUntilIdle();
    EXPECT_EQ(drawn, (std::vector<std::string>{"Off", "On"}));
}

}  // namespace
}  // namespace zavrino::runtime
