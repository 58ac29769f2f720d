/*
 * Reads one unit's state or program from systemd over D-Bus. Each public read holds `calls_`
 * throughout, gets the connection from `connect`, resolves the unit's object path with LoadUnit,
 * then asks that object for its properties and walks the reply with sd-bus's container calls. Both
 * requests go through `call`, which bounds the wait and counts abandoned answers in `overdue_`;
 * while that count is above zero, further calls fail at once.
 */
#include "platform/linux/SystemdUnit.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

namespace zavrino::platform {

namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kService = "org.freedesktop.systemd1.Service";

/// Fails the way sd-bus does, for an answer that does not hold what it should.
int check(int result, const char* what) {
    // Zero passes through because callers need it: entering a container yields 0 at the end of an
    // array.
    if (result < 0)
        throw DBusError::from(nullptr, result, what);
    return result;
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", value);
    return text;
}

}  // namespace

SystemdUnit::SystemdUnit(std::string name, DBusAddress systemBus, double answerWait)
    : name_(std::move(name)), systemBus_(std::move(systemBus)), answerWait_(answerWait) {}

SystemdUnit::~SystemdUnit() = default;

// Call with `calls_` held: the returned reference dies when a later call replaces a closed loop.
// The old loop goes before the counter is zeroed, so that its late answers cannot lower the new
// connection's count.
DBusEventLoop& SystemdUnit::connect() const {
    if (loop_ && loop_->isOpen())
        return *loop_;
    // Nothing of the former connection is still awaited once it is gone.
    loop_.reset();
    *overdue_ = 0;
    loop_ = std::make_unique<DBusEventLoop>(DBusConnection::open(systemBus_, answerWait_));
    return *loop_;
}

template <class... Arguments>
DBusMessage SystemdUnit::call(DBusEventLoop& loop, const char* path, const char* interface,
                              const char* member, const char* types, Arguments... arguments) const {
    if (*overdue_ > 0)
        throw DBusError("org.freedesktop.DBus.Error.NoReply",
                        std::string(member) + ": systemd has not answered an earlier call yet");
    // The handler holds its own share of the counter, so an answer that comes late never touches a
    // destroyed `SystemdUnit`.
    std::optional<DBusMessage> answer = loop.callWithin(
        answerWait_, [overdue = overdue_](sd_bus_message*) { --*overdue; }, kSystemd, path, interface, member,
        types, arguments...);
    if (!answer) {
        // Should the late answer be counted before this line runs, the counter goes to -1 and back
        // to 0, which the test for `> 0` tolerates.
        ++*overdue_;
        throw DBusError("org.freedesktop.DBus.Error.NoReply",
                        std::string(member) + ": systemd did not answer within " + seconds(answerWait_));
    }
    // The message sits inside the optional, so without the move this would ask for a copy.
    return std::move(*answer);
}

std::optional<std::string> SystemdUnit::objectPath(DBusEventLoop& loop) const {
    DBusMessage reply;
    try {
        // Loads a unit that nothing has needed yet (a disabled one), so that its file state is known too.
        reply = call(loop, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "LoadUnit", "s",
                     name_.c_str());
    } catch (const DBusError& error) {
        // Only this error means that the unit does not exist; others, such as a timeout, must
        // reach the caller and not pass for a missing unit.
        if (error.name() == "org.freedesktop.systemd1.NoSuchUnit")
            return std::nullopt;
        throw;
    }
    const char* path = nullptr;
    // sd-bus lends a pointer into the reply, so the path is copied before `reply` goes out of
    // scope.
    check(sd_bus_message_read(reply.get(), "o", &path), "LoadUnit reply");
    return std::string(path);
}

// Makes two calls, each with its own wait: at the default of 2 s, a stalled systemd can hold the
// caller for nearly 4 s besides connecting.
SystemdUnit::State SystemdUnit::state() const {
    std::lock_guard lock(calls_);
    DBusEventLoop& loop = connect();
    const std::optional<std::string> path = objectPath(loop);
    if (!path)
        return State{"not-found", "inactive", ""};
    DBusMessage reply = call(loop, path->c_str(), kProperties, "GetAll", "s", kUnit);
    sd_bus_message* message = reply.get();
    State state;
    check(sd_bus_message_enter_container(message, 'a', "{sv}"), "GetAll reply");
    // Each entry is a key and a variant; the loop ends when entering yields 0, at the end of the
    // array.
    while (check(sd_bus_message_enter_container(message, 'e', "sv"), "GetAll reply") > 0) {
        const char* key = nullptr;
        check(sd_bus_message_read(message, "s", &key), "GetAll reply");
        const std::string_view name(key);
        std::string* field = name == "LoadState"       ? &state.loadState
                             : name == "ActiveState"   ? &state.activeState
                             : name == "UnitFileState" ? &state.unitFileState
                                                       : nullptr;
        const char* contents = nullptr;
        check(sd_bus_message_peek_type(message, nullptr, &contents), "GetAll reply");
        // A wanted key whose variant is not a string is skipped like an unknown one, leaving its
        // field empty for the check after the loop.
        if (field != nullptr && contents != nullptr && std::string_view(contents) == "s") {
            const char* value = nullptr;
            check(sd_bus_message_read(message, "v", "s", &value), "GetAll reply");
            *field = value;
        } else {
            // The value has to be consumed even if unwanted, since sd-bus refuses to leave a
            // container that is not read to its end.
            check(sd_bus_message_skip(message, "v"), "GetAll reply");
        }
        check(sd_bus_message_exit_container(message), "GetAll reply");
    }
    check(sd_bus_message_exit_container(message), "GetAll reply");
    // `unitFileState` is left out here because it may rightly be empty.
    if (state.loadState.empty() || state.activeState.empty())
        throw DBusError("org.freedesktop.DBus.Error.InvalidSignature",
                        "GetAll reply: no LoadState or ActiveState for " + name_);
    return state;
}

std::optional<std::filesystem::path> SystemdUnit::program() const {
    std::lock_guard lock(calls_);
    DBusEventLoop& loop = connect();
    const std::optional<std::string> path = objectPath(loop);
    if (!path)
        return std::nullopt;
    DBusMessage reply;
    try {
        reply = call(loop, path->c_str(), kProperties, "Get", "ss", kService, "ExecStart");
    } catch (const DBusError& error) {
        // A unit of another type (a target, a socket) runs no program of its own.
        const std::string& name = error.name();
        // These errors say that the object has no such property, which is an answer; anything else
        // is a failure and is passed on.
        if (name == "org.freedesktop.DBus.Error.UnknownProperty" ||
            name == "org.freedesktop.DBus.Error.UnknownInterface" ||
            name == "org.freedesktop.DBus.Error.InvalidArgs")
            return std::nullopt;
        throw;
    }
    sd_bus_message* message = reply.get();
    // (path, argv, ignore failure, start and exit times, pid, code, status) per command.
    check(sd_bus_message_enter_container(message, 'v', "a(sasbttttuii)"), "ExecStart");
    check(sd_bus_message_enter_container(message, 'a', "(sasbttttuii)"), "ExecStart");
    // Zero means an empty command list. Only the first command's path is read, so the containers
    // are never exited and the rest of the reply is dropped.
    if (check(sd_bus_message_enter_container(message, 'r', "sasbttttuii"), "ExecStart") == 0)
        return std::nullopt;
    const char* program = nullptr;
    check(sd_bus_message_read(message, "s", &program), "ExecStart");
    if (program == nullptr || *program == '\0')
        return std::nullopt;
    return std::filesystem::path(program);
}

}  // namespace zavrino::platform
