/*
 * Starts the bus programs, learns the accessibility bus's address and reads a process's element
 * tree over it. Both constructors end in startLauncher, which polls the session bus until the
 * launcher tells the address; a missing program or a bus that does not come up leaves that address
 * empty, which ready() reports. find and describe each open their own connection, look the process
 * up with application and hand a visitor to walk, which reads elements through the small D-Bus
 * helpers. Those helpers throw DBusError: walk drops the element concerned, while find and
 * describe turn what still reaches them into an answer.
 */
#include "AccessibilityBus.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>

#include "Eventually.hpp"
#include "platform/linux/DBusAddress.hpp"
#include "platform/linux/DBusConnection.hpp"
#include "platform/linux/DBusError.hpp"

namespace zavrino::testing {

namespace {

namespace fs = std::filesystem;
using platform::DBusAddress;
using platform::DBusConnection;
using platform::DBusMessage;

constexpr char kLauncher[] = "/usr/libexec/at-spi-bus-launcher";
constexpr char kAccessible[] = "org.a11y.atspi.Accessible";
constexpr char kRegistry[] = "org.a11y.atspi.Registry";
constexpr char kRoot[] = "/org/a11y/atspi/accessible/root";
/// AT-SPI's state bit for an element that is drawn on the screen now (its window shown, it and every
/// parent visible).
constexpr std::uint32_t kShowing = 1u << 25;
/// A tree deeper or larger than this is not a program's window but a cycle or a runaway.
constexpr int kDeepest = 40;
// This bounds the elements of a whole walk, hidden ones included, while kDeepest bounds a single
// branch.
constexpr int kLargest = 5000;

// An element is addressed by the bus name of the connection that owns it and its object path
// there, so the two have to be kept together.
struct Reference {
    std::string bus;
    std::string path;
};

// sd-bus calls report failure as a negative errno value. Zero passes, since for a read it means
// the end of an array, which children relies on.
void check(int result, const char* what) {
    if (result < 0)
        throw platform::DBusError::from(nullptr, result, what);
}

std::string readString(DBusMessage& reply, const char* what) {
    const char* text = nullptr;
    check(sd_bus_message_read(reply.get(), "s", &text), what);
    // The text belongs to the reply, so it is copied into a string before the message can go away.
    return text != nullptr ? text : "";
}

std::vector<Reference> children(DBusConnection& bus, const Reference& element) {
    DBusMessage reply = bus.call(element.bus.c_str(), element.path.c_str(), kAccessible, "GetChildren", "");
    std::vector<Reference> found;
    check(sd_bus_message_enter_container(reply.get(), 'a', "(so)"), "GetChildren");
    while (true) {
        const char* name = nullptr;
        const char* path = nullptr;
        // Inside the array each read takes one pair and moves on; it answers 0 once the array is
        // used up, which is how the loop ends.
        const int read = sd_bus_message_read(reply.get(), "(so)", &name, &path);
        check(read, "GetChildren");
        if (read == 0)
            break;
        found.push_back({name, path});
    }
    return found;
}

std::string name(DBusConnection& bus, const Reference& element) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* text = nullptr;
    const int result = sd_bus_get_property_string(bus.get(), element.bus.c_str(), element.path.c_str(),
                                                  kAccessible, "Name", &error, &text);
    // Freed before check, which may throw; the exception is built from the result code alone.
    sd_bus_error_free(&error);
    check(result, "Name");
    std::string value = text != nullptr ? text : "";
    // Unlike text read from a message, this string was allocated for the caller, who has to free
    // it.
    std::free(text);
    return value;
}

std::string roleName(DBusConnection& bus, const Reference& element) {
    DBusMessage reply = bus.call(element.bus.c_str(), element.path.c_str(), kAccessible, "GetRoleName", "");
    return readString(reply, "GetRoleName");
}

// AT-SPI sends the states as an array of 32-bit words. Bit 25 lies in the first, so one read is
// enough; an empty array leaves low at 0 and counts as not showing.
bool showing(DBusConnection& bus, const Reference& element) {
    DBusMessage reply = bus.call(element.bus.c_str(), element.path.c_str(), kAccessible, "GetState", "");
    check(sd_bus_message_enter_container(reply.get(), 'a', "u"), "GetState");
    std::uint32_t low = 0;
    check(sd_bus_message_read(reply.get(), "u", &low), "GetState");
    return (low & kShowing) != 0;
}

void extents(DBusConnection& bus, const Reference& element, AccessibilityBus::Element& into) {
    // Coordinates of the screen (0), not of the window.
    DBusMessage reply = bus.call(element.bus.c_str(), element.path.c_str(), "org.a11y.atspi.Component",
                                 "GetExtents", "u", std::uint32_t{0});
    check(sd_bus_message_read(reply.get(), "(iiii)", &into.x, &into.y, &into.width, &into.height),
          "GetExtents");
}

/// The root element of process `pid` among the applications the registry knows, or none.
std::optional<Reference> application(DBusConnection& bus, pid_t pid) {
    // The registry's root has the applications as its children. Their bus names say nothing about
    // processes, so the bus daemon is asked for the process behind each. This first call is
    // outside the try: without the registry there is nothing to search, and the error goes to the
    // caller.
    for (const Reference& candidate : children(bus, {kRegistry, kRoot})) {
        try {
            DBusMessage reply =
                bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", "s", candidate.bus.c_str());
            std::uint32_t owner = 0;
            check(sd_bus_message_read(reply.get(), "u", &owner), "GetConnectionUnixProcessID");
            if (static_cast<pid_t>(owner) == pid)
                return candidate;
        } catch (const platform::DBusError&) {
            // That program has left the bus meanwhile.
        }
    }
    return std::nullopt;
}

/// Visits the showing elements below `root` depth first until `visit` answers true; answers whether it
/// did. An element that goes away while it is read is passed over with what lies below it.
bool walk(DBusConnection& bus, const Reference& root,
          const std::function<bool(const AccessibilityBus::Element&, int depth)>& visit) {
    int visited = 0;
    std::function<bool(const Reference&, int)> descend = [&](const Reference& element, int depth) {
        // The depth is tested first, so an element that is too deep does not add to visited. Once
        // visited passes the limit, each further element is turned away before any call on the
        // bus.
        if (depth > kDeepest || ++visited > kLargest)
            return false;
        try {
            // The root stands for the application and is not tested for showing, nor are its
            // extents read, so they stay 0. A hidden element ends its branch here, before its name
            // or children are asked for.
            if (depth > 0 && !showing(bus, element))
                return false;
            AccessibilityBus::Element seen;
            seen.name = name(bus, element);
            seen.role = roleName(bus, element);
            if (depth > 0)
                extents(bus, element, seen);
            // The visitor sees a parent before its children, so the first match is the outermost
            // one on its branch.
            if (visit(seen, depth))
                return true;
            for (const Reference& child : children(bus, element)) {
                // A child's D-Bus errors are caught in its own call, so one that vanishes does not
                // keep its siblings from being visited.
                if (descend(child, depth + 1))
                    return true;
            }
        } catch (const platform::DBusError&) {
        }
        return false;
    };
    return descend(root, 0);
}

}  // namespace

AccessibilityBus::AccessibilityBus(const std::string& display, const fs::path& folder) : folder_(folder) {
    const std::optional<fs::path> daemon = findProgram("dbus-daemon");
    // Leaving early keeps accessibilityAddress_ empty, so ready() answers false and the caller
    // decides what that means.
    if (!daemon || !fs::exists(kLauncher))
        return;
    fs::create_directories(folder_);
    // Nothing is activated on the session bus from the machine's services; the launcher is started here.
    const fs::path config = folder_ / "session.conf";
    const fs::path socket = folder_ / "session_bus_socket";
    // The stream is a temporary that is closed at the end of this statement, so the configuration
    // is complete on disk before the daemon is started with it.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
        << socket.string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
    sessionAddress_ = "unix:path=" + socket.string();
    sessionBus_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{daemon->string(), "--config-file=" + config.string(), "--nofork",
                                 "--nopidfile"},
        std::vector<std::string>{}, std::nullopt, folder_ / "session-bus.log");
    // The launcher needs the session bus from its start, so it has to wait until the daemon has
    // made its socket.
    if (!eventually([&] { return fs::exists(socket); }, 10))
        return;
    // The launcher keeps its socket under the runtime folder it is given, never the person's.
    startLauncher(display, {}, {"XDG_RUNTIME_DIR=" + folder_.string(), "HOME=" + folder_.string()});
}

// sessionBus_ stays null here: the session bus belongs to someone else and is not ended with this
// object.
AccessibilityBus::AccessibilityBus(const std::string& display, std::string sessionAddress,
                                   std::vector<std::string> runAs, std::vector<std::string> environment,
                                   const fs::path& folder)
    : folder_(folder), sessionAddress_(std::move(sessionAddress)) {
    if (!fs::exists(kLauncher))
        return;
    fs::create_directories(folder_);
    startLauncher(display, std::move(runAs), std::move(environment));
}

void AccessibilityBus::startLauncher(const std::string& display, std::vector<std::string> runAs,
                                     std::vector<std::string> environment) {
    const DBusAddress session{DBusAddress::Bus::session, sessionAddress_};
    // The launcher goes after whatever is in runAs, which then runs it as its own arguments; with
    // an empty runAs the launcher is itself the program started.
    runAs.insert(runAs.end(), {kLauncher, "--launch-immediately"});
    environment.insert(environment.end(),
                       {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + sessionAddress_});
    launcher_ = std::make_unique<BackgroundProgram>(std::move(runAs), std::move(environment), std::nullopt,
                                                    folder_ / "launcher.log");
    // Each attempt opens a new connection, as the launcher may not have taken its name on the bus
    // yet; a D-Bus error just means trying again. The outcome is not returned: after ten seconds
    // without an address, ready() stays false.
    eventually(
        [&] {
            try {
                DBusConnection bus = DBusConnection::open(session, 1);
                DBusMessage reply =
                    bus.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", "");
                accessibilityAddress_ = readString(reply, "GetAddress");
            } catch (const platform::DBusError&) {
            }
            return !accessibilityAddress_.empty();
        },
        10);
}

AccessibilityBus::~AccessibilityBus() {
    // The launcher ends the accessibility bus (and the registry on it) as it ends.
    launcher_.reset();
    // The session bus goes last, because the launcher is connected to it. With a session bus given
    // by the caller this does nothing.
    sessionBus_.reset();
}

std::vector<std::string> AccessibilityBus::environment() const {
    // The second variable makes Qt expose its widgets without first being told that an assistive
    // technology is running.
    return {"DBUS_SESSION_BUS_ADDRESS=" + sessionAddress_, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
}

// No value can mean that the bus is not ready, that the process is not on it, that nothing matches
// or that the bus failed; a caller that polls can treat them alike.
std::optional<AccessibilityBus::Element> AccessibilityBus::find(pid_t pid, const std::string& wanted,
                                                                const std::vector<std::string>& roles,
                                                                Match match) const {
    if (!ready())
        return std::nullopt;
    try {
        DBusConnection bus = DBusConnection::open({DBusAddress::Bus::session, accessibilityAddress_}, 2);
        const auto root = application(bus, pid);
        if (!root)
            return std::nullopt;
        std::optional<Element> found;
        walk(bus, *root, [&](const Element& element, int depth) {
            const bool named = match == Match::exact ? element.name == wanted
                                                     : element.name.find(wanted) != std::string::npos;
            // Depth 0 is the application itself, which may bear the wanted name but has no extents
            // to click.
            if (depth == 0 || !named ||
                (!roles.empty() && std::find(roles.begin(), roles.end(), element.role) == roles.end()))
                return false;
            found = element;
            return true;
        });
        return found;
    } catch (const platform::DBusError&) {
        return std::nullopt;
    }
}

std::string AccessibilityBus::describe(pid_t pid) const {
    if (!ready())
        return "(no accessibility bus)\n";
    try {
        DBusConnection bus = DBusConnection::open({DBusAddress::Bus::session, accessibilityAddress_}, 2);
        const auto root = application(bus, pid);
        if (!root)
            return "(the program is not on the accessibility bus)\n";
        std::string text;
        walk(bus, *root, [&](const Element& element, int depth) {
            // Two spaces for each level: a button at depth 2 gives four spaces, then push button
            // "OK" 10,20 80x24.
            text += std::string(static_cast<std::size_t>(depth) * 2, ' ') + element.role + " \"" +
                    element.name + "\" " + std::to_string(element.x) + "," + std::to_string(element.y) + " " +
                    std::to_string(element.width) + "x" + std::to_string(element.height) + "\n";
            // Answering false keeps the walk going, so it covers the whole tree within the limits.
            return false;
        });
        return text;
    } catch (const platform::DBusError& error) {
        return std::string("(the accessibility bus failed: ") + error.what() + ")\n";
    }
}

}  // namespace zavrino::testing
