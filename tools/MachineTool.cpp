// zavrino-machine: drives the simulated machine a person or a test runs Zavrino on. It shows what the
// machine holds (power assertions, the system sleep setting, power and thermal state, background
// services) and changes what the hardware, the system and a person would change (power source, battery,
// thermal state, workspace notices, the answer to a notification permission request, the approval of a
// background service, faults of the service manager). Every change goes through the same files and
// writers the programs read, so a running application notices it at once.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/PowerStatus.hpp"
#include "app/engine/ThermalPressure.hpp"
#include "common/ContinuousTimeSeconds.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Paths.hpp"
#include "platform/PowerSourceDescription.hpp"
#include "platform/simulated/SimulatedAppService.hpp"
#include "platform/simulated/SimulatedPmset.hpp"
#include "platform/simulated/SimulatedPowerAssertions.hpp"
#include "platform/simulated/SimulatedPowerSources.hpp"
#include "platform/simulated/SimulatedServiceRecords.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"
#include "platform/simulated/SimulatedThermalState.hpp"
#include "platform/simulated/SimulatedUpdateOffers.hpp"
#include "platform/simulated/SimulatedUserNotificationCenter.hpp"
#include "platform/simulated/SimulatedWorkspaceNotices.hpp"
#include "runtime/Date.hpp"
#include "runtime/Numeric.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zavrino;
using platform::Paths;

// main returns 2 for a UsageError and 1 for other exceptions, and run returns 2 when no command is
// given, so a script can tell a mistyped command from one that failed on the machine.
constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;
// The application meant when --bundle is not given. It selects the notification permission shown
// or set and the login item that the service commands work on.
constexpr const char* kApplicationIdentifier = "com.quillmarsh.zavrino";
// Stored word for word as the providing type of the power-source snapshot; showPower prints the
// stored text in parentheses.
constexpr const char* kAcPower = "AC Power";
constexpr const char* kBatteryPower = "Battery Power";
// The key of the lid helper daemon in the service records: setApproval files the decision under
// it, and showServices lists it even when no record names it.
constexpr const char* kDaemonPlist = "com.quillmarsh.zavrino.lid-helper.plist";

// Printed by run for --help and for a call without a command. The text is kept by hand beside the
// command chain in run and the usage strings of the setters, so a new command or argument has to
// be entered in each of them.
constexpr const char* kHelp = R"(Usage: zavrino-machine [--root DIR] [--bundle ID] COMMAND [ARGUMENT]

Drives the simulated machine under DIR (default: $ZAVRINO_PLATFORM_ROOT). The programs running on
that machine notice every change at once.

Setting up:
  init                      Lays out a machine, keeping the state it already has: the power-management
                            root domain with system sleep enabled (SleepDisabled false), the pmset
                            stand-in at usr/bin/pmset, and this build's code-signing anchor when the
                            build has one. Safe to run again.

Looking:
  status                    Everything below at once.
  power                     Power source, battery level and thermal state, as the application reads them.
  assertions                The power assertions held now.
  sleep-setting             The system sleep setting (SleepDisabled of the power-management root domain).
  notifications             The notification permission of the application, the prepared answer, and
                            the notifications delivered to the person: time, title and text.
  services                  The background services: registration, a person's approval, the status the
                            application reads, the daemon the launchd stand-in runs, the openings of
                            System Settings' Login Items, and the service manager's faults.

Changing the hardware:
  power-source ac|battery   What powers the machine.
  battery PERCENT|none      The built-in battery's charge (0 to 100), or no built-in battery at all.
  thermal nominal|fair|serious|critical|NUMBER
                            The thermal state (a number is a raw state; above 3 nobody knows it).

Workspace notices:
  sleep                     The machine is about to sleep.
  wake                      The machine has woken.
  power-off                 The machine is about to power off (shut down, restart, log out).

Notification permission (of --bundle ID, default com.quillmarsh.zavrino):
  notification-authorization notDetermined|denied|authorized|provisional|ephemeral
                            What the application is currently allowed.
  notification-answer allow|deny|fail
                            What the person answers when the application asks for permission.

Background services (the lid helper daemon, or with login-item the application of --bundle ID):
  service approve|refuse|reset [daemon|login-item]
                            What a person does in System Settings: allow the service to run, refuse it,
                            or take the decision back. It belongs to the service and outlives
                            registering it again.
  service-fault register CODE [once|N|always]
                            Registering fails with the service manager's error CODE (default: once).
  service-fault register none
  service-fault unregister fail CODE|delay SECONDS|none
                            Unregistering fails with CODE, or takes SECONDS before it acts.
  service-fault login-item CODE|none
                            The service manager refuses this copy of the application as a login item:
                            turning it on or off fails with CODE.
  service-fault daemon-uid UID|none
                            The daemons the launchd stand-in starts run as UID instead of the machine's root.
  install-app BUNDLE        Installs a copy of the application bundle BUNDLE (a folder ending in .app) in
                            the machine's /Applications, replacing an earlier one.

The launchd stand-in (zavrino-launchd, beside this program) starts an approved daemon; `make run` runs
one for its machine.

Software update:
  offer-update VERSION      A downloaded update to VERSION is ready: the running application's update
                            framework takes it (signed with this build's update key) and goes through
                            the installation: the cleanup before installing, then the relaunch.

Options:
  --root DIR                The machine's folder instead of $ZAVRINO_PLATFORM_ROOT.
  --bundle ID               The application whose notification permission is shown or set.
  -h, --help                This text.

Examples:
  zavrino-machine --root /tmp/machine init
  zavrino-machine battery 20 && zavrino-machine power-source battery
  zavrino-machine thermal serious
  zavrino-machine sleep; zavrino-machine wake
  zavrino-machine service approve && zavrino-machine services
  zavrino-machine offer-update 1.0.1
)";

// A mistake in how the program was called, as opposed to a failure while doing the work. The
// difference is only in the type: main catches this one first and answers with kUsageStatus.
class UsageError : public std::exception {
  public:
    explicit UsageError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// The command line taken apart, before it is known whether the command exists or its arguments
// fit.
struct Invocation {
    // Stays empty when neither --root nor the environment names a machine; run refuses that, but
    // only after it has dealt with --help.
    std::optional<fs::path> root;
    std::string bundle = kApplicationIdentifier;
    // What is left once the options are taken out, in order: the command first, then its
    // arguments.
    std::vector<std::string> words;
    bool help = false;
};

// Options may stand before, between or after the words: "battery 20 --root /tmp/m" gives the words
// battery and 20 and the root /tmp/m. When an option is repeated the last one wins. An unknown
// option is kept as a word, so it fails later as an unknown command or a wrong argument.
Invocation parse(int argc, char** argv) {
    Invocation invocation;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "-h" || word == "--help") {
            invocation.help = true;
        } else if (word == "--root" || word == "--bundle") {
            // The index is tested first because argv[argc] is a null pointer and must not be read
            // through. An empty value is refused as well, so an unset shell variable in --root
            // "$DIR" does not pass as a folder.
            if (i + 1 >= argc || *argv[i + 1] == '\0')
                throw UsageError(std::string(word) + " needs a value");
            if (word == "--root")
                invocation.root = fs::path(argv[++i]);
            else
                invocation.bundle = argv[++i];
        } else {
            invocation.words.emplace_back(word);
        }
    }
    // The environment is asked only when --root is absent, and an empty variable counts as unset.
    if (!invocation.root) {
        const char* root = std::getenv("ZAVRINO_PLATFORM_ROOT");
        if (root != nullptr && *root != '\0')
            invocation.root = fs::path(root);
    }
    return invocation;
}

// For commands that take exactly one argument; a missing or extra one ends in the usage line. The
// reference points into `words`, so it is good only as long as the Invocation lives.
const std::string& argument(const std::vector<std::string>& words, std::string_view usage) {
    if (words.size() != 2)
        throw UsageError(std::string("usage: zavrino-machine ") + std::string(usage));
    return words[1];
}

// The one number parser for levels, codes, counts and user ids. It accepts a minus sign, and
// callers check the range they need themselves.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up: "20" gives 20, while "20%", " 20", "+20" and a number too
    // large for 64 bits give nothing.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

/// Where this program lies: the build folder's tools/ (or wherever it was installed).
fs::path ownFolder() {
    std::error_code error;
    // The link /proc/self/exe leads to the running program itself, so the result does not depend
    // on the working directory, on PATH or on how argv[0] was written.
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::runtime_error("cannot find this program's own location");
    return self.parent_path();
}

/// Replaces `target` with a copy of `source`, so a program running the old copy keeps it intact.
void installCopy(const fs::path& source, const fs::path& target, mode_t mode) {
    // The folder has to exist before the file is written into it.
    platform::createDirectories(target.parent_path(), 0755);
    platform::atomicWrite(target, platform::readFile(source), mode);
}

// --- init ---------------------------------------------------------------------------------------------

void init(const Paths& paths) {
    // The machine's folder and the simulated part come first, as the steps below put their files
    // there. Each step either keeps what it finds or replaces it with a fresh copy, which is what
    // makes a second init harmless to the state.
    platform::createDirectories(*paths.root(), 0755);
    platform::createDirectories(paths.simulatedMachine(), 0755);

    const SimulatedSleepSetting setting(paths);
    setting.createRootDomain();
    // Only a missing property gets the starting value. A machine whose SleepDisabled is already
    // true keeps it, and a value of the wrong type is left for status to report.
    if (setting.read().state == SimulatedSleepSetting::State::propertyUnavailable)
        setting.write(false);

    // The stand-in lies beside this program in the build; a fresh copy each time keeps it current.
    const fs::path tools = ownFolder();
    const fs::path standIn = tools / "zavrino-pmset";
    if (!fs::exists(standIn))
        throw std::runtime_error("the pmset stand-in is not beside this program: " + standIn.string());
    installCopy(standIn, SimulatedPmset(paths).executable(), 0755);

    // The program lies in a subfolder such as tools/, so the build folder is one level up. A build
    // without an anchor is a normal case and is passed over silently.
    const fs::path anchor = tools.parent_path() / "code-signing" / "anchor.pem";
    if (fs::exists(anchor))
        installCopy(anchor, paths.simulatedMachine() / "code-signing" / "anchor.pem", 0644);

    std::printf("Simulated machine ready: %s\n", paths.root()->c_str());
}

// --- looking ------------------------------------------------------------------------------------------

void showPower(const Paths& paths) {
    // Both readings come from the simulated sources' own classes, not from parsing files here, and
    // PowerStatus and ThermalPressure interpret them, so that what is printed follows the same
    // rules as those types.
    const platform::SimulatedPowerSources sources(paths);
    const platform::SimulatedThermalState thermal(paths);
    const auto snapshot = sources.snapshot();
    const PowerStatus status = PowerStatus::from(snapshot);
    // Keeps two cases apart that would otherwise look alike: no snapshot at all, and a snapshot
    // that does not say what provides the power.
    std::string providing = !snapshot                 ? "no power-source information"
                            : snapshot->providingType ? *snapshot->providingType
                                                      : "no providing type";
    std::printf("Power source: %s (%s)\n", std::string(toString(status.source)).c_str(), providing.c_str());
    // A battery can be present without a usable level, so a missing percent alone does not mean
    // that there is no battery.
    if (status.batteryPercent)
        std::printf("Battery: %lld%%\n", static_cast<long long>(*status.batteryPercent));
    else
        std::printf("Battery: %s\n", status.hasInternalBattery ? "level unknown" : "none");
    // The raw number is printed beside the name, because a raw state without a name of its own
    // could not be identified from the name alone.
    const std::int64_t raw = thermal.thermalState();
    std::printf("Thermal state: %s (%lld)\n",
                std::string(ThermalPressure::fromThermalState(raw).toString()).c_str(),
                static_cast<long long>(raw));
}

void showSleepSetting(const Paths& paths) {
    // The four states are reported separately, as they call for different action: a missing root
    // domain is cured by init, whereas a property of the wrong type is not. The Boolean is
    // meaningful only in the state `value`.
    const auto reading = SimulatedSleepSetting(paths).read();
    switch (reading.state) {
        case SimulatedSleepSetting::State::rootDomainUnavailable:
            std::printf("Sleep setting: root domain unavailable (run init)\n");
            break;
        case SimulatedSleepSetting::State::propertyUnavailable:
            std::printf("Sleep setting: SleepDisabled unavailable\n");
            break;
        case SimulatedSleepSetting::State::invalidType:
            std::printf("Sleep setting: SleepDisabled is not a Boolean\n");
            break;
        case SimulatedSleepSetting::State::value:
            std::printf("Sleep setting: SleepDisabled=%s (system sleep %s)\n",
                        reading.sleepDisabled ? "true" : "false",
                        reading.sleepDisabled ? "disabled" : "enabled");
            break;
    }
}

void showAssertions(const Paths& paths) {
    const auto held = platform::SimulatedPowerAssertions::held(paths);
    if (held.empty()) {
        std::printf("Assertions: none\n");
        return;
    }
    std::printf("Assertions:\n");
    // One reading of the clock serves the whole list, so the seconds left and the "in force" mark
    // of a row cannot contradict each other. It has to be the clock that createdAt was taken from.
    const double now = continuousTimeSeconds();
    for (const auto& entry : held) {
        std::string timeout = "no time-out";
        // Zero or less means that the assertion has no time-out.
        if (entry.timeoutSeconds > 0) {
            // With createdAt 100, a time-out of 30 and now 112, 18 seconds are left. At 131 the
            // result is -1, and the row shows the time-out action in place of the time left.
            const double left = entry.createdAt + entry.timeoutSeconds - now;
            timeout = "time-out " + std::to_string(runtime::clampedWhole<long long>(entry.timeoutSeconds)) +
                      " s, " +
                      (left > 0 ? std::to_string(runtime::clampedWhole<long long>(left)) + " s left"
                                : entry.timeoutAction);
        }
        std::printf("  #%u %s \"%s\" pid %d, %s, %s\n", entry.id, entry.type.c_str(), entry.name.c_str(),
                    static_cast<int>(entry.owner.pid), timeout.c_str(),
                    entry.inForce(now) ? "in force" : "not in force");
    }
}

// Built anew for each use, from the paths and the bundle, so the setters and showNotifications
// address the same application's state. The function passed in supplies the current time.
platform::SimulatedUserNotificationCenter notificationCenter(const Paths& paths, const std::string& bundle) {
    return platform::SimulatedUserNotificationCenter(
        paths, bundle, [] { return Date::fromSystemClock(std::chrono::system_clock::now()); });
}

// Declared ahead because showNotifications uses it before its definition.
std::string describeTime(std::int64_t unixSeconds);

void showNotifications(const Paths& paths, const std::string& bundle) {
    const auto center = notificationCenter(paths, bundle);
    // The answer shown when no prepared one can be read.
    std::string answer = "allow";
    try {
        // The file is read directly, up to 64 bytes, and its text is shown as it stands, even if
        // it is not one of the words that setAnswer accepts.
        answer = platform::readFile(center.directory() / "prompt-answer", 64);
        // A file written by hand usually ends in a newline, which would break the printed line:
        // "deny\n" becomes "deny".
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' '))
            answer.pop_back();
    } catch (const platform::FileError&) {
    }
    std::printf("Notifications (%s): %s, asking is answered with %s\n", bundle.c_str(),
                std::string(platform::toString(center.authorizationStatus())).c_str(), answer.c_str());
    const auto delivered = center.delivered();
    if (delivered.empty())
        std::printf("  none delivered\n");
    for (const auto& notification : delivered) {
        std::printf(
            "  delivered %s: %s\n",
            describeTime(runtime::clampedWhole<std::int64_t>(notification.date.unixSeconds())).c_str(),
            notification.request.title.c_str());
        // The text as the person reads it, each of its lines indented under the title.
        std::size_t start = 0;
        const std::string& body = notification.request.body;
        // For the body "one\ntwo" the first round prints characters 0 to 2 and sets start to 4,
        // the second finds no newline and prints to the end, and start becomes 8, past the size of
        // 7. An empty line in the middle is kept, while a newline at the very end adds no further
        // line.
        while (start < body.size()) {
            std::size_t end = body.find('\n', start);
            if (end == std::string::npos)
                end = body.size();
            std::printf("    %s\n", body.substr(start, end - start).c_str());
            start = end + 1;
        }
    }
}

// Gives the time in the local time zone of whoever runs the tool.
std::string describeTime(std::int64_t unixSeconds) {
    const std::time_t time = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    char text[64] = "";
    // A time that localtime_r cannot represent leaves the text empty, which is what is then
    // returned.
    if (::localtime_r(&time, &local) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

void showService(const platform::SimulatedServiceRecords& records,
                 platform::SimulatedServiceRecords::Kind kind, const std::string& name, bool supervised) {
    using Kind = platform::SimulatedServiceRecords::Kind;
    const auto registration = records.registration(kind, name);
    const auto approval = records.approval(kind, name);
    std::printf("%s %s:\n", kind == Kind::daemon ? "Daemon" : "Login item", name.c_str());
    if (registration.registered)
        std::printf("  registered by %s\n", registration.bundle.c_str());
    else
        std::printf("  not registered\n");
    // The note is for login items alone: an undecided one counts as approved, whereas an undecided
    // daemon is shown without the remark.
    std::printf("  approval: %s%s\n", std::string(platform::toString(approval)).c_str(),
                kind == Kind::loginItem && approval == platform::SimulatedServiceRecords::Approval::undecided
                    ? " (counts as approved)"
                    : "");
    // The test is on the bundle, not on `registered`, because the service object needs a bundle to
    // work out a status. A record that still names one therefore shows its status even when it is
    // not registered.
    if (!registration.bundle.empty()) {
        const platform::SimulatedAppService service(records, kind, name, registration.bundle);
        std::printf("  status: %s\n", std::string(platform::toString(service.status())).c_str());
    }
    if (kind != Kind::daemon)
        return;
    const auto process = records.supervised(name);
    if (supervised && process && process->pid > 0)
        std::printf("  daemon: running, pid %d (log %s)\n", static_cast<int>(process->pid),
                    records.daemonLog(registration.label.empty() ? name : registration.label).c_str());
    else
        std::printf("  daemon: not running\n");
}

void showServices(const Paths& paths, const std::string& bundle) {
    using Kind = platform::SimulatedServiceRecords::Kind;
    const platform::SimulatedServiceRecords records(paths);
    // Asked once and handed to each daemon below, so the heading and the daemon lines agree.
    const auto supervisor = records.supervisor();
    if (supervisor)
        std::printf("Launchd stand-in: running, pid %d\n", static_cast<int>(*supervisor));
    else
        std::printf("Launchd stand-in: not running (no daemon runs; zavrino-launchd starts one)\n");
    auto daemons = records.names(Kind::daemon);
    // The lid helper is put in front when the records do not know it, so a fresh machine shows it
    // as not registered instead of showing nothing. When it is known it keeps its place and is not
    // listed twice.
    if (std::find(daemons.begin(), daemons.end(), kDaemonPlist) == daemons.end())
        daemons.insert(daemons.begin(), kDaemonPlist);
    for (const auto& name : daemons)
        showService(records, Kind::daemon, name, supervisor.has_value());
    auto items = records.names(Kind::loginItem);
    // The same for the application of --bundle. Login items of other bundles found in the records
    // are listed too.
    if (std::find(items.begin(), items.end(), bundle) == items.end())
        items.insert(items.begin(), bundle);
    for (const auto& name : items)
        showService(records, Kind::loginItem, name, false);

    // The last element is printed as the latest opening, which relies on the records giving them
    // oldest first.
    const auto openings = records.systemSettingsOpenings();
    if (openings.empty())
        std::printf("System Settings' Login Items: never opened\n");
    else
        std::printf("System Settings' Login Items: opened %zu time%s, last at %s\n", openings.size(),
                    openings.size() == 1 ? "" : "s", describeTime(openings.back()).c_str());

    // The faults are gathered before anything is printed, as only then is it known whether the
    // line says "none" or heads a list.
    std::vector<std::string> faults;
    // An empty `remaining` means that the fault does not wear off. With code 5 and 2 remaining the
    // line reads "registering fails with code 5 (2 more times)".
    if (const auto fault = records.registerFault()) {
        faults.push_back("registering fails with code " + std::to_string(fault->code) +
                         (fault->remaining ? " (" + std::to_string(*fault->remaining) + " more time" +
                                                 (*fault->remaining == 1 ? "" : "s") + ")"
                                           : " (always)"));
    }
    const auto unregisterFault = records.unregisterFault();
    // Delay and failure are tested separately because both can be set at once; each then has its
    // own line.
    if (unregisterFault.delaySeconds > 0)
        faults.push_back("unregistering takes " + std::to_string(unregisterFault.delaySeconds) + " s");
    if (unregisterFault.failCode)
        faults.push_back("unregistering fails with code " + std::to_string(*unregisterFault.failCode));
    if (const auto code = records.loginItemFault())
        faults.push_back("the login item is refused with code " + std::to_string(*code));
    if (const auto uid = records.daemonUserIDFault())
        faults.push_back("daemons run as user id " + std::to_string(*uid));
    if (faults.empty()) {
        std::printf("Service manager faults: none\n");
    } else {
        std::printf("Service manager faults:\n");
        for (const auto& fault : faults)
            std::printf("  %s\n", fault.c_str());
    }
}

// --- changing -----------------------------------------------------------------------------------------

void setPowerSource(const Paths& paths, const std::string& word) {
    if (word != "ac" && word != "battery")
        throw UsageError("power source is ac or battery, not \"" + word + "\"");
    const platform::SimulatedPowerSources sources(paths);
    // Reads the present snapshot and changes only the providing type, so the battery and other
    // descriptions survive. A machine without a snapshot gets an empty one with just this type.
    auto snapshot = sources.snapshot().value_or(platform::PowerSourcesSnapshot{});
    snapshot.providingType = word == "ac" ? kAcPower : kBatteryPower;
    sources.write(snapshot);
}

void setBattery(const Paths& paths, const std::string& word) {
    std::optional<std::int64_t> percent;
    // "none" leaves `percent` empty, which further down means removing the battery. Everything is
    // checked before the snapshot is read, so a bad word changes nothing.
    if (word != "none") {
        percent = wholeNumber(word);
        if (!percent || *percent < 0 || *percent > 100)
            throw UsageError("battery level is a whole percent from 0 to 100, or none, not \"" + word + "\"");
    }
    const platform::SimulatedPowerSources sources(paths);
    // A machine that had no power-source information at all starts out on mains power.
    auto snapshot = sources.snapshot().value_or(platform::PowerSourcesSnapshot{kAcPower, {}});
    // A reference, so the edits below land in the snapshot that is written at the end.
    auto& list = snapshot.descriptions;
    auto isBattery = [](const nlohmann::json& d) {
        return platform::PowerSourceDescription(d).isInternalBattery();
    };
    if (!percent) {
        // Removes each internal battery, while other descriptions, such as that of an external
        // supply, stay.
        std::erase_if(list, isBattery);
    } else {
        // The first internal battery is updated in place and keeps its other keys; without one a
        // new description is appended. The maximum is set to 100 so that the current capacity is
        // itself the percentage: "battery 20" stores 20 of 100.
        auto battery = std::find_if(list.begin(), list.end(), isBattery);
        if (battery == list.end())
            battery = list.insert(list.end(), nlohmann::json{{"Type", "InternalBattery"}});
        (*battery)["Is Present"] = true;
        (*battery)["Current Capacity"] = *percent;
        (*battery)["Max Capacity"] = 100;
    }
    sources.write(snapshot);
}

void setThermal(const Paths& paths, const std::string& word) {
    // The word is tried as a number first and then as a name, and a known name takes precedence.
    // The name of the unknown state is not accepted, as it stands for no particular raw value;
    // such a state is set by its number.
    std::optional<std::int64_t> raw = wholeNumber(word);
    if (auto pressure = ThermalPressure::fromString(word); pressure && *pressure != ThermalPressure::unknown)
        raw = static_cast<std::int64_t>(pressure->value());
    // Covers words that are neither name nor number as well as negative numbers. There is no upper
    // limit here, so that states the application does not know can be tried.
    if (!raw || *raw < 0)
        throw UsageError("thermal state is nominal, fair, serious, critical or a raw number, not \"" + word +
                         "\"");
    platform::SimulatedThermalState(paths).write(*raw);
}

void setAuthorization(const Paths& paths, const std::string& bundle, const std::string& word) {
    // The accepted spellings are those of the platform's own conversion; the message below repeats
    // them by hand.
    auto status = platform::notificationAuthorizationStatusFromString(word);
    if (!status)
        throw UsageError(
            "authorization is notDetermined, denied, authorized, provisional or ephemeral, not \"" + word +
            "\"");
    notificationCenter(paths, bundle).setAuthorizationStatus(*status);
}

void setAnswer(const Paths& paths, const std::string& bundle, const std::string& word) {
    using Answer = platform::SimulatedUserNotificationCenter::PromptAnswer;
    // Anything but the three words gives an empty optional and so a usage error, before the
    // notification center is touched.
    std::optional<Answer> answer = word == "allow"  ? std::optional(Answer::allow)
                                   : word == "deny" ? std::optional(Answer::deny)
                                   : word == "fail" ? std::optional(Answer::fail)
                                                    : std::nullopt;
    if (!answer)
        throw UsageError("answer is allow, deny or fail, not \"" + word + "\"");
    notificationCenter(paths, bundle).setPromptAnswer(*answer);
}

// Takes two or three words, so it checks the count itself instead of going through argument().
void setApproval(const Paths& paths, const std::string& bundle, const std::vector<std::string>& words) {
    using Records = platform::SimulatedServiceRecords;
    const std::string usage = "usage: zavrino-machine service approve|refuse|reset [daemon|login-item]";
    if (words.size() < 2 || words.size() > 3)
        throw UsageError(usage);
    const std::string& decision = words[1];
    // The last branch throws, so an unknown decision ends the command here, before any record is
    // opened.
    const Records::Approval approval = decision == "approve"  ? Records::Approval::approved
                                       : decision == "refuse" ? Records::Approval::refused
                                       : decision == "reset"  ? Records::Approval::undecided
                                                              : throw UsageError(usage);
    // Without a third word the daemon is meant.
    const std::string which = words.size() == 3 ? words[2] : "daemon";
    if (which != "daemon" && which != "login-item")
        throw UsageError(usage);
    const Records records(paths);
    // A daemon decision always goes to the lid helper's plist, whatever --bundle says; a login
    // item is identified by the bundle.
    if (which == "daemon")
        records.setApproval(Records::Kind::daemon, kDaemonPlist, approval);
    else
        records.setApproval(Records::Kind::loginItem, bundle, approval);
}

// Service manager codes may be negative, so the full range of int is allowed. The check comes
// before the cast, which would otherwise change a larger number silently.
int faultCode(const std::string& word) {
    const auto code = wholeNumber(word);
    if (!code || *code < std::numeric_limits<int>::min() || *code > std::numeric_limits<int>::max())
        throw UsageError("an error code is a whole number, not \"" + word + "\"");
    return static_cast<int>(*code);
}

// The second word picks the fault, and each branch checks its own word count and writes only its
// own record. A usage error is thrown before the write, so the earlier fault then stays as it was.
void setServiceFault(const Paths& paths, const std::vector<std::string>& words) {
    using Records = platform::SimulatedServiceRecords;
    const Records records(paths);
    const std::string what = words.size() > 1 ? words[1] : "";
    if (what == "register") {
        const std::string usage = "usage: zavrino-machine service-fault register CODE [once|N|always] | none";
        // Only the exact form "register none" clears the fault. With a further word, "none" is
        // read as a code and refused.
        if (words.size() == 3 && words[2] == "none") {
            records.setRegisterFault(std::nullopt);
            return;
        }
        if (words.size() != 3 && words.size() != 4)
            throw UsageError(usage);
        // Starts as a fault for one registration, which is also what "once" means, so that word
        // needs no branch of its own below.
        Records::RegisterFault fault{faultCode(words[2]), 1};
        const std::string times = words.size() == 4 ? words[3] : "once";
        if (times == "always") {
            // No count at all stands for "always"; showServices prints it that way.
            fault.remaining.reset();
        } else if (times != "once") {
            const auto count = wholeNumber(times);
            // A count of 0 is refused, since clearing the fault has its own word. The upper limit
            // also keeps the cast to int within range.
            if (!count || *count < 1 || *count > 1000000)
                throw UsageError(usage);
            fault.remaining = static_cast<int>(*count);
        }
        records.setRegisterFault(fault);
    } else if (what == "unregister") {
        const std::string usage =
            "usage: zavrino-machine service-fault unregister fail CODE|delay SECONDS|none";
        // Begins with the present fault because failure and delay are independent: "fail 5"
        // followed by "delay 2" leaves both in force. "none" clears the two together.
        auto fault = records.unregisterFault();
        if (words.size() == 3 && words[2] == "none") {
            fault = {};
        } else if (words.size() == 4 && words[2] == "fail") {
            fault.failCode = faultCode(words[3]);
        } else if (words.size() == 4 && words[2] == "delay") {
            char* end = nullptr;
            // Fractions such as 1.5 are accepted. After strtod, `end` has to stand at the end of
            // the text, which rules out "2s".
            const double seconds = std::strtod(words[3].c_str(), &end);
            // Written as !(seconds >= 0) because a NaN, which strtod also reads, fails every
            // comparison and would slip past seconds < 0. Infinity is caught by the limit of
            // 86400.
            if (words[3].empty() || *end != '\0' || !(seconds >= 0) || seconds > 86400)
                throw UsageError(usage);
            fault.delaySeconds = seconds;
        } else {
            throw UsageError(usage);
        }
        records.setUnregisterFault(fault);
    } else if (what == "login-item") {
        if (words.size() != 3)
            throw UsageError("usage: zavrino-machine service-fault login-item CODE|none");
        // Here the optional carries the meaning: empty removes the fault, a code sets it.
        records.setLoginItemFault(words[2] == "none" ? std::nullopt : std::optional(faultCode(words[2])));
    } else if (what == "daemon-uid") {
        if (words.size() != 3)
            throw UsageError("usage: zavrino-machine service-fault daemon-uid UID|none");
        if (words[2] == "none") {
            records.setDaemonUserIDFault(std::nullopt);
            return;
        }
        const auto uid = wholeNumber(words[2]);
        // The number is parsed as 64 bits wide, so 4294967296 is seen as too large here instead of
        // wrapping to 0 in the cast.
        if (!uid || *uid < 0 || *uid > std::numeric_limits<std::uint32_t>::max())
            throw UsageError("a user id is a whole number from 0 to 4294967295, not \"" + words[2] + "\"");
        records.setDaemonUserIDFault(static_cast<std::uint32_t>(*uid));
    } else {
        throw UsageError("usage: zavrino-machine service-fault register|unregister|login-item|daemon-uid …");
    }
}

/// Copies the bundle into the machine's /Applications beside the old copy, then swaps it in, so a
/// program still running from the old copy keeps its files until it ends.
void installApplication(const Paths& paths, const std::string& word) {
    // Made absolute and tidied first, so that "." and ".." are resolved before the name is taken
    // from the path.
    const fs::path source = fs::absolute(word).lexically_normal();
    // A path ending in a slash has an empty filename: for "/tmp/Demo.app/" the name comes from the
    // parent path and is "Demo.app".
    const fs::path name = source.has_filename() ? source.filename() : source.parent_path().filename();
    if (name.extension() != ".app" || !fs::is_directory(source))
        throw UsageError("install-app takes an application bundle, a folder ending in .app: \"" + word +
                         "\"");
    const fs::path applications = paths.machine("/Applications");
    platform::createDirectories(applications, 0755);
    // The process id keeps the working folders of two runs apart: for Demo.app and pid 4242 they
    // are ".Demo.app.installing.4242" and ".Demo.app.replaced.4242". They lie in the same folder
    // as the target because a rename cannot cross file systems.
    const std::string suffix = "." + std::to_string(::getpid());
    const fs::path incoming = applications / ("." + name.string() + ".installing" + suffix);
    const fs::path outgoing = applications / ("." + name.string() + ".replaced" + suffix);
    const fs::path target = applications / name;
    // A leftover of the same name, from a run that was cut short, would otherwise be mixed into
    // the new copy.
    fs::remove_all(incoming);
    // The slow part happens under the hidden name. If it fails, the exception leaves the installed
    // application as it was.
    fs::copy(source, incoming, fs::copy_options::recursive);
    std::error_code error;
    // Asks about the entry itself, not what it points to, so a link whose target is gone still
    // counts as something to move away.
    const bool replacing = fs::exists(fs::symlink_status(target, error));
    // A rename does not replace a folder that has contents, so the old copy has to step aside
    // first.
    if (replacing)
        fs::rename(target, outgoing);
    fs::rename(incoming, target);
    // The new copy is already in place, so a failure to remove the old one is ignored and does not
    // fail the command.
    if (replacing)
        fs::remove_all(outgoing, error);
    std::printf("Installed %s\n", target.c_str());
}

void offerUpdate(const Paths& paths, const std::string& version) {
    // Length and characters are checked before the key is looked up. "1.0.1" and "2.0-beta+3"
    // pass; an empty text, a space or a slash does not.
    const bool plain =
        !version.empty() && version.size() <= 64 && std::all_of(version.begin(), version.end(), [](char c) {
            // isalnum is undefined for negative values, which a plain char can hold for bytes
            // outside ASCII; hence the cast.
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
        });
    if (!plain)
        throw UsageError("a version is up to 64 letters, digits, dots, hyphens and plus signs, not \"" +
                         version + "\"");
    // The build's update key lies in the build folder, beside the folder of this program.
    const fs::path key = ownFolder().parent_path() / "software-update" / "update-key";
    // A missing key is a property of the build, not a mistake in the call, so it is a
    // runtime_error and ends with status 1.
    if (!fs::exists(key))
        throw std::runtime_error("this build has no update key: " + key.string());
    platform::SimulatedUpdateOffers(paths).offer(version, key);
    std::printf("Update %s offered\n", version.c_str());
}

void post(const Paths& paths, platform::WorkspaceNotice notice) {
    platform::SimulatedWorkspaceNotices(paths).post(notice);
}

// Picks the command by its first word and returns 0 when it finishes; errors leave as exceptions
// for main to turn into a status.
int run(const Invocation& invocation) {
    const auto& words = invocation.words;
    // Comes before the check for a root, so the help can be read without a machine. Asked for, it
    // goes to standard output with status 0; shown because no command was given, it goes to
    // standard error with status 2.
    if (invocation.help || words.empty()) {
        std::fputs(kHelp, invocation.help ? stdout : stderr);
        return invocation.help ? 0 : kUsageStatus;
    }
    if (!invocation.root)
        throw UsageError("no machine: set ZAVRINO_PLATFORM_ROOT or pass --root DIR");
    // Made absolute at once, so the paths built from it do not depend on the working directory.
    const Paths paths = Paths::simulated(fs::absolute(*invocation.root));
    const std::string& command = words[0];
    // For commands that stand alone. Each calls it before doing anything, so "sleep now" is
    // refused without posting a notice.
    auto noArgument = [&] {
        if (words.size() != 1)
            throw UsageError("zavrino-machine " + command + " takes no argument");
    };

    if (command == "init") {
        noArgument();
        init(paths);
    } else if (command == "status") {
        // The same functions that serve the single commands, in the order the help lists them.
        noArgument();
        showPower(paths);
        showSleepSetting(paths);
        showAssertions(paths);
        showNotifications(paths, invocation.bundle);
        showServices(paths, invocation.bundle);
    } else if (command == "power") {
        noArgument();
        showPower(paths);
    } else if (command == "assertions") {
        noArgument();
        showAssertions(paths);
    } else if (command == "sleep-setting") {
        noArgument();
        showSleepSetting(paths);
    } else if (command == "notifications") {
        noArgument();
        showNotifications(paths, invocation.bundle);
    } else if (command == "services") {
        noArgument();
        showServices(paths, invocation.bundle);
    } else if (command == "service") {
        // These two commands get all the words, as their number of arguments varies and they check
        // it themselves.
        setApproval(paths, invocation.bundle, words);
    } else if (command == "service-fault") {
        setServiceFault(paths, words);
    } else if (command == "install-app") {
        // argument() runs before the function it feeds, so a wrong number of words is reported
        // before anything is changed.
        installApplication(paths, argument(words, "install-app BUNDLE"));
    } else if (command == "power-source") {
        setPowerSource(paths, argument(words, "power-source ac|battery"));
    } else if (command == "battery") {
        setBattery(paths, argument(words, "battery PERCENT|none"));
    } else if (command == "thermal") {
        setThermal(paths, argument(words, "thermal nominal|fair|serious|critical|NUMBER"));
    } else if (command == "sleep" || command == "wake" || command == "power-off") {
        // The three notices share a branch; the last case of the choice below can only be
        // "power-off", as the condition above admits no other word.
        noArgument();
        post(paths, command == "sleep"  ? platform::WorkspaceNotice::willSleep
                    : command == "wake" ? platform::WorkspaceNotice::didWake
                                        : platform::WorkspaceNotice::willPowerOff);
    } else if (command == "notification-authorization") {
        setAuthorization(paths, invocation.bundle,
                         argument(words,
                                  "notification-authorization "
                                  "notDetermined|denied|authorized|provisional|ephemeral"));
    } else if (command == "offer-update") {
        offerUpdate(paths, argument(words, "offer-update VERSION"));
    } else if (command == "notification-answer") {
        setAnswer(paths, invocation.bundle, argument(words, "notification-answer allow|deny|fail"));
    } else {
        throw UsageError("unknown command \"" + command + "\" (see zavrino-machine --help)");
    }
    return 0;
}

}  // namespace

// The one place where failures become messages on standard error and an exit status. parse runs
// inside the try as well, so a missing option value is reported like any other usage error.
int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const UsageError& failure) {
        // UsageError is itself a std::exception, so this handler has to stand before the general
        // one or its status would never be returned.
        std::fprintf(stderr, "zavrino-machine: %s\n", failure.what());
        return kUsageStatus;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zavrino-machine: %s\n", failure.what());
        return kFailureStatus;
    }
}
