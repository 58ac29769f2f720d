#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/DBusAddress.hpp"
#include "platform/linux/DBusEventLoop.hpp"

namespace zavrino::platform {

/// One unit of systemd's system manager, read over the system bus (org.freedesktop.systemd1): whether
/// systemd has it, whether it is enabled and running, and the program its service runs. Reading needs no
/// privilege and changes nothing.
///
/// Each call waits at most `answerWait` for systemd's answer. A call that was given up leaves systemd
/// taken to be stuck: until that answer has come, every read fails at once instead of waiting again.
/// Thread-safe; one read at a time. The connection is made at the first read, and anew once the bus has
/// closed it.
class SystemdUnit {
  public:
    static constexpr const char* kSystemd = "org.freedesktop.systemd1";
    /// Long enough for a busy systemd, short enough for the main thread that asks.
    static constexpr double kAnswerWait = 2;

    /// The unit's states as systemd names them.
    struct State {
        /// "loaded"; "not-found" for a unit systemd does not have; "masked", "error", "bad-setting".
        std::string loadState;
        /// "active", "reloading", "inactive", "failed", "activating", "deactivating".
        std::string activeState;
        /// "enabled", "enabled-runtime", "disabled", "static", …; empty where systemd has no unit file.
        std::string unitFileState;

        friend bool operator==(const State&, const State&) = default;
    };

    /// `name`: the unit's full name ("com.example.helper.service").
    explicit SystemdUnit(std::string name, DBusAddress systemBus = DBusAddress::system(),
                         double answerWait = kAnswerWait);
    ~SystemdUnit();
    SystemdUnit(const SystemdUnit&) = delete;
    SystemdUnit& operator=(const SystemdUnit&) = delete;

    const std::string& name() const { return name_; }

    /// Throws `DBusError`: no systemd on the bus, no answer in time, an answer of another shape.
    State state() const;
    /// The program the unit's service runs: the path of its first ExecStart command. None for a unit
    /// systemd does not have, or one that runs no command. Throws `DBusError` as `state` does.
    std::optional<std::filesystem::path> program() const;

  private:
    /// The unit's object path, loading the unit if systemd has not yet; none for a unit systemd does not
    /// know at all. Throws `DBusError`.
    std::optional<std::string> objectPath(DBusEventLoop& loop) const;
    /// One property call, waiting at most `answerWait_`. Throws `DBusError`.
    template <class... Arguments>
    DBusMessage call(DBusEventLoop& loop, const char* path, const char* interface, const char* member,
                     const char* types, Arguments... arguments) const;
    /// The connection, made anew once the former one has closed. Throws `DBusError`.
    DBusEventLoop& connect() const;

    std::string name_;
    DBusAddress systemBus_;
    double answerWait_;
    /// Answers still awaited from calls that were given up.
    std::shared_ptr<std::atomic<int>> overdue_ = std::make_shared<std::atomic<int>>(0);
    mutable std::mutex calls_;
    // Last: its thread stops first.
    mutable std::unique_ptr<DBusEventLoop> loop_;
};

}  // namespace zavrino::platform
