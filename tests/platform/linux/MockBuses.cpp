/*
 * Starts two dbus-daemon processes on Unix sockets, puts python-dbusmock processes on those buses,
 * and drives or questions the mocks over D-Bus. The constructor fixes both addresses first and
 * then records in ready_ whether both buses could be reached; later calls open a fresh connection
 * to one of these addresses. startMock puts a process into mocks_, and stopMock, pauseMock and
 * resumeMock find it there by bus name. The processes come and go in their own time, so changes in
 * them are waited for with eventually. The queries read a reply in the exact order of its D-Bus
 * signature, since a message is read from front to back.
 */
#include "MockBuses.hpp"

#include <csignal>
#include <fstream>

#include "Eventually.hpp"

namespace zavrino::testing {

namespace fs = std::filesystem;
using platform::DBusAddress;
using platform::DBusConnection;
using platform::DBusError;
using platform::DBusMessage;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

// Opening a connection is the probe: the DBusError thrown while nothing listens yet becomes false,
// so eventually can ask again. The connection is a temporary and is gone before the return.
bool connectable(const DBusAddress& address) {
    try {
        DBusConnection::open(address, 1);
        return true;
    } catch (const DBusError&) {
        return false;
    }
}

}  // namespace

MockBuses::MockBuses() : MockBuses(Layout{}) {}

MockBuses::MockBuses(Layout layout) {
    if (layout.systemSocket.empty())
        layout.systemSocket = dir_ / "system_bus_socket";
    if (layout.sessionSocket.empty())
        layout.sessionSocket = dir_ / "session_bus_socket";
    // Adding only execute bits lets another user open a file here by its name without being able
    // to list the folder. With no sessionRunAs the folder keeps its permissions.
    if (!layout.sessionRunAs.empty()) {
        // The person who runs the session bus reads its configuration here.
        fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
    // Each address is built from the same path that startDaemon writes into the listen element, so
    // the two must stay in step. They are set before the waits below, which read them.
    system_ = DBusAddress{DBusAddress::Bus::system, "unix:path=" + layout.systemSocket.string()};
    session_ = DBusAddress{DBusAddress::Bus::session, "unix:path=" + layout.sessionSocket.string()};
    // The first argument also names the files: "session" gives session.conf, session-bus.log and
    // session-services, and declareActivatable writes into that last folder by its name.
    systemDaemon_ = startDaemon("system", "system", layout.systemSocket, {});
    sessionDaemon_ = startDaemon("session", "session", layout.sessionSocket, layout.sessionRunAs);
    // The && chain skips the waits when a daemon could not be launched, because its pointer is
    // null. A bus that does not come up leaves ready_ false; it is not reported by an exception.
    ready_ = systemDaemon_ && sessionDaemon_ && eventually([this] { return connectable(system_); }, 10) &&
             eventually([this] { return connectable(session_); }, 10);
}

// Returns null when dbus-daemon is not installed. A non-null result says only that the program was
// launched, not that its socket accepts connections, which is why the constructor probes
// afterwards.
std::unique_ptr<BackgroundProgram> MockBuses::startDaemon(const std::string& name, const char* type,
                                                          const fs::path& socket,
                                                          const std::vector<std::string>& runAs) {
    const std::optional<fs::path> daemon = findProgram("dbus-daemon");
    if (!daemon)
        return nullptr;
    // Only a folder of the test's own holds services: nothing on these buses is ever activated from the
    // machine's own services.
    const fs::path services = dir_ / (name + "-services");
    fs::create_directories(services);
    const fs::path config = dir_ / (name + ".conf");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon is started to read it. The default policy lets any user connect and own
    // any name, so a mock can claim a system service's name without being root.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>"
        << type << "</type>\n  <listen>unix:path=" << socket.string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n  <servicedir>" << services.string()
        << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
    // Without perm_options this replaces the mode, giving 0644 whatever the umask is, so a session
    // daemon run as another user can read its configuration.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    // The runAs words come first, so the program they name gets the daemon's command line as its
    // arguments. --nofork keeps the daemon in the process that BackgroundProgram started; a forked
    // daemon would slip out of its hold.
    std::vector<std::string> command = runAs;
    command.insert(command.end(),
                   {daemon->string(), "--config-file=" + config.string(), "--nofork", "--nopidfile"});
    return std::make_unique<BackgroundProgram>(command, std::vector<std::string>{}, std::nullopt,
                                               dir_ / (name + "-bus.log"));
}

// Opens a new connection for each call and lets DBusError through when the bus cannot be reached.
DBusConnection MockBuses::connect(Bus bus) const {
    return DBusConnection::open(address(bus));
}

// Launches the mock, records it and then waits for the name. When the wait fails the entry stays
// in mocks_, so stopMock can still end the process. The bus must be up already, or connect throws.
bool MockBuses::startMock(const std::string& templateName, const std::string& busName, Bus bus,
                          const std::string& parametersJson) {
    std::string templateArgument = templateName;
    // A template file of ours wins over a dbusmock template of the same name. dbusmock's
    // --template takes either form: a path to a .py file or the bare name of one of its own.
    const fs::path ours = fs::path(ZAVRINO_DBUS_MOCKS) / (templateName + ".py");
    if (fs::exists(ours))
        templateArgument = ours.string();
    std::vector<std::string> arguments = {kPython,      "-m",
                                          "dbusmock",   bus == Bus::system ? "--system" : "--session",
                                          "--template", templateArgument};
    // The option is left out altogether when empty, because dbusmock parses its value as JSON and
    // an empty text is not valid JSON.
    if (!parametersJson.empty()) {
        arguments.push_back("--parameters");
        arguments.push_back(parametersJson);
    }
    // Both addresses are passed whichever bus the mock is for, so a template that opens the other
    // bus also reaches the private one.
    std::vector<std::string> environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + system_.address,
                                            "DBUS_SESSION_BUS_ADDRESS=" + session_.address};
    auto program =
        std::make_unique<BackgroundProgram>(arguments, environment, std::nullopt, dir_ / (busName + ".log"));
    mocks_.push_back(Mock{busName, bus, std::move(program)});
    DBusConnection connection = connect(bus);
    return eventually([&] { return connection.hasOwner(busName.c_str()); }, 20);
}

// Writes a service file into the folder that the session daemon's configuration names as its
// servicedir. /bin/false exits without ever claiming the name, so the bus lists the name but
// activation fails.
void MockBuses::declareActivatable(const std::string& busName) {
    std::ofstream(dir_ / "session-services" / (busName + ".service"))
        << "[D-BUS Service]\nName=" << busName << "\nExec=/bin/false\n";
    // Makes the daemon read its service folders again, so the new name is known without a restart.
    // The file is complete by now, since its temporary stream closed with the statement before.
    connect(Bus::session)
        .call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig", "");
}

// An unknown name is ignored. The result of the wait is dropped, so the method also returns when
// the name is still owned at the limit.
void MockBuses::stopMock(const std::string& busName) {
    for (auto mock = mocks_.begin(); mock != mocks_.end(); ++mock) {
        if (mock->busName != busName)
            continue;
        // Copied first, because erase destroys the entry. Erasing also destroys the
        // BackgroundProgram, the only step here that ends the process, and invalidates the
        // iterator, so the loop must not go on.
        const Bus bus = mock->bus;
        mocks_.erase(mock);
        DBusConnection connection = connect(bus);
        eventually([&] { return !connection.hasOwner(busName.c_str()); }, 10);
        return;
    }
}

// The entry in mocks_ keeps ownership, so the pointer is valid only until stopMock erases it. The
// search goes by name alone: with the same name on both buses, the one started first is found.
BackgroundProgram* MockBuses::program(const std::string& busName) {
    for (Mock& mock : mocks_) {
        if (mock.busName == busName)
            return mock.program.get();
    }
    return nullptr;
}

bool MockBuses::pauseMock(const std::string& busName) {
    BackgroundProgram* mock = program(busName);
    if (mock == nullptr)
        return false;
    mock->signal(SIGSTOP);
    // The state is the first field after the parenthesised command name of /proc/<pid>/stat.
    const fs::path stat = fs::path("/proc") / std::to_string(mock->pid()) / "stat";
    // A signal takes effect some time after it is sent, so the state is read afresh on each try.
    // An unreadable file gives an empty text, which counts as not stopped.
    return eventually([&] {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The last parenthesis is searched for because a command name may contain one itself. In
        // "412 (python3) T 1" it is at index 12, so the state is at 14. A lower-case t, a stop by
        // a tracer, does not count.
        const auto end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
    });
}

void MockBuses::resumeMock(const std::string& busName) {
    if (BackgroundProgram* mock = program(busName))
        mock->signal(SIGCONT);
}

void MockBuses::emitSignal(Bus bus, const char* busName, const char* path, const char* interface,
                           const char* member, bool argument) const {
    DBusConnection connection = connect(bus);
    DBusMessage call;
    // The arguments appended next form EmitSignal's signature sssav: the signal's interface, its
    // name, the signature of its arguments, and the arguments as an array of variants.
    sd_bus_message_new_method_call(connection.get(), call.out(), busName, path, kMockInterface, "EmitSignal");
    sd_bus_message_append(call.get(), "sss", interface, member, "b");
    // The 1 is the array's length, and "b" is the type inside its single variant. sd-bus takes a
    // Boolean from a variable argument list as an int, hence the cast.
    sd_bus_message_append(call.get(), "av", 1, "b", static_cast<int>(argument));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call(connection.get(), call.get(), 0, &error, nullptr);
    if (result < 0) {
        // The exception is built while error still holds its name and message, and error is freed
        // before the throw because sd_bus_error has no destructor to do it.
        DBusError failure = DBusError::from(&error, result, "EmitSignal");
        sd_bus_error_free(&error);
        throw failure;
    }
}

// A variant takes two arguments, its type string and then its value, so "ssv" is followed by four.
// The type string must fit the C++ type passed: int for "b", double for "d", a 32-bit unsigned for
// "u".
void MockBuses::setBool(Bus bus, const char* busName, const char* path, const char* interface,
                        const char* property, bool value) const {
    connect(bus).call(busName, path, "org.freedesktop.DBus.Properties", "Set", "ssv", interface, property,
                      "b", static_cast<int>(value));
}

void MockBuses::setDouble(Bus bus, const char* busName, const char* path, const char* interface,
                          const char* property, double value) const {
    connect(bus).call(busName, path, "org.freedesktop.DBus.Properties", "Set", "ssv", interface, property,
                      "d", value);
}

void MockBuses::setUint32(Bus bus, const char* busName, const char* path, const char* interface,
                          const char* property, std::uint32_t value) const {
    connect(bus).call(busName, path, "org.freedesktop.DBus.Properties", "Set", "ssv", interface, property,
                      "u", value);
}

std::vector<std::tuple<std::string, std::string, std::string, std::string>> MockBuses::inhibitors() const {
    DBusConnection connection = connect(Bus::system);
    DBusMessage reply = connection.call("org.freedesktop.login1", "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "ListInhibitors", "");
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> result;
    sd_bus_message_enter_container(reply.get(), 'a', "(ssssuu)");
    const char *what, *who, *why, *mode;
    std::uint32_t uid, pid;
    // Each read takes one whole structure and gives 0 at the end of the array. A negative result
    // also ends the loop, leaving the entries read so far. The texts point into reply, so they are
    // copied while it lives; uid and pid are read only because the signature has them.
    while (sd_bus_message_read(reply.get(), "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
        result.emplace_back(what, who, why, mode);
    return result;
}

std::vector<std::pair<std::string, std::string>> MockBuses::screenSaverInhibitions() const {
    DBusConnection connection = connect(Bus::session);
    DBusMessage reply = connection.call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                        kMockInterface, "ListInhibitions", "");
    std::vector<std::pair<std::string, std::string>> result;
    sd_bus_message_enter_container(reply.get(), 'a', "(uss)");
    std::uint32_t cookie;
    const char *application, *reason;
    while (sd_bus_message_read(reply.get(), "(uss)", &cookie, &application, &reason) > 0)
        result.emplace_back(application, reason);
    return result;
}

// Stays 0 when the reply holds no number that can be read.
std::uint32_t MockBuses::screenSaverCalls(const char* method) const {
    DBusConnection connection = connect(Bus::session);
    DBusMessage reply = connection.call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                        kMockInterface, "CallCount", "s", method);
    std::uint32_t count = 0;
    sd_bus_message_read(reply.get(), "u", &count);
    return count;
}

// Asks dbusmock for its log of Notify calls and unpacks each call's arguments in the order of
// Notify's signature, susssasa{sv}i. Every read moves the position in the message on, so no step
// may be moved or left out.
std::vector<MockBuses::Notification> MockBuses::notifications() const {
    DBusConnection connection = connect(Bus::session);
    DBusMessage reply = connection.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        kMockInterface, "GetMethodCalls", "s", "Notify");
    sd_bus_message* m = reply.get();
    // a(tav): the time of each call and its arguments as variants.
    std::vector<Notification> result;
    // Reads the next variant as a text. The empty start value stands when the read fails, so
    // std::string is never built from null.
    const auto text = [m] {
        const char* value = "";
        sd_bus_message_enter_container(m, 'v', "s");
        sd_bus_message_read(m, "s", &value);
        sd_bus_message_exit_container(m);
        return std::string(value);
    };
    sd_bus_message_enter_container(m, 'a', "(tav)");
    while (sd_bus_message_enter_container(m, 'r', "tav") > 0) {
        std::uint64_t time = 0;
        sd_bus_message_read(m, "t", &time);
        sd_bus_message_enter_container(m, 'a', "v");
        Notification notification;
        notification.applicationName = text();
        sd_bus_message_read(m, "v", "u", &notification.replacesId);
        notification.icon = text();
        notification.summary = text();
        notification.body = text();
        // Two containers are entered, the variant and the array in it, so two are left again.
        // sd-bus leaves a container only when it has been read to its end, which the loop sees to.
        sd_bus_message_enter_container(m, 'v', "as");
        sd_bus_message_enter_container(m, 'a', "s");
        const char* action = nullptr;
        while (sd_bus_message_read(m, "s", &action) > 0)
            notification.actions.emplace_back(action);
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
        sd_bus_message_enter_container(m, 'v', "a{sv}");
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            const char* value = nullptr;
            // Asking for a text fails on a hint of another type and leaves the position where it
            // was, so skip has to step over that value. An urgency hint, a byte, is passed over
            // this way.
            if (sd_bus_message_read(m, "v", "s", &value) > 0)
                notification.hints.emplace(key, value);
            else
                sd_bus_message_skip(m, "v");
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
        sd_bus_message_read(m, "v", "i", &notification.timeout);
        // Leaves the argument array and then the call's structure, so the outer loop can enter the
        // next call.
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
        result.push_back(std::move(notification));
    }
    return result;
}

}  // namespace zavrino::testing
