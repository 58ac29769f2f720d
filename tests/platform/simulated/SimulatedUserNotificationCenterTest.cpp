/*
 * Exercises the simulated notification centre's two duties: deciding permission, with a prompt
 * whose answer the test sets, and delivering requests once permission is given. A delivered
 * request is both recorded with its date and passed to a display callback, and a delegate, if one
 * is alive, adds presentation options to the record. The fixture turns the completion handlers
 * into plain return values. Authorization has to be settled before a request is added, or the
 * request is refused.
 */
#include "platform/simulated/SimulatedUserNotificationCenter.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "TempDir.hpp"

namespace zavrino::platform {
namespace {

using Status = NotificationAuthorizationStatus;
using Answer = SimulatedUserNotificationCenter::PromptAnswer;

// The list of displayed requests is declared before the centre, so it exists for as long as the
// callback that fills it. That callback captures this, so a fixture must not be moved.
struct Fixture {
    testing::TempDir dir;
    std::vector<NotificationRequest> displayed;
    SimulatedUserNotificationCenter center{Paths::simulated(dir.path()), "com.quillmarsh.zavrino",
                                           [] { return Date::fromReferenceSeconds(800'000'000); },
                                           [this](const NotificationRequest& r) { displayed.push_back(r); }};

    struct RequestResult {
        bool granted = false;
        std::exception_ptr error;
    };
    RequestResult request() {
        RequestResult result;
        // The handler writes to a local by reference, which relies on the centre calling it before
        // requestAuthorization returns. A later call would write to a variable that no longer
        // exists.
        center.requestAuthorization({.alert = true}, [&](bool granted, std::exception_ptr error) {
            result = {granted, error};
        });
        return result;
    }
    std::exception_ptr add(NotificationRequest request) {
        std::exception_ptr result;
        center.add(std::move(request), [&](std::exception_ptr error) { result = error; });
        return result;
    }
};

TEST(SimulatedUserNotificationCenterTest, PromptsOnlyWhileUndecidedAndKeepsTheAnswer) {
    struct Case {
        const char* name;
        std::optional<Status> before;
        std::optional<Answer> answer;
        bool granted;
        bool fails;
        Status after;
    };
    // An empty status means a fresh machine, and an empty answer leaves the prompt at its default,
    // which allows. The rows with a decided status carry the opposite answer: if denied plus allow
    // still prompted, the result would change to granted. A failed prompt reports an error and
    // leaves the status undecided.
    const std::vector<Case> cases = {
        {"fresh machine, person allows by default", std::nullopt, std::nullopt, true, false,
         Status::authorized},
        {"person denies", std::nullopt, Answer::deny, false, false, Status::denied},
        {"prompt fails", std::nullopt, Answer::fail, false, true, Status::notDetermined},
        {"already denied: no prompt", Status::denied, Answer::allow, false, false, Status::denied},
        {"already authorized", Status::authorized, Answer::deny, true, false, Status::authorized},
        {"provisional counts as granted", Status::provisional, Answer::deny, true, false,
         Status::provisional},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.before)
            f.center.setAuthorizationStatus(*c.before);
        if (c.answer)
            f.center.setPromptAnswer(*c.answer);
        auto result = f.request();
        EXPECT_EQ(result.granted, c.granted) << c.name;
        EXPECT_EQ(result.error != nullptr, c.fails) << c.name;
        Status read = Status::notDetermined;
        f.center.getAuthorizationStatus([&](Status s) { read = s; });
        EXPECT_EQ(read, c.after) << c.name;
    }
}

// Asks for list and banner only, so the test can tell options passed on from options switched on
// by the centre.
class FrontmostDelegate : public UserNotificationCenterDelegate {
  public:
    NotificationPresentationOptions willPresent(const NotificationRequest&) override {
        return {.list = true, .banner = true};
    }
};

TEST(SimulatedUserNotificationCenterTest, RecordsAndDisplaysDeliveredNotifications) {
    Fixture f;
    f.center.setAuthorizationStatus(Status::authorized);
    EXPECT_EQ(f.add({"A", "Zavrino deactivated", "The selected duration has ended."}), nullptr);
    auto delegate = std::make_shared<FrontmostDelegate>();
    // Set between the two requests on purpose: A is recorded without presentation options, B with
    // those the delegate returned.
    f.center.setDelegate(delegate);
    EXPECT_EQ(f.add({"B", "Zavrino deactivated", "Battery reached 20%."}), nullptr);

    auto delivered = f.center.delivered();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].request.identifier, "A");
    EXPECT_EQ(delivered[0].request.body, "The selected duration has ended.");
    // The fixture's clock always returns this one date, so the comparison can be exact.
    EXPECT_EQ(delivered[0].date, Date::fromReferenceSeconds(800'000'000));
    EXPECT_FALSE(delivered[0].presentation.has_value());
    ASSERT_TRUE(delivered[1].presentation.has_value());
    EXPECT_TRUE(delivered[1].presentation->list && delivered[1].presentation->banner);
    EXPECT_FALSE(delivered[1].presentation->sound || delivered[1].presentation->badge);
    // The display callback runs for both requests, with or without a delegate.
    ASSERT_EQ(f.displayed.size(), 2u);
    EXPECT_EQ(f.displayed[1].title, "Zavrino deactivated");

    // The centre holds its delegate weakly.
    delegate.reset();
    // The only strong reference is gone, so C is delivered as if no delegate had been set, and is
    // not refused.
    EXPECT_EQ(f.add({"C", "t", "b"}), nullptr);
    EXPECT_FALSE(f.center.delivered().back().presentation.has_value());
}

TEST(SimulatedUserNotificationCenterTest, RefusesDeliveryWithoutPermission) {
    // An undecided status is refused just like a denied one; adding a request does not bring up
    // the prompt.
    for (auto status : {Status::notDetermined, Status::denied}) {
        Fixture f;
        f.center.setAuthorizationStatus(status);
        auto error = f.add({"A", "t", "b"});
        // Must stop the test here on null, because rethrowing a null exception_ptr is undefined
        // behaviour.
        ASSERT_NE(error, nullptr);
        try {
            std::rethrow_exception(error);
        } catch (const NotificationCenterError& e) {
            EXPECT_EQ(e.description(), "Notifications are not allowed for this application");
        }
        // A refused request leaves no trace, neither in the record nor on the display.
        EXPECT_TRUE(f.center.delivered().empty());
        EXPECT_TRUE(f.displayed.empty());
    }
}

}  // namespace
}  // namespace zavrino::platform
