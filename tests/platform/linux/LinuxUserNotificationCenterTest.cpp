/*
 * Drives LinuxUserNotificationCenter against private message buses, with a mock notification
 * daemon that is started, stopped or merely declared as a test requires. Answers turns the
 * centre's callbacks into plain return values, so each test reads as a sequence of questions and
 * results. What the daemon received is then read back from MockBuses. The icon's URI encoding is
 * checked separately, without a bus.
 */
#include "platform/linux/LinuxUserNotificationCenter.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "MockBuses.hpp"
#include "platform/NotificationCenterError.hpp"

namespace zavrino::platform {
namespace {

using testing::MockBuses;

// The space in the folder name makes the plain path and its URI differ, so a path passed on
// unencoded would be noticed.
constexpr const char* kIcon = "/opt/Zavrino Apps/Zavrino.app/Contents/Resources/icons/Zavrino.svg";
constexpr const char* kIconUri =
    "file:///opt/Zavrino%20Apps/Zavrino.app/Contents/Resources/icons/Zavrino.svg";

/// What the centre answers, waited for on the test's thread.
struct Answers {
    // The callback holds a reference to the local promise, which is sound because get() blocks
    // until the value is set. The callback has to come exactly once: without it the test would
    // wait forever, and a second set_value would throw.
    static NotificationAuthorizationStatus status(UserNotificationCenter& center) {
        std::promise<NotificationAuthorizationStatus> answer;
        center.getAuthorizationStatus(
            [&answer](NotificationAuthorizationStatus value) { answer.set_value(value); });
        return answer.get_future().get();
    }
    // The two parts are kept apart because a refusal is granted == false with a null error, while
    // a failure would carry an exception.
    static std::pair<bool, std::exception_ptr> request(UserNotificationCenter& center) {
        std::promise<std::pair<bool, std::exception_ptr>> answer;
        center.requestAuthorization({.alert = true}, [&answer](bool granted, std::exception_ptr error) {
            answer.set_value({granted, error});
        });
        return answer.get_future().get();
    }
    /// The failure's description; none when the notification was taken.
    static std::optional<std::string> add(UserNotificationCenter& center, NotificationRequest request) {
        std::promise<std::exception_ptr> answer;
        center.add(std::move(request), [&answer](std::exception_ptr error) { answer.set_value(error); });
        const std::exception_ptr error = answer.get_future().get();
        if (!error)
            return std::nullopt;
        // An exception_ptr can only be looked into by rethrowing it. Any other type becomes a
        // fixed text, so the comparison in the test fails with a readable message instead of the
        // exception escaping.
        try {
            std::rethrow_exception(error);
        } catch (const NotificationCenterError& failure) {
            return failure.description();
        } catch (...) {
            return "not a NotificationCenterError";
        }
    }
};

class LinuxUserNotificationCenterTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running without buses.
    void SetUp() override { ASSERT_TRUE(buses.ready()); }

    std::unique_ptr<LinuxUserNotificationCenter> make(DBusAddress bus) {
        return std::make_unique<LinuxUserNotificationCenter>("Zavrino", kIcon, "com.quillmarsh.zavrino",
                                                             std::move(bus));
    }

    // GoogleTest builds a new fixture for each test, so mocks and recorded notifications do not
    // carry over. The centres are locals of the test bodies and are gone before the buses are.
    MockBuses buses;
};

TEST_F(LinuxUserNotificationCenterTest,
       AStopNotificationReachesTheDesktopsServiceWithTheApplicationsNameAndIcon) {
    // The daemon has to be on the bus before the status is asked for, or the answer would be
    // denied.
    ASSERT_TRUE(buses.startMock("notification_daemon", LinuxUserNotificationCenter::kService,
                                MockBuses::Bus::session));
    auto center = make(buses.session());
    EXPECT_EQ(Answers::status(*center), NotificationAuthorizationStatus::authorized);
    const auto [granted, error] = Answers::request(*center);
    EXPECT_TRUE(granted);
    EXPECT_FALSE(error);

    EXPECT_EQ(Answers::add(*center, {"6C1F4A3E-2B0D-4E59-9A7C-3D8E1F2A4B5C", "Zavrino deactivated",
                                     "Stopped after switching to battery power."}),
              std::nullopt);
    EXPECT_EQ(Answers::add(*center,
                           {"0B9E8D7C-6A5F-4E3D-8C2B-1A0F9E8D7C6B", "Zavrino deactivated", "Timer ended."}),
              std::nullopt);

    const auto shown = buses.notifications();
    // Fatal, because the lines below index both elements.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].applicationName, "Zavrino");
    EXPECT_EQ(shown[0].replacesId, 0u) << "each stop is a notification of its own";
    // The centre was given the plain path, so the URI shows that it converts the icon itself.
    EXPECT_EQ(shown[0].icon, kIconUri);
    EXPECT_EQ(shown[0].summary, "Zavrino deactivated");
    EXPECT_EQ(shown[0].body, "Stopped after switching to battery power.");
    EXPECT_TRUE(shown[0].actions.empty());
    EXPECT_EQ(shown[0].hints,
              (std::map<std::string, std::string>{{"desktop-entry", "com.quillmarsh.zavrino"}}));
    // In the notification protocol, -1 leaves the display time to the service.
    EXPECT_EQ(shown[0].timeout, -1);
    EXPECT_EQ(shown[1].body, "Timer ended.");
}

TEST_F(LinuxUserNotificationCenterTest, WithoutAServiceAuthorizationReadsDeniedAndNothingIsPosted) {
    // A session bus without the service, and no session bus at all.
    const DBusAddress noBus{DBusAddress::Bus::session, "unix:path=/nonexistent/zavrino-test-bus"};
    // Both situations must look alike to the caller: denied, not granted, no error, and a failure
    // only when something is posted.
    for (const DBusAddress& bus : {buses.session(), noBus}) {
        SCOPED_TRACE(bus.describe());
        auto center = make(bus);
        EXPECT_EQ(Answers::status(*center), NotificationAuthorizationStatus::denied);
        const auto [granted, error] = Answers::request(*center);
        EXPECT_FALSE(granted);
        EXPECT_FALSE(error) << "a refusal, not a failure";
        const auto failure = Answers::add(
            *center, {"6C1F4A3E-2B0D-4E59-9A7C-3D8E1F2A4B5C", "Zavrino deactivated", "Timer ended."});
        // Fatal, because an empty optional must not be dereferenced below.
        ASSERT_TRUE(failure);
        EXPECT_NE(failure->find("There is no notification service (org.freedesktop.Notifications)"),
                  std::string::npos)
            << *failure;
    }
}

TEST_F(LinuxUserNotificationCenterTest, AServiceTheBusStartsOnFirstUseCountsAsThere) {
    // No daemon is started here; the name is only declared as one the bus can launch. A check that
    // looked only for a running owner of the name would answer denied.
    buses.declareActivatable(LinuxUserNotificationCenter::kService);
    auto center = make(buses.session());
    EXPECT_EQ(Answers::status(*center), NotificationAuthorizationStatus::authorized);
    EXPECT_TRUE(Answers::request(*center).first);
}

TEST_F(LinuxUserNotificationCenterTest, TheServiceComingAndGoingChangesTheAuthorization) {
    // The same centre is asked all three times, so a status settled once at construction or at the
    // first question would fail here.
    auto center = make(buses.session());
    EXPECT_EQ(Answers::status(*center), NotificationAuthorizationStatus::denied);
    ASSERT_TRUE(buses.startMock("notification_daemon", LinuxUserNotificationCenter::kService,
                                MockBuses::Bus::session));
    EXPECT_EQ(Answers::status(*center), NotificationAuthorizationStatus::authorized);
    buses.stopMock(LinuxUserNotificationCenter::kService);
    EXPECT_EQ(Answers::status(*center), NotificationAuthorizationStatus::denied);
}

TEST(LinuxUserNotificationCenterIcon, TheIconIsAFileUriWithEveryOtherBytePercentEncoded) {
    struct Case {
        const char* path;
        const char* uri;
    };
    // Slashes, letters, digits and "~_-." stay as they are. Other bytes become "%" and two
    // uppercase hex digits, one byte at a time: "#" is 0x23 and gives %23, and the two UTF-8 bytes
    // c3 a9 give %C3%A9. A literal "%" becomes %25, so it cannot be mistaken for the start of an
    // escape.
    const Case cases[] = {
        {"/opt/Zavrino.app/Contents/Resources/icons/Zavrino.svg",
         "file:///opt/Zavrino.app/Contents/Resources/icons/Zavrino.svg"},
        {"/home/ada/My Apps/Zavrino.app/x.svg", "file:///home/ada/My%20Apps/Zavrino.app/x.svg"},
        {"/tmp/a#b?c%d", "file:///tmp/a%23b%3Fc%25d"},
        {"/tmp/\xc3\xa9t\xc3\xa9~_-.svg", "file:///tmp/%C3%A9t%C3%A9~_-.svg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(LinuxUserNotificationCenter::fileUri(c.path), c.uri);
    }
}

}  // namespace
}  // namespace zavrino::platform
