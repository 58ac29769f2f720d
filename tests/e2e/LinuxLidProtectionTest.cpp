#include "LinuxLidProtectionTest.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>

#include "ChildProgram.hpp"
#include "Eventually.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/linux/LinuxPowerSources.hpp"
#include "platform/linux/LinuxSleepSetting.hpp"

namespace zavrino::testing {

namespace fs = std::filesystem;

namespace {

constexpr char kSystemBus[] = "/run/dbus/system_bus_socket";
constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kUPower[] = "org.freedesktop.UPower";
constexpr char kSystemd[] = "org.freedesktop.systemd1";
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";
/// What the administrator's commands and the service manager make, and nothing else the test makes, lies
/// here; the lid helper's own folders, as its unit names them.
constexpr char kSocketFolder[] = "/run/xpc";
constexpr char kRuntimeFolder[] = "/run/com.quillmarsh.zavrino.lid-helper";
constexpr char kStateFolder[] = "/var/lib/com.quillmarsh.zavrino.lid-helper";
/// The kinds of file system a person's program can write to; the kernel's own views (proc, sysfs, …)
/// are not among them.
constexpr const char* kWritableKinds[] = {"ext2",  "ext3",    "ext4",  "xfs",
                                          "btrfs", "overlay", "tmpfs", "mqueue"};

void makeFolder(const fs::path& folder, mode_t mode, uid_t owner = 0) {
    fs::create_directories(folder);
    if (::chmod(folder.c_str(), mode) != 0 || ::chown(folder.c_str(), owner, owner) != 0)
        throw std::runtime_error("cannot give " + folder.string() + " its owner and mode");
}

/// A mount point as /proc/<pid>/mountinfo writes it, its octal escapes (a space is "\040") undone.
std::string unescaped(const std::string& field) {
    std::string text;
    for (std::size_t at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && at + 3 < field.size()) {
            text += static_cast<char>(std::stoi(field.substr(at + 1, 3), nullptr, 8));
            at += 3;
        } else {
            text += field[at];
        }
    }
    return text;
}

/// The mount points of this thread's namespace whose file system is of a kind a person can write to.
std::set<fs::path> writableMounts() {
    std::ifstream table("/proc/thread-self/mountinfo");
    std::set<fs::path> found;
    for (std::string line; std::getline(table, line);) {
        // "<id> <parent> <device> <root> <mount point> <options> [optional…] - <type> <source> …"
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string each; fields >> each;)
            field.push_back(each);
        const auto separator = std::find(field.begin(), field.end(), "-");
        if (field.size() < 5 || separator == field.end() || separator + 1 == field.end())
            continue;
        const std::string& kind = *(separator + 1);
        if (std::find(std::begin(kWritableKinds), std::end(kWritableKinds), kind) != std::end(kWritableKinds))
            found.insert(unescaped(field[4]));
    }
    return found;
}

/// The value of `key` in the unit file at `unit` up to its first space (the program of "ExecStart"), or
/// nothing.
std::string unitSetting(const fs::path& unit, const std::string& key) {
    std::ifstream file(unit);
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1, line.find(' ') - key.size() - 1);
    }
    return {};
}

}  // namespace

void LinuxLidProtectionTest::SetUp() {
    if (::geteuid() != 0)
        GTEST_SKIP() << "plays the administrator who installs the lid helper: needs root";
    if (!namespace_.entered())
        GTEST_SKIP() << "needs a mount namespace of its own: " << namespace_.failure();
    ASSERT_NO_THROW(layOutTheMachine());
    ASSERT_NO_THROW(makeThePerson());
    ASSERT_NO_FATAL_FAILURE(startTheStandIns());
    AccessibleDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(installAsTheReadmeSays());
    std::ofstream(began_) << "";
}

void LinuxLidProtectionTest::layOutTheMachine() {
    // The machine's own stay as they are; these stand for them.
    namespace_.emptyFolder("/run", 0755);
    namespace_.emptyFolder("/opt", 0755);
    namespace_.emptyFolder("/home", 0755);
    namespace_.changesKeptApart("/var/lib");
    makeFolder(fs::path(kSystemBus).parent_path(), 0755);
    // Where everybody may leave a lock file, as on the machine's own /run.
    makeFolder("/run/lock", 01777);
}

void LinuxLidProtectionTest::makeThePerson() {
    // A user of the test's own, whom nothing on the machine belongs to, and whom no other test that runs
    // meanwhile plays: the process table is the machine's, and a person's second Zavrino leaves at once.
    for (uid_ = 2000; uid_ < 60000; ++uid_) {
        name_ = "person" + std::to_string(uid_);
        if (::getpwuid(uid_) == nullptr && ::getgrgid(uid_) == nullptr &&
            ::getpwnam(name_.c_str()) == nullptr && ::getgrnam(name_.c_str()) == nullptr && reserve(uid_))
            break;
    }
    home_ = fs::path("/home") / name_;
    runtime_ = fs::path("/run/user") / std::to_string(uid_);
    const std::string id = std::to_string(uid_);
    namespace_.fileWithAddition("/etc/passwd",
                                name_ + ":x:" + id + ":" + id + ":A person:" + home_.string() + ":/bin/sh\n");
    namespace_.fileWithAddition("/etc/group", name_ + ":x:" + id + ":\n");
    // As an administrator's adduser and logind at log-in make them.
    makeFolder(home_, 0700, uid_);
    makeFolder(runtime_.parent_path(), 0755);
    makeFolder(runtime_, 0700, uid_);
}

bool LinuxLidProtectionTest::reserve(uid_t uid) {
    // A name in the abstract socket namespace, which the kernel gives back when this process ends.
    platform::FileDescriptor reservation(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "zavrino-e2e-person-" + std::to_string(uid);
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (reservation.get() < 0 ||
        ::bind(reservation.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        return false;
    reservation_ = std::move(reservation);
    return true;
}

std::vector<std::string> LinuxLidProtectionTest::asThePerson() const {
    const std::string id = std::to_string(uid_);
    return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

void LinuxLidProtectionTest::startTheStandIns() {
    buses_.emplace(MockBuses::Layout{kSystemBus, runtime_ / "bus", asThePerson()});
    ASSERT_TRUE(buses_->ready()) << "the buses did not come up: dbus-daemon is needed";
    using Bus = MockBuses::Bus;
    ASSERT_TRUE(buses_->startMock("logind", kLogind, Bus::system));
    ASSERT_TRUE(buses_->startMock("upower", kUPower, Bus::system));
    // Runtime masks where systemd makes them, on the test's own /run.
    ASSERT_TRUE(buses_->startMock("systemd_masks", kSystemd, Bus::system,
                                  R"({"runtime_units": "/run/systemd/system"})"));
    ASSERT_TRUE(buses_->startMock("screensaver", "org.freedesktop.ScreenSaver", Bus::session));
    ASSERT_TRUE(buses_->startMock("notification_daemon", "org.freedesktop.Notifications", Bus::session));
    // A laptop on mains power, its battery at 80 %.
    const char* device = platform::LinuxPowerSources::kDisplayDevice;
    buses_->setUint32(Bus::system, kUPower, device, "org.freedesktop.UPower.Device", "Type", 2);
    buses_->setBool(Bus::system, kUPower, device, "org.freedesktop.UPower.Device", "IsPresent", true);
    buses_->setDouble(Bus::system, kUPower, device, "org.freedesktop.UPower.Device", "Percentage", 80);
    buses_->setBool(Bus::system, kUPower, platform::LinuxPowerSources::kPath, kUPower, "OnBattery", false);
}

std::unique_ptr<AccessibilityBus> LinuxLidProtectionTest::startAccessibility() {
    // Started with the person's desktop session, on their session bus.
    return std::make_unique<AccessibilityBus>(
        server_.display(), buses_->session().address, asThePerson(),
        std::vector<std::string>{"HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
                                 "USER=" + name_, "LOGNAME=" + name_},
        scratch_ / "accessibility");
}

void LinuxLidProtectionTest::installAsTheReadmeSays() {
    // The README's systemd section, run by the administrator.
    const fs::path bundle = kBundle;
    const std::vector<std::vector<std::string>> commands = {
        {"/bin/cp", "-a", ZAVRINO_BUNDLE, "/opt/"},
        {"/bin/chown", "-R", "root:root", bundle.string()},
        {"/bin/chmod", "-R", "go-w", bundle.string()},
        {"/usr/bin/install", "-D", "-m", "0644", ZAVRINO_SIGNING_ANCHOR,
         "/var/lib/zavrino-machine/code-signing/anchor.pem"},
    };
    for (const auto& command : commands) {
        const auto outcome =
            runProgram(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
        ASSERT_EQ(outcome.status, 0) << command.front() << ": " << outcome.output;
    }
}

void LinuxLidProtectionTest::administratorHas(Unit unit) {
    // The unit file the administrator copied from the bundle, as systemd then knows it.
    const fs::path unitFile = fs::path(kBundle) / "Contents/Resources/systemd" / kUnit;
    const std::string program = unitSetting(unitFile, "ExecStart");
    const std::string descriptors = unitSetting(unitFile, "LimitNOFILE");
    ASSERT_FALSE(program.empty() || descriptors.empty()) << "no ExecStart or LimitNOFILE in " << unitFile;
    const bool enabled = unit == Unit::enabled;
    buses_->connect(MockBuses::Bus::system)
        .call(kSystemd, "/org/freedesktop/systemd1", kMockInterface, "AddUnit", "ssss", kUnit,
              enabled ? "enabled" : "disabled", enabled ? "active" : "inactive", program.c_str());
    daemon_.emplace(program, std::nullopt, output_ / "ZavrinoLidHelper.log");
    daemon_->runAsService(unitFile);
    if (enabled) {
        // `systemctl enable --now`: the service manager makes the unit's folders and starts the daemon.
        ASSERT_NO_FATAL_FAILURE(startTheDaemon());
    }
}

void LinuxLidProtectionTest::administratorStarts(const std::function<void()>& beforeItListens) {
    buses_->connect(MockBuses::Bus::system)
        .call(kSystemd, "/org/freedesktop/systemd1", kMockInterface, "SetUnitStates", "sss", kUnit, "enabled",
              "active");
    beforeItListens();
    ASSERT_NO_FATAL_FAILURE(startTheDaemon());
}

void LinuxLidProtectionTest::startTheDaemon() {
    makeFolder(kSocketFolder, 0755);
    makeFolder(kRuntimeFolder, 0755);
    makeFolder(kStateFolder, 0700);
    ASSERT_NO_THROW(daemon_->start());
    // The socket of an earlier run stays where it was until the daemon binds its own.
    ASSERT_TRUE(eventually([&] { return !daemon_->running() || daemonListens(); }));
    ASSERT_TRUE(daemon_->running()) << "the lid helper ended: " << daemon_->termination() << "\n"
                                    << daemonLog();
}

bool LinuxLidProtectionTest::daemonListens() const {
    const platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = std::string(kSocketFolder) + "/com.quillmarsh.zavrino.lid-helper";
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return socket.get() >= 0 &&
           ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void LinuxLidProtectionTest::administratorStops(Unit unit, int signal) {
    const char* fileState = unit == Unit::enabled ? "enabled" : "disabled";
    const auto report = [&](const char* activeState) {
        buses_->connect(MockBuses::Bus::system)
            .call(kSystemd, "/org/freedesktop/systemd1", kMockInterface, "SetUnitStates", "sss", kUnit,
                  fileState, activeState);
    };
    report("deactivating");
    daemon_->end(signal);
    report("inactive");
}

void LinuxLidProtectionTest::TearDown() {
    if (application_ && !HasFailure())
        logOut();
    AccessibleDesktopTest::TearDown();
}

std::string LinuxLidProtectionTest::diagnostics() {
    std::string text = AccessibleDesktopTest::diagnostics();
    text += "\nThe lid helper's log:\n" + daemonLog();
    text += "\nThe sleep targets:";
    try {
        for (const auto& [target, state] : sleepTargets())
            text += " " + target + "=" + state;
    } catch (const std::exception& error) {
        text += std::string(" unknown: ") + error.what();
    }
    return text + "\n";
}

bool LinuxLidProtectionTest::launchAndTurnOnProtection() {
    std::vector<std::string> command = asThePerson();
    // Only what a desktop session gives the programs a person starts there.
    command.insert(command.end(), {"/usr/bin/env", "-i", "HOME=" + home_.string(), "USER=" + name_,
                                   "LOGNAME=" + name_, "SHELL=/bin/sh", "PATH=/usr/local/bin:/usr/bin:/bin",
                                   "LANG=C.UTF-8", "DISPLAY=" + server_.display(), "XDG_SESSION_TYPE=x11",
                                   "XDG_RUNTIME_DIR=" + runtime_.string(),
                                   "DBUS_SESSION_BUS_ADDRESS=" + buses_->session().address,
                                   // An assistive technology runs: the test's view of the controls.
                                   "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"});
    const auto sanitizers = sanitizerEnvironment();
    command.insert(command.end(), sanitizers.begin(), sanitizers.end());
    command.push_back(std::string(kBundle) + "/Contents/MacOS/Zavrino");
    runApplication(std::move(command), {});
    trayIcon_ = waitForTrayIcon();
    return !trayIcon_.empty() && !openSettings(trayIcon_).empty() && click("Advanced") && click(kSwitch);
}

bool LinuxLidProtectionTest::startSession(const std::string& trayIcon) {
    if (openMenu(trayIcon).empty())
        return false;
    EXPECT_EQ(xdotool({"key", "--delay", "50", "Down", "Return"}).status, 0);  // Indefinitely
    const bool held = eventually([&] {
        for (const auto& [what, who, why, mode] : buses_->inhibitors()) {
            if (who == "Zavrino" && mode == "block")
                return true;
        }
        return false;
    });
    EXPECT_TRUE(held) << "no session holds off sleep";
    return held;
}

void LinuxLidProtectionTest::protectASession() {
    ASSERT_NO_FATAL_FAILURE(administratorHas(Unit::enabled));
    ASSERT_TRUE(launchAndTurnOnProtection());
    ASSERT_TRUE(eventually([&] { return shows("Background service ready"); }, 30));
    ASSERT_TRUE(startSession(trayIcon_));
    ASSERT_TRUE(eventually([&] { return sleepTargetsMasked(); }, 30)) << "the sleep targets were not masked";
}

int LinuxLidProtectionTest::menuHeight(const std::string& screenshot) {
    const std::string menu = openMenu(trayIcon_);
    if (menu.empty())
        return 0;
    if (!screenshot.empty())
        keepScreenshot(screenshot);
    int height = 0;
    std::istringstream geometry(xdotool({"getwindowgeometry", "--shell", menu}).output);
    for (std::string line; std::getline(geometry, line);) {
        if (line.rfind("HEIGHT=", 0) == 0)
            height = std::stoi(line.substr(7));
    }
    EXPECT_EQ(xdotool({"key", "Escape"}).status, 0);
    EXPECT_TRUE(eventually([&] { return menuClosed(menu); })) << "the menu stayed open";
    return height;
}

bool LinuxLidProtectionTest::stopSession(const std::string& trayIcon) {
    if (openMenu(trayIcon).empty())
        return false;
    EXPECT_EQ(xdotool({"key", "--delay", "50", "Down", "Return"}).status, 0);  // Deactivate
    const bool released = eventually([&] {
        const auto all = buses_->inhibitors();
        return std::none_of(all.begin(), all.end(), [](const auto& inhibitor) {
            return std::get<1>(inhibitor) == "Zavrino" && std::get<3>(inhibitor) == "block";
        });
    });
    EXPECT_TRUE(released) << "the session still holds off sleep";
    return released;
}

::testing::AssertionResult LinuxLidProtectionTest::administratorRuns(
    const std::vector<std::string>& arguments) {
    // systemctl finds systemd through the runtime unit folder the stand-in made; as root it tries the
    // manager's private socket first, which this machine's /run does not have, and then the system bus.
    const auto outcome = runProgram("/usr/bin/systemctl", arguments,
                                    {std::string("DBUS_SYSTEM_BUS_ADDRESS=unix:path=") + kSystemBus});
    if (outcome.status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "systemctl exited with " << outcome.status << ": " << outcome.output;
}

std::map<std::string, std::string> LinuxLidProtectionTest::sleepTargets() const {
    auto bus = buses_->connect(MockBuses::Bus::system);
    std::map<std::string, std::string> states;
    for (const auto target : platform::LinuxSleepSetting::kTargets) {
        const std::string name(target);
        auto reply = bus.call(kSystemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                              "GetUnitFileState", "s", name.c_str());
        const char* state = nullptr;
        sd_bus_message_read(reply.get(), "s", &state);
        states[name] = state != nullptr ? state : "";
    }
    return states;
}

bool LinuxLidProtectionTest::sleepTargetsMasked() const {
    const auto states = sleepTargets();
    return std::all_of(states.begin(), states.end(),
                       [](const auto& target) { return target.second == "masked-runtime"; });
}

bool LinuxLidProtectionTest::sleepTargetsUnmasked() const {
    const auto states = sleepTargets();
    return std::none_of(states.begin(), states.end(),
                        [](const auto& target) { return target.second.rfind("masked", 0) == 0; });
}

void LinuxLidProtectionTest::systemdMasksAfter(double seconds) {
    buses_->connect(MockBuses::Bus::system)
        .call(kSystemd, "/org/freedesktop/systemd1", kMockInterface, "SetMaskLatency", "db", seconds, 1);
}

std::string LinuxLidProtectionTest::daemonLog() const {
    return daemon_ ? daemon_->log() : "(not started)";
}

std::size_t LinuxLidProtectionTest::timesLogged(const std::string& text) {
    const std::string logged = log();
    std::size_t found = 0;
    for (auto at = logged.find(text); at != std::string::npos; at = logged.find(text, at + 1))
        ++found;
    return found;
}

std::vector<std::string> LinuxLidProtectionTest::writtenByThePersonElsewhere() const {
    // What a person's programs make belongs to the person; they can write to nothing that belongs to
    // nobody else but folders everybody may write to, whose new entries are theirs too. Only what
    // changed since the test began counts: a file of an earlier holder of the person's id is no
    // program's of theirs.
    std::vector<std::string> found;
    for (const fs::path& mount : writableMounts()) {
        const auto outcome =
            runProgram("/usr/bin/find", {mount.string(), "-xdev", "(", "-path", home_.string(), "-o", "-path",
                                         runtime_.string(), ")", "-prune", "-o", "-user",
                                         std::to_string(uid_), "-newer", began_.string(), "-print"});
        std::istringstream lines(outcome.output);
        for (std::string line; std::getline(lines, line) && found.size() < 20;) {
            // find's complaints about what vanished while it looked are no files of the person's.
            if (line.rfind("/usr/bin/find:", 0) != 0)
                found.push_back(line);
        }
    }
    return found;
}

}  // namespace zavrino::testing
