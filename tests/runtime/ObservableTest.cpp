/*
 * Checks that an Observable announces a change by posting to its executor, and that
 * withObservationTracking turns the reads made inside a scope into one callback on the first later
 * change. A write takes effect at once but is delivered at the next runUntilIdle, so several tests
 * look at their counters before and after the drain. The returned Subscription governs delivery:
 * once it is dropped, even a change already posted is not delivered.
 */
#include "runtime/Observable.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/Date.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/ObservationTracking.hpp"

namespace zavrino::runtime {
namespace {

/// A model of the kind the application keeps: several fields of several types.
struct Model {
    // All fields post to the same executor, so one drain delivers the changes of every field.
    explicit Model(Executor& executor)
        : isActive(executor, false),
          remaining(executor, 0.0),
          title(executor, "Off"),
          endsAt(executor),
          recent(executor),
          count(executor, 0) {}

    Observable<bool> isActive;
    Observable<double> remaining;
    Observable<std::string> title;
    Observable<std::optional<Date>> endsAt;
    Observable<std::vector<std::string>> recent;
    Observable<int> count;
};

class ObservableTest : public ::testing::Test {
  protected:
    ManualClock clock;
    ManualExecutor executor{clock};
    // Built last because its fields need the executor, which in turn needs the clock; keep the
    // three in this order.
    Model model{executor};
};

TEST_F(ObservableTest, OnlyARealChangeNotifies) {
    struct Write {
        std::string value;
        // Judged against the value before the write: the title starts as "Off", so of the five
        // writes only the first "On" and the second "Off" count.
        bool changes;
    };
    const std::vector<Write> writes = {
        {"Off", false}, {"On", true}, {"On", false}, {"Off", true}, {"Off", false},
    };
    std::vector<std::string> delivered;
    // The result must be kept in a variable, since dropping the subscription ends the delivery.
    auto subscription = model.title.subscribe([&](const std::string& value) { delivered.push_back(value); });
    std::vector<std::string> expected;
    for (const auto& write : writes) {
        SCOPED_TRACE(write.value);
        EXPECT_EQ(model.title.set(write.value), write.changes);
        // The new value can be read straight after the write, long before the subscriber hears of
        // it.
        EXPECT_EQ(model.title.get(), write.value);
        if (write.changes)
            expected.push_back(write.value);
    }
    executor.runUntilIdle();
    EXPECT_EQ(delivered, expected);
}

TEST_F(ObservableTest, NotificationIsPostedNeverDeliveredInsideTheWrite) {
    std::vector<int> delivered;
    auto subscription = model.count.subscribe([&](const int& value) { delivered.push_back(value); });
    model.count.set(1);
    model.count.set(2);
    EXPECT_TRUE(delivered.empty());
    // Two writes leave two jobs for the one subscriber; they are not merged into the latest value.
    EXPECT_EQ(executor.pendingJobCount(), 2u);
    executor.runUntilIdle();
    EXPECT_EQ(delivered, (std::vector<int>{1, 2})) << "each subscriber sees every value in order";
}

TEST_F(ObservableTest, DroppedSubscriptionGetsNothingNotEvenAPostedChange) {
    int first = 0;
    int second = 0;
    auto kept = model.isActive.subscribe([&](const bool&) { ++first; });
    // Held in an optional so that the test can end it at a chosen moment, between the write and
    // the drain.
    std::optional<Subscription> dropped = model.isActive.subscribe([&](const bool&) { ++second; });
    model.isActive.set(true);
    dropped.reset();  // after the change was posted
    executor.runUntilIdle();
    model.isActive.set(false);
    executor.runUntilIdle();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
}

TEST_F(ObservableTest, SubscriptionOutlivingItsObservableIsHarmless) {
    Subscription subscription;
    {
        Observable<int> shortLived(executor, 0);
        subscription = shortLived.subscribe([](const int&) {});
        // Leaves a posted change behind whose observable is gone by the time the executor is
        // drained.
        shortLived.set(1);
    }
    executor.runUntilIdle();
    subscription.cancel();
    EXPECT_FALSE(subscription.isActive());
}

TEST_F(ObservableTest, TrackingFiresOnceOnTheFirstChangeOfAnythingRead) {
    int fired = 0;
    // The first function runs within this call and its reads are noted; the second is the callback
    // for a later change.
    auto tracking = withObservationTracking(
        [&] {
            (void)model.isActive.get();
            (void)model.title.get();
            (void)model.title.get();  // read twice, tracked once
            (void)model.endsAt.get();
        },
        [&] { ++fired; });

    model.count.set(5);         // not read
    model.isActive.set(false);  // unchanged
    executor.runUntilIdle();
    EXPECT_EQ(fired, 0);

    model.title.set("On");
    EXPECT_EQ(fired, 0) << "delivered on the executor, not inside the write";
    model.endsAt.set(Date::fromReferenceSeconds(60));
    model.isActive.set(true);
    executor.runUntilIdle();
    // Three fields that were read have changed since the arming, yet the callback ran only once.
    EXPECT_EQ(fired, 1);

    model.title.set("Off");
    executor.runUntilIdle();
    EXPECT_EQ(fired, 1) << "fires once; the caller re-arms";
}

TEST_F(ObservableTest, TrackingReArmedAfterEachChangeSeesEveryLaterChange) {
    struct View {
        Model* model;
        std::vector<std::string> rendered;
        Subscription tracking;
        void render() {
            // A tracking fires only once, so each render arms a new one, and the assignment
            // replaces the Subscription that has just fired. Both lambdas capture this, so the
            // View must not move while it is tracked.
            tracking = withObservationTracking(
                [this] {
                    rendered.push_back(model->title.get() + " " + std::to_string(model->recent.get().size()));
                },
                [this] { render(); });
        }
    };
    View view{&model, {}, {}};
    view.render();
    model.title.set("On");
    executor.runUntilIdle();
    model.recent.set({"5 minutes"});
    model.recent.set({"5 minutes"});  // unchanged
    executor.runUntilIdle();
    model.remaining.set(30.0);  // never read by the view
    executor.runUntilIdle();
    // One entry for the first render, one for the title and one for the first write of recent; the
    // equal second write and the unread field add none.
    EXPECT_EQ(view.rendered, (std::vector<std::string>{"Off 0", "On 0", "On 1"}));
}

TEST_F(ObservableTest, DroppedTrackingNeverFires) {
    int fired = 0;
    std::optional<Subscription> tracking =
        withObservationTracking([&] { (void)model.count.get(); }, [&] { ++fired; });
    model.count.set(1);  // posted
    // The change is already queued at this point, so dropping the tracking must also silence the
    // posted callback.
    tracking.reset();
    executor.runUntilIdle();
    model.count.set(2);
    executor.runUntilIdle();
    EXPECT_EQ(fired, 0);
}

TEST_F(ObservableTest, TrackingThatReadNothingTracksNothing) {
    auto tracking = withObservationTracking([] {}, [] { FAIL() << "nothing was read"; });
    // With no read there is nothing whose change could fire it, so the subscription is inactive
    // from the start.
    EXPECT_FALSE(tracking.isActive());
    model.count.set(3);
    executor.runUntilIdle();
}

TEST_F(ObservableTest, ReadsOutsideTheScopeAreNotTracked) {
    int fired = 0;
    (void)model.remaining.get();
    auto tracking = withObservationTracking([&] { (void)model.count.get(); }, [&] { ++fired; });
    (void)model.title.get();
    // These two fields were read just before and just after the tracked scope; count, the only one
    // read inside it, is never written here.
    model.remaining.set(1.0);
    model.title.set("On");
    executor.runUntilIdle();
    EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace zavrino::runtime
