#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/UserNotificationCenter.hpp"
#include "platform/linux/DBusAddress.hpp"
#include "platform/linux/DBusEventLoop.hpp"

namespace zavrino::platform {

/// The application's notification centre on this Linux system: the desktop's notification service
/// (org.freedesktop.Notifications on the session bus).
///
/// A desktop asks nobody whether an application may notify, so the permission is whether the service is
/// there: authorized while the session bus has one, running or started by the bus on the first
/// notification; denied while it has none, or there is no session bus. A request for authorization never
/// asks the person and answers whether the service is there.
///
/// A notification goes to the service's Notify with its title and text, the application's name and icon
/// (as a file URI) and the name of its desktop entry as the "desktop-entry" hint, to be shown as long as the
/// service decides. The delegate is kept but never asked: a desktop holds back no application's
/// notifications while it is in front. Adding fails with `NotificationCenterError` when there is no service
/// or it refused the notification.
///
/// Thread-safe. Completions run on the connection's own thread (or on the calling one, before the call
/// returns, when no session bus can be reached); they must not call into the centre. Destruction stops that
/// thread: a completion still awaited then is dropped without being called.
class LinuxUserNotificationCenter final : public UserNotificationCenter {
  public:
    static constexpr const char* kService = "org.freedesktop.Notifications";

    /// `applicationName`: the name the desktop shows ("Zavrino"); `icon`: the application's icon file;
    /// `desktopEntry`: its desktop entry's name without ".desktop".
    LinuxUserNotificationCenter(std::string applicationName, const std::filesystem::path& icon,
                                std::string desktopEntry, DBusAddress sessionBus = DBusAddress::session());
    ~LinuxUserNotificationCenter() override;
    LinuxUserNotificationCenter(const LinuxUserNotificationCenter&) = delete;
    LinuxUserNotificationCenter& operator=(const LinuxUserNotificationCenter&) = delete;

    void getAuthorizationStatus(std::function<void(NotificationAuthorizationStatus)> completion) override;
    void requestAuthorization(
        NotificationAuthorizationOptions options,
        std::function<void(bool granted, std::exception_ptr error)> completion) override;
    void add(NotificationRequest request, std::function<void(std::exception_ptr error)> completion) override;
    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) override;

    /// `path` as a file URI: "file://" and the path with every byte outside the URI's unreserved characters
    /// and "/" percent-encoded.
    static std::string fileUri(const std::filesystem::path& path);

  private:
    /// The connection, made anew once the former one has closed. Throws `DBusError`.
    DBusEventLoop& connect();
    /// Answers whether the session bus has a notification service: one that owns the name, or one the
    /// bus can start.
    void findService(std::function<void(bool present)> answer);

    std::string applicationName_;
    std::string iconUri_;
    std::string desktopEntry_;
    DBusAddress sessionBus_;
    std::mutex mutex_;
    std::weak_ptr<UserNotificationCenterDelegate> delegate_;
    // Last: its thread stops first, so no completion runs on what is already gone.
    std::unique_ptr<DBusEventLoop> loop_;
};

}  // namespace zavrino::platform
