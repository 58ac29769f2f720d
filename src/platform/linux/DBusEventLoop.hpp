#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/DBusConnection.hpp"

namespace zavrino::platform {

/// A connection served by a thread of its own: signals reach their handlers and replies their callers
/// while nobody else waits on the bus, so a service that answers late never leaves its answer unread.
///
/// Thread-safe: every use of the connection holds one lock, which the thread holds while it handles what
/// arrived. Handlers run on the thread, one at a time, with that lock held: they may send calls of their
/// own (`send`), but never wait for an answer (`callWithin`). What a handler throws is dropped.
/// Destruction stops the thread and waits for a running handler to finish; after it no handler runs, and
/// the answers still awaited are never handled (closing the connection lets go of what they carried).
/// When the bus goes away, every call still awaited is answered with an error, and the thread ends.
class DBusEventLoop {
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
    /// Gets a signal, or the answer to a call (a method return or an error:
    /// `sd_bus_message_is_method_error`).
    using Handler = std::function<void(sd_bus_message* message)>;

    /// Throws `DBusError`, also when no thread can be started.
    explicit DBusEventLoop(DBusConnection connection);
    ~DBusEventLoop();
    DBusEventLoop(const DBusEventLoop&) = delete;
    DBusEventLoop& operator=(const DBusEventLoop&) = delete;

    /// Still connected (the bus did not go away).
    bool isOpen() const;

    /// The rule is in place when this returns: a signal sent afterwards reaches `onSignal`. Throws
    /// `DBusError`.
    void addMatch(const Match& match, Handler onSignal);

    /// Follows who owns `name` on the bus: `onChange` gets whether it had an owner and whether it has one
    /// now, each time that changes (a new owner in place of an old one has had one and has one). In place
    /// when this returns. Throws `DBusError`.
    void followOwner(const char* name, std::function<void(bool hadOwner, bool hasOwner)> onChange);

    /// Calls a method with arguments in sd-bus's type notation; `onAnswer` gets the answer whenever it
    /// comes, on the loop's thread. No time-out of its own: only the bus or the callee ends the wait.
    /// Throws `DBusError` when the call cannot be sent.
    template <class... Arguments>
    void send(Handler onAnswer, const char* destination, const char* path, const char* interface,
              const char* member, const char* types, Arguments... arguments) {
        std::lock_guard lock(mutex_);
        DBusMessage call = newCall(destination, path, interface, member);
        append(call, sd_bus_message_append(call.get(), types, arguments...));
        send(call, std::move(onAnswer));
    }

    /// Like `send`, and waits at most `seconds` for the answer: the answer (a method return; an error
    /// answer throws `DBusError`), or none when it did not come in time. An answer that comes after that
    /// goes to `onLate`, on the loop's thread, so the caller that gave up can still let go of what it
    /// carries. Never call it from a handler.
    template <class... Arguments>
    std::optional<DBusMessage> callWithin(double seconds, Handler onLate, const char* destination,
                                          const char* path, const char* interface, const char* member,
                                          const char* types, Arguments... arguments) {
        auto waiting = std::make_shared<Waiting>();
        waiting->onLate = std::move(onLate);
        send([waiting](sd_bus_message* answer) { waiting->answer(answer); }, destination, path, interface,
             member, types, arguments...);
        return waiting->await(seconds, member);
    }

  private:
    /// One caller's wait for one answer.
    struct Waiting {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<DBusMessage> reply;
        bool abandoned = false;
        Handler onLate;

        void answer(sd_bus_message* message);
        /// Throws `DBusError` for an error answer.
        std::optional<DBusMessage> await(double seconds, const char* member);
    };

    DBusMessage newCall(const char* destination, const char* path, const char* interface, const char* member);
    /// Throws `DBusError` when an argument could not be appended (`result` negative).
    static void append(const DBusMessage& call, int result);
    void send(const DBusMessage& call, Handler onAnswer);
    /// Makes the thread look at the connection again (something was queued, a time-out changed).
    void wake();
    void run();

    DBusConnection connection_;
    mutable std::recursive_mutex mutex_;
    int wakeFd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zavrino::platform
