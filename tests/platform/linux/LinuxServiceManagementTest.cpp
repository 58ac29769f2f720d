/*
 * Checks how a daemon's status is put together from a systemd unit, which the administrator owns,
 * and a record in the person's state folder, and how launch at login is kept as an autostart
 * desktop entry. The fixture runs a mock systemd on a private bus and places the person's folders
 * in a temporary home. The daemon tests change the unit by bus calls, register or unregister, and
 * then ask status() again. The login tests use no mock bus: they write or read the entry file and
 * compare its text or the status derived from it.
 */
#include "platform/linux/LinuxServiceManagement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.hpp"
#include "MockBuses.hpp"
#include "ScopedEnvironment.hpp"
#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/ServiceManagementError.hpp"
#include "platform/ServiceManagementLoginItem.hpp"
#include "platform/linux/AutostartAppService.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;
using testing::MockBuses;

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kPlist = "com.quillmarsh.zavrino.lid-helper.plist";
// The name of kPlist with its suffix exchanged, as unitName() derives it. The person's record has
// this same file name.
constexpr const char* kUnit = "com.quillmarsh.zavrino.lid-helper.service";
constexpr const char* kHelper = "/opt/Zavrino.app/Contents/MacOS/ZavrinoLidHelper";

/// Every file below `folder`, by its path relative to it.
std::set<std::string> filesBelow(const fs::path& folder) {
    // Directories are left out, so folders that remain after a removal do not count, and an empty
    // set means that no file is left.
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory())
            files.insert(fs::relative(entry.path(), folder).string());
    return files;
}

/// Unregisters and waits for the completion, which must not come inside the call.
std::exception_ptr unregistered(AppService& service) {
    // A promise can only be moved, so sharing it keeps the callback copyable. The callback also
    // holds both values itself and does not depend on this function's locals.
    auto done = std::make_shared<std::promise<std::exception_ptr>>();
    const auto caller = std::this_thread::get_id();
    auto sameThread = std::make_shared<bool>(false);
    service.unregister([done, caller, sameThread](std::exception_ptr error) {
        *sameThread = std::this_thread::get_id() == caller;
        // Comes after the thread comparison is stored. Waiting on the future therefore also makes
        // that flag visible to the test's thread without a race.
        done->set_value(std::move(error));
    });
    auto outcome = done->get_future();
    EXPECT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(*sameThread) << "completed on the caller's thread";
    // Null when the service was unregistered without an error.
    return outcome.get();
}

/// The person's service management over systemd on a private system bus (our own stand-in, which has
/// the units as objects), with the person's folders in a temporary home.
class LinuxServiceManagementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(buses.ready());
        ASSERT_TRUE(buses.startMock("systemd_masks", kSystemd, MockBuses::Bus::system));
    }

    LinuxServiceManagement services(double answerWait = SystemdUnit::kAnswerWait) {
        // Each call makes a new manager over the same folders, log and bus, so what one of them
        // recorded is visible to the next. A short answerWait keeps tests with a silent systemd
        // quick.
        return LinuxServiceManagement(bundle, folders,
                                      Logger("com.quillmarsh.zavrino", "ServiceManagement", log),
                                      buses.system(), answerWait);
    }
    void addUnit(const char* fileState, const char* activeState, const char* program = kHelper) {
        buses.connect(MockBuses::Bus::system)
            .call(kSystemd, kPath, kMock, "AddUnit", "ssss", kUnit, fileState, activeState, program);
    }
    void setUnit(const char* fileState, const char* activeState) {
        buses.connect(MockBuses::Bus::system)
            .call(kSystemd, kPath, kMock, "SetUnitStates", "sss", kUnit, fileState, activeState);
    }
    std::size_t errorsLogged() const {
        std::size_t count = 0;
        // Only lines of level error count, so other levels may be logged without disturbing the
        // tests.
        for (const auto& line : log->lines())
            count += line.level == LogLevel::error ? 1 : 0;
        return count;
    }

    MockBuses buses;
    testing::TempDir home;
    fs::path bundle = "/opt/Zavrino.app";
    // Built from home, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    LinuxServiceManagement::Folders folders{home / ".config" / "autostart",
                                            home / ".local" / "state" / "zavrino" / "services"};
    // Shared with the loggers that services() hands out, which lets a test read what they wrote.
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
};

TEST_F(LinuxServiceManagementTest, TheDaemonsStatusIsTheUnitsTogetherWithThePersonsRegistration) {
    using Status = ServiceStatus;
    struct Case {
        /// None: systemd has no such unit.
        std::optional<std::pair<const char*, const char*>> unit;
        bool registered;
        Status status;
    };
    // The two cases without a unit have to come first, because a unit that was added stays for the
    // rest of the test. The table shows that only enabled or enabled-runtime together with active
    // or reloading gives enabled. An enabled and active unit is still notRegistered for a person
    // without a record.
    const std::vector<Case> cases = {
        {std::nullopt, false, Status::notFound},
        {std::nullopt, true, Status::notFound},
        {{{"enabled", "active"}}, false, Status::notRegistered},
        {{{"disabled", "inactive"}}, false, Status::notRegistered},
        {{{"enabled", "active"}}, true, Status::enabled},
        {{{"enabled-runtime", "active"}}, true, Status::enabled},
        {{{"enabled", "reloading"}}, true, Status::enabled},
        // Installed but not enabled, or enabled but not running: the administrator's enable --now.
        {{{"disabled", "inactive"}}, true, Status::requiresApproval},
        {{{"disabled", "active"}}, true, Status::requiresApproval},
        {{{"static", "active"}}, true, Status::requiresApproval},
        {{{"enabled", "failed"}}, true, Status::requiresApproval},
        {{{"enabled", "activating"}}, true, Status::requiresApproval},
    };
    // One manager and one service go through all the cases, so status() has to notice each change
    // of the unit and of the record instead of keeping an earlier answer.
    LinuxServiceManagement manager = services();
    auto daemon = manager.daemonService(kPlist);
    // The first case with a unit creates it, and the later ones change the states of that same
    // unit.
    bool added = false;
    for (const Case& c : cases) {
        if (c.unit) {
            if (!added)
                addUnit(c.unit->first, c.unit->second);
            else
                setUnit(c.unit->first, c.unit->second);
            added = true;
        }
        // Brings the record to the state the case needs, whatever the case before left.
        // Registering twice in a row and unregistering without a record both occur here.
        if (c.registered)
            daemon->registerService();
        else
            unregistered(*daemon);
        EXPECT_EQ(daemon->status(), c.status)
            << (c.unit ? c.unit->first : "no unit") << " " << (c.unit ? c.unit->second : "") << " registered "
            << c.registered;
    }
    // A unit that systemd does not know is an ordinary answer and not an error. Only failing to
    // reach systemd is logged, as a later test shows.
    EXPECT_EQ(errorsLogged(), 0u);
}

TEST_F(LinuxServiceManagementTest, RegisteringAndUnregisteringWriteOnlyThePersonsOwnRecord) {
    addUnit("enabled", "active");
    LinuxServiceManagement manager = services();
    auto daemon = manager.daemonService(kPlist);
    daemon->registerService();
    // Comparing the whole set shows that nothing else was written, neither a unit file nor an
    // autostart entry.
    EXPECT_EQ(
        filesBelow(home.path()),
        std::set<std::string>{".local/state/zavrino/services/com.quillmarsh.zavrino.lid-helper.service"});
    // The record holds the path of the bundle that registered, ended by a newline.
    EXPECT_EQ(readFile(folders.registrations / kUnit), "/opt/Zavrino.app\n");
    // Both the record and its folder are open to their owner only.
    EXPECT_EQ(permissions(folders.registrations / kUnit), 0600u);
    EXPECT_EQ(permissions(folders.registrations), 0700u);
    EXPECT_EQ(daemon->status(), ServiceStatus::enabled);

    // The error pointer is null on success, and the unit stays enabled and active throughout. The
    // status falls to notRegistered through the missing record alone.
    EXPECT_EQ(unregistered(*daemon), nullptr);
    EXPECT_TRUE(filesBelow(home.path()).empty());
    EXPECT_EQ(daemon->status(), ServiceStatus::notRegistered);
    // Unregistering ends the person's use only; the administrator's unit is as it was.
    EXPECT_EQ(manager.unit(kPlist)->state(), (SystemdUnit::State{"loaded", "active", "enabled"}));
    EXPECT_EQ(unregistered(*daemon), nullptr) << "nothing left to remove is no failure";
}

TEST_F(LinuxServiceManagementTest, ARecordThatCannotBeWrittenFailsTheRegistration) {
    addUnit("enabled", "active");
    // A file where the folder should be.
    createDirectories(folders.registrations.parent_path(), 0700);
    // The parent is a real folder, but this path is now a plain file, so no record can be created
    // below it.
    atomicWrite(folders.registrations, "", 0600);
    // The manager is a temporary that ends with this statement, so the service has to work without
    // it.
    auto daemon = services().daemonService(kPlist);
    try {
        daemon->registerService();
        ADD_FAILURE() << "registered without a record";
    } catch (const ServiceManagementError& error) {
        // Any other exception type would escape the handler and fail the test. The text has to
        // name the path, so that a person can tell which folder is in the way.
        EXPECT_EQ(error.code(), ServiceManagementError::internalFailure);
        EXPECT_NE(error.localizedDescription().find(folders.registrations.string()), std::string::npos)
            << error.localizedDescription();
    }
    // The unit is enabled and active, so a registration that had counted in spite of the error
    // would show as enabled here.
    EXPECT_EQ(daemon->status(), ServiceStatus::notRegistered);
}

TEST_F(LinuxServiceManagementTest, TheUnitNamesTheProgramItRuns) {
    LinuxServiceManagement manager = services();
    // A missing unit gives nullopt. It does not throw, unlike a missing systemd, for which state()
    // raises DBusError.
    EXPECT_EQ(manager.unit(kPlist)->program(), std::nullopt) << "no such unit";
    addUnit("enabled", "active");
    EXPECT_EQ(manager.unit(kPlist)->program(), fs::path(kHelper));
    // Adding the unit again under the same name gives it an empty program, and that has to read as
    // no program and not as an empty path.
    addUnit("enabled", "active", "");
    EXPECT_EQ(manager.unit(kPlist)->program(), std::nullopt) << "a unit that runs no command";
}

TEST_F(LinuxServiceManagementTest, WithoutSystemdTheServiceIsNotFoundAndThatIsLoggedOnce) {
    buses.stopMock(kSystemd);
    auto daemon = services().daemonService(kPlist);
    // Succeeds although systemd is gone, because registering only writes the person's record.
    daemon->registerService();
    EXPECT_EQ(daemon->status(), ServiceStatus::notFound);
    EXPECT_EQ(daemon->status(), ServiceStatus::notFound);
    // Both status calls went to the same service, yet only one line was logged. A status that is
    // polled would otherwise fill the log.
    EXPECT_EQ(errorsLogged(), 1u);
    // The unit itself passes the bus error on. It is the service's status() that turns it into
    // notFound.
    EXPECT_THROW(services().unit(kPlist)->state(), DBusError);
}

TEST_F(LinuxServiceManagementTest, AStuckSystemdIsWaitedForOnceAndThenNotUntilItAnswers) {
    // One second instead of the default, so that the one real wait stays short.
    constexpr double kAnswerWait = 1;
    addUnit("enabled", "active");
    LinuxServiceManagement manager = services(kAnswerWait);
    auto daemon = manager.daemonService(kPlist);
    daemon->registerService();
    // Shows that systemd was answering before the pause, so the change to notFound below is due to
    // the silence.
    ASSERT_EQ(daemon->status(), ServiceStatus::enabled);

    ASSERT_TRUE(buses.pauseMock(kSystemd));
    // This call may use up the whole answer wait before it gives up.
    EXPECT_EQ(daemon->status(), ServiceStatus::notFound);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon->status(), ServiceStatus::notFound);
    // Half of the wait is 0.5 seconds. A second call that waited again would take about one second
    // and fail here, while one that returns at once stays far below.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              kAnswerWait / 2)
        << "asked again while the first call is still unanswered";

    // The same service has to recover without being made anew. Polling allows for the time until
    // the late answer has arrived.
    buses.resumeMock(kSystemd);
    EXPECT_TRUE(testing::eventually([&] { return daemon->status() == ServiceStatus::enabled; }, 10));
}

TEST_F(LinuxServiceManagementTest, TheAdministratorsCommandsNameTheUnitAndTheSleepTargets) {
    EXPECT_EQ(LinuxServiceManagement::unitName(kPlist), kUnit);
    // The commands are only text for the administrator to run. The unmasking one uses --runtime
    // because it is meant for masks that last until the next boot.
    EXPECT_EQ(services().administration(kPlist),
              (ServiceAdministration{"sudo systemctl enable --now com.quillmarsh.zavrino.lid-helper.service",
                                     "sudo systemctl disable --now com.quillmarsh.zavrino.lid-helper.service",
                                     "/opt/Zavrino.app",
                                     "sudo systemctl unmask --runtime sleep.target suspend.target "
                                     "hibernate.target hybrid-sleep.target"}));
}

// MARK: Launch at login

TEST(LinuxServiceManagementFolders, TheXdgBaseDirectoriesDecideAndAnythingButAnAbsolutePathCountsAsUnset) {
    struct Case {
        std::optional<std::string> config;
        std::optional<std::string> state;
        fs::path autostart;
        fs::path registrations;
    };
    // An empty or a relative value falls back to the home folder just as a missing one does:
    // "relative/config" gives /home/p/.config/autostart, while "/x/config" gives
    // /x/config/autostart. The two variables decide independently, one for each folder.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "/home/p/.config/autostart", "/home/p/.local/state/zavrino/services"},
        {"/x/config", "/x/state", "/x/config/autostart", "/x/state/zavrino/services"},
        {"", "", "/home/p/.config/autostart", "/home/p/.local/state/zavrino/services"},
        {"relative/config", "relative", "/home/p/.config/autostart", "/home/p/.local/state/zavrino/services"},
    };
    for (const Case& c : cases) {
        testing::ScopedEnvironment environment;
        environment.set("XDG_CONFIG_HOME", c.config).set("XDG_STATE_HOME", c.state);
        const auto folders = LinuxServiceManagement::personalFolders("/home/p");
        EXPECT_EQ(folders.autostart, c.autostart) << c.config.value_or("unset");
        EXPECT_EQ(folders.registrations, c.registrations) << c.state.value_or("unset");
    }
}

TEST(LinuxLaunchAtLogin, TheSwitchWritesAndRemovesTheAutostartEntryWithAndWithoutXdgConfigHome) {
    for (const bool configHomeSet : {true, false}) {
        testing::TempDir home;
        testing::ScopedEnvironment environment;
        // Set, it points at "config" in the temporary home. Unset, the entry has to appear under
        // ".config" instead, so a wrong choice shows as a file in the wrong place.
        environment.set("XDG_CONFIG_HOME", configHomeSet
                                               ? std::optional<std::string>((home / "config").string())
                                               : std::nullopt);
        const fs::path entry = (configHomeSet ? home / "config" : home / ".config") / "autostart" /
                               "com.quillmarsh.zavrino.desktop";
        // Made after the environment is set, because personalFolders() takes the variables into
        // account when it is called.
        LinuxServiceManagement manager("/opt/Zavrino.app",
                                       LinuxServiceManagement::personalFolders(home.path()),
                                       Logger("com.quillmarsh.zavrino", "ServiceManagement"));
        ServiceManagementLoginItem loginItem(manager, Logger("com.quillmarsh.zavrino", "Settings"));
        EXPECT_FALSE(loginItem.isEnabled());

        loginItem.setEnabled(true);
        EXPECT_TRUE(loginItem.isEnabled()) << configHomeSet;
        // The entry is the only file, so switching launch at login on writes no daemon record.
        EXPECT_EQ(filesBelow(home.path()), std::set<std::string>{fs::relative(entry, home.path()).string()});
        const std::string text = readFile(entry);
        // The leading newline in the key lines makes each match start at the beginning of a line,
        // so a longer key that ends in the same text would not count.
        for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Zavrino\n",
                                 "\nExec=\"/opt/Zavrino.app/Contents/MacOS/Zavrino\"\n",
                                 "\nIcon=/opt/Zavrino.app/Contents/Resources/icons/Zavrino.svg\n",
                                 "\nX-GNOME-Autostart-enabled=true\n"})
            EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // test for a prefix.
        EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << "the group comes first";

        loginItem.setEnabled(false);
        EXPECT_FALSE(loginItem.isEnabled());
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_TRUE(filesBelow(home.path()).empty());
    }
}

TEST(LinuxLaunchAtLogin, OnlyAnEntryThatStartsThisBundlesProgramAndIsNotSwitchedOffCountsAsEnabled) {
    testing::TempDir home;
    const fs::path entry = home / "com.quillmarsh.zavrino.desktop";
    // Takes the entry's path directly, so no environment variable plays a part.
    AutostartAppService service(entry, "/opt/Zavrino.app/Contents/MacOS/Zavrino",
                                "/opt/Zavrino.app/icon.svg");
    struct Case {
        std::string text;
        ServiceStatus status;
    };
    // Has everything but Exec, so on its own it is a case of an entry that starts nothing.
    const std::string head = "[Desktop Entry]\nType=Application\nName=Zavrino\n";
    // Blanks around the equals sign, quotes, further arguments, comments and a localised Exec[de]
    // do not matter as long as the plain Exec starts this program. Another copy of the bundle, an
    // unclosed quote, Hidden=true, the GNOME switch set to false, a missing Exec and an Exec in
    // another group each give notRegistered.
    const std::vector<Case> cases = {
        {service.entryText(), ServiceStatus::enabled},
        {head + "Exec=/opt/Zavrino.app/Contents/MacOS/Zavrino\n", ServiceStatus::enabled},
        {head + "Exec = \"/opt/Zavrino.app/Contents/MacOS/Zavrino\" --flag\n", ServiceStatus::enabled},
        {"# a comment\n\n" + head + "Exec[de]=/elsewhere\nExec=/opt/Zavrino.app/Contents/MacOS/Zavrino\n",
         ServiceStatus::enabled},
        {head + "Exec=/home/p/Zavrino.app/Contents/MacOS/Zavrino\n", ServiceStatus::notRegistered},
        {head + "Exec=\"/opt/Zavrino.app/Contents/MacOS/Zavrino\n", ServiceStatus::notRegistered},
        {head + "Exec=/opt/Zavrino.app/Contents/MacOS/Zavrino\nHidden=true\n", ServiceStatus::notRegistered},
        {head + "Exec=/opt/Zavrino.app/Contents/MacOS/Zavrino\nX-GNOME-Autostart-enabled=false\n",
         ServiceStatus::notRegistered},
        {head, ServiceStatus::notRegistered},
        {"[Other Group]\nExec=/opt/Zavrino.app/Contents/MacOS/Zavrino\n", ServiceStatus::notRegistered},
    };
    EXPECT_EQ(service.status(), ServiceStatus::notRegistered) << "no entry";
    for (const Case& c : cases) {
        // Replaces the entry behind the service's back, so status() has to read the file again
        // each time.
        atomicWrite(entry, c.text);
        EXPECT_EQ(service.status(), c.status) << c.text;
    }
}

TEST(LinuxLaunchAtLogin, AnyProgramPathSurvivesTheQuotingOfExec) {
    // The paths hold blanks, both kinds of quotes, shell characters, a percent sign, a backslash,
    // a tab and a newline. The last two would break the line structure of the entry if they were
    // written as they are.
    for (const std::string program :
         {"/opt/Zavrino.app/Contents/MacOS/Zavrino", "/opt/My Apps/Zavrino.app/Contents/MacOS/Zavrino",
          "/opt/a\"b/c`d/$HOME/e\\f/100%/g'h;i&j|k", "/opt/tab\there/new\nline"}) {
        // The value is set into a whole entry, so that reading it back undoes the file's own
        // escapes as well as the quoting of Exec.
        const std::string entry = "[Desktop Entry]\nExec=" + AutostartAppService::execValue(program) + "\n";
        EXPECT_EQ(AutostartAppService::startedProgram(entry), program) << entry;
    }
    // As the desktop-entry standard spells out a literal backslash inside quotes: four of them.
    EXPECT_EQ(AutostartAppService::execValue("/a\\b"), "\"/a\\\\\\\\b\"");
    // A single percent sign would begin a field code such as %f, so a literal one is doubled.
    EXPECT_EQ(AutostartAppService::execValue("/100%"), "\"/100%%\"");
    // Two layers apply. Quoting puts one backslash before the quote, the dollar and the backtick,
    // and the string escaping of the file then doubles that backslash, so x"y is written as x\\"y.
    EXPECT_EQ(AutostartAppService::execValue("/x\"y $z`w"), "\"/x\\\\\"y \\\\$z\\\\`w\"");
}

}  // namespace
}  // namespace zavrino::platform
