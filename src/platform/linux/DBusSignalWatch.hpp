#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/NoticeSubscription.hpp"
#include "platform/linux/DBusConnection.hpp"

namespace zavrino::platform {

/// Receives the signals that match its rules on a connection of its own, from a thread of its own.
/// Destruction stops the thread and waits for a running handler to finish; after it no handler runs.
/// When the bus goes away the thread ends quietly and no further signal arrives.
class DBusSignalWatch final : public NoticeSubscription {
  public:
    /// One match rule for signals; an empty field matches anything.
    struct Match {
        std::string sender;
        std::string path;
        std::string interface;
        std::string member;
        /// The signal's first argument, when it is a text.
        std::string arg0;

        /// The rule as the bus takes it: "type='signal',sender='…',…".
        std::string rule() const;
    };
    /// Runs on the watch's thread with the watch's connection (free to call methods on it) and the
    /// signal. Must not throw; what it throws is dropped.
    using Handler = std::function<void(DBusConnection& connection, sd_bus_message* signal)>;

    /// The rules are in place when this returns: a signal sent afterwards reaches `onSignal`. Throws
    /// `DBusError`, also when no thread can be started.
    DBusSignalWatch(DBusConnection connection, const std::vector<Match>& matches, Handler onSignal);
    ~DBusSignalWatch() override;
    DBusSignalWatch(const DBusSignalWatch&) = delete;
    DBusSignalWatch& operator=(const DBusSignalWatch&) = delete;

  private:
    static int dispatch(sd_bus_message* signal, void* watch, sd_bus_error* error);
    void run();

    DBusConnection connection_;
    Handler onSignal_;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace zavrino::platform
