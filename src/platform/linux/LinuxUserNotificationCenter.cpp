/*
 * Sends desktop notifications over D-Bus and finds out whether any service could show them.
 * Authorization and sending both start at connect(), which hands out one shared event loop under
 * the mutex; the call then goes out on that loop and its answer is handled in a callback. The two
 * authorization calls wrap findService(), which puts up to two questions to the bus in turn, while
 * add() sends at once and passes an error answer or a failed send to its completion as an
 * exception.
 */
#include "platform/linux/LinuxUserNotificationCenter.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/NotificationCenterError.hpp"
#include "platform/linux/DBusError.hpp"

namespace zavrino::platform {

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
// The bus itself answers under this name, which serves below as both the destination and the
// interface of a call.
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
/// The service decides how long a notification stays.
constexpr std::int32_t kServiceDecidesTimeout = -1;

// A null name matches any error. The call returns a negative errno when it fails, so only a value
// above 0 means an error answer.
bool answeredWithError(sd_bus_message* answer) {
    return sd_bus_message_is_method_error(answer, nullptr) > 0;
}

/// Whether the answer to ListActivatableNames names `name`.
bool listsName(sd_bus_message* names, const char* name) {
    // The answer is an array of strings, which has to be entered before its elements can be read
    // one by one.
    if (sd_bus_message_enter_container(names, 'a', "s") <= 0)
        return false;
    const char* listed = nullptr;
    // The read gives 0 at the end of the array and a negative value on failure; both end the loop
    // and count as not listed.
    while (sd_bus_message_read(names, "s", &listed) > 0) {
        if (std::strcmp(listed, name) == 0)
            return true;
    }
    return false;
}

// Serves error answers and sends that threw alike, so a completion sees one exception type, and
// only the text tells a missing service from other failures.
std::exception_ptr notificationFailure(const DBusError& error) {
    if (error.serviceMissing())
        return std::make_exception_ptr(NotificationCenterError(
            std::string("There is no notification service (") + LinuxUserNotificationCenter::kService +
            ") on the session bus: " + error.description()));
    return std::make_exception_ptr(
        NotificationCenterError("The notification service refused the notification: " + error.description()));
}

}  // namespace

LinuxUserNotificationCenter::LinuxUserNotificationCenter(std::string applicationName,
                                                         const std::filesystem::path& icon,
                                                         std::string desktopEntry, DBusAddress sessionBus)
    : applicationName_(std::move(applicationName)),
      iconUri_(fileUri(icon)),
      desktopEntry_(std::move(desktopEntry)),
      sessionBus_(std::move(sessionBus)) {}

LinuxUserNotificationCenter::~LinuxUserNotificationCenter() = default;

std::string LinuxUserNotificationCenter::fileUri(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : path.string()) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside kHex. As
        // unsigned, 0xC3 gives 12 and 3, so "%C3"; a space (0x20) gives "%20".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~' || byte == '/';
        if (unreserved) {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0x0F];
        }
    }
    return uri;
}

DBusEventLoop& LinuxUserNotificationCenter::connect() {
    std::lock_guard lock(mutex_);
    // The new connection is opened before the assignment, so if that throws, loop_ keeps its old
    // value and the next call tries again.
    if (!loop_ || !loop_->isOpen())
        loop_ = std::make_unique<DBusEventLoop>(DBusConnection::open(sessionBus_));
    return *loop_;
}

void LinuxUserNotificationCenter::findService(std::function<void(bool present)> answer) {
    // The callback below sends its follow-up on this captured loop instead of calling connect(),
    // so it never takes mutex_ on the loop's thread.
    DBusEventLoop* loop = nullptr;
    try {
        loop = &connect();
    } catch (const DBusError&) {
        // No session bus: nothing can be shown.
        answer(false);
        return;
    }
    try {
        loop->send(
            [loop, answer](sd_bus_message* owner) {
                // sd-bus stores a D-Bus boolean as an int; a bool here would be too small for what
                // it writes.
                int owned = 0;
                // An error or an unreadable answer is treated like "no owner": it leads on to the
                // second question, not straight to false.
                if (!answeredWithError(owner) && sd_bus_message_read(owner, "b", &owned) > 0 && owned != 0) {
                    answer(true);
                    return;
                }
                // Not running now: the bus may still start it for the first notification.
                try {
                    // This send runs inside a callback, after the outer try has been left, so it
                    // needs its own catch for the caller to get an answer.
                    loop->send(
                        [answer](sd_bus_message* names) {
                            answer(!answeredWithError(names) && listsName(names, kService));
                        },
                        kBus, kBusPath, kBus, "ListActivatableNames", "");
                } catch (const DBusError&) {
                    answer(false);
                }
            },
            kBus, kBusPath, kBus, "NameHasOwner", "s", kService);
    } catch (const DBusError&) {
        answer(false);
    }
}

void LinuxUserNotificationCenter::getAuthorizationStatus(
    std::function<void(NotificationAuthorizationStatus)> completion) {
    findService([completion = std::move(completion)](bool present) {
        completion(present ? NotificationAuthorizationStatus::authorized
                           : NotificationAuthorizationStatus::denied);
    });
}

void LinuxUserNotificationCenter::requestAuthorization(
    NotificationAuthorizationOptions,
    std::function<void(bool granted, std::exception_ptr error)> completion) {
    // The error is always null: a missing service or bus shows only as granted being false.
    findService([completion = std::move(completion)](bool present) { completion(present, nullptr); });
}

void LinuxUserNotificationCenter::add(NotificationRequest request,
                                      std::function<void(std::exception_ptr error)> completion) {
    try {
        DBusEventLoop& loop = connect();
        // The completion is copied, not moved, because the catch below still needs it if the send
        // throws. The arguments follow "susssasa{sv}i": name, replaced id 0 (a new notification),
        // icon, title, body, an action array of 0u elements, a hint array of 1u entry (key,
        // variant type "s", value), and the timeout. A changed signature needs matching arguments,
        // since the compiler does not check them.
        loop.send(
            [completion](sd_bus_message* answer) {
                // The answer becomes a DBusError first so that notificationFailure() can ask it
                // whether the service is missing.
                if (answeredWithError(answer))
                    completion(notificationFailure(DBusError::from(
                        sd_bus_message_get_error(answer), sd_bus_message_get_errno(answer), "Notify")));
                else
                    completion(nullptr);
            },
            kService, kPath, kService, "Notify", "susssasa{sv}i", applicationName_.c_str(), std::uint32_t{0},
            iconUri_.c_str(), request.title.c_str(), request.body.c_str(), 0u, 1u, "desktop-entry", "s",
            desktopEntry_.c_str(), kServiceDecidesTimeout);
    } catch (const DBusError& error) {
        completion(notificationFailure(error));
    }
}

void LinuxUserNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) {
    // The same mutex guards loop_ in connect().
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

}  // namespace zavrino::platform
