#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "BackgroundProgram.hpp"
#include "TempDir.hpp"
#include "platform/linux/DBusAddress.hpp"
#include "platform/linux/DBusConnection.hpp"

namespace zavrino::testing {

/// A private system bus and a private session bus (a dbus-daemon each, that activates only what a test
/// declares with `declareActivatable`), with python-dbusmock's mocks on them: no real service of the
/// machine is ever reached. Every user may connect to either, as to a machine's system bus.
class MockBuses {
  public:
    enum class Bus { system, session };

    /// Where the buses listen, and who runs the session bus.
    struct Layout {
        /// The system bus's socket; in the buses' own folder when empty.
        std::filesystem::path systemSocket;
        /// The session bus's socket; in the buses' own folder when empty.
        std::filesystem::path sessionSocket;
        /// The command line before the session bus's own (`setpriv …` for a person's session bus); the
        /// test's own user runs it when empty.
        std::vector<std::string> sessionRunAs;
    };

    /// Starts both buses in the buses' own folder; `ready()` says whether they came up.
    MockBuses();
    /// Starts both buses as `layout` says.
    explicit MockBuses(Layout layout);
    MockBuses(const MockBuses&) = delete;
    MockBuses& operator=(const MockBuses&) = delete;

    bool ready() const { return ready_; }
    const platform::DBusAddress& system() const { return system_; }
    const platform::DBusAddress& session() const { return session_; }
    platform::DBusConnection connect(Bus bus) const;

    /// Starts a mock from `templateName` (one of python-dbusmock's, or one of ours under mocks/ by its
    /// file name) on `bus`, and waits until it owns `busName`. False when it did not come up.
    bool startMock(const std::string& templateName, const std::string& busName, Bus bus,
                   const std::string& parametersJson = "");
    /// Has the session bus list `busName` among the names it can start, as a desktop's bus lists a service
    /// that it starts on first use; starting it fails (nothing is ever run).
    void declareActivatable(const std::string& busName);
    /// Ends the mock that owns `busName` and waits until the name is gone.
    void stopMock(const std::string& busName);
    /// Stops the mock that owns `busName` (SIGSTOP) and waits until the kernel says it is stopped: until
    /// `resumeMock`, it reads nothing and answers nothing. False when it did not stop.
    bool pauseMock(const std::string& busName);
    /// Lets a paused mock run again (SIGCONT); what was sent to it meanwhile reaches it in order.
    void resumeMock(const std::string& busName);

    // Driving the mocks.
    /// Has the mock object at `path` emit a signal with one Boolean argument.
    void emitSignal(Bus bus, const char* busName, const char* path, const char* interface, const char* member,
                    bool argument) const;
    void setBool(Bus bus, const char* busName, const char* path, const char* interface, const char* property,
                 bool value) const;
    void setDouble(Bus bus, const char* busName, const char* path, const char* interface,
                   const char* property, double value) const;
    void setUint32(Bus bus, const char* busName, const char* path, const char* interface,
                   const char* property, std::uint32_t value) const;

    /// logind's inhibitors: (what, who, why, mode) each.
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> inhibitors() const;
    /// The screen saver's inhibitions: (application, reason) each.
    std::vector<std::pair<std::string, std::string>> screenSaverInhibitions() const;
    /// How often the screen saver was called with `method` ("Inhibit", "UnInhibit").
    std::uint32_t screenSaverCalls(const char* method) const;

    /// One Notify call to the notification service.
    struct Notification {
        std::string applicationName;
        std::uint32_t replacesId = 0;
        std::string icon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        /// The hints whose values are texts.
        std::map<std::string, std::string> hints;
        std::int32_t timeout = 0;
    };
    /// What python-dbusmock's notification_daemon was asked to show, in order.
    std::vector<Notification> notifications() const;

  private:
    struct Mock {
        std::string busName;
        Bus bus;
        std::unique_ptr<BackgroundProgram> program;
    };

    std::unique_ptr<BackgroundProgram> startDaemon(const std::string& name, const char* type,
                                                   const std::filesystem::path& socket,
                                                   const std::vector<std::string>& runAs);
    const platform::DBusAddress& address(Bus bus) const { return bus == Bus::system ? system_ : session_; }
    BackgroundProgram* program(const std::string& busName);

    TempDir dir_;
    platform::DBusAddress system_;
    platform::DBusAddress session_;
    std::unique_ptr<BackgroundProgram> systemDaemon_;
    std::unique_ptr<BackgroundProgram> sessionDaemon_;
    std::vector<Mock> mocks_;
    bool ready_ = false;
};

}  // namespace zavrino::testing
