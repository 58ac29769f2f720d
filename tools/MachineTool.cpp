// zavrino-machine: drives the simulated machine a person or a test runs Zavrino on. It shows what the
// machine holds (power assertions, the system sleep setting, power and thermal state) and changes what
// the hardware and the system would change (power source, battery, thermal state, workspace notices,
// the answer to a notification permission request). Every change goes through the same files and
// writers the programs read, so a running application notices it at once.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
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
#include "platform/simulated/SimulatedPmset.hpp"
#include "platform/simulated/SimulatedPowerAssertions.hpp"
#include "platform/simulated/SimulatedPowerSources.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"
#include "platform/simulated/SimulatedThermalState.hpp"
#include "platform/simulated/SimulatedUserNotificationCenter.hpp"
#include "platform/simulated/SimulatedWorkspaceNotices.hpp"
#include "runtime/Date.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zavrino;
using platform::Paths;

constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;
constexpr const char* kApplicationIdentifier = "com.quillmarsh.zavrino";
constexpr const char* kAcPower = "AC Power";
constexpr const char* kBatteryPower = "Battery Power";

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
  notifications             The notification permission of the application and the prepared answer.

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

Options:
  --root DIR                The machine's folder instead of $ZAVRINO_PLATFORM_ROOT.
  --bundle ID               The application whose notification permission is shown or set.
  -h, --help                This text.

Examples:
  zavrino-machine --root /tmp/machine init
  zavrino-machine battery 20 && zavrino-machine power-source battery
  zavrino-machine thermal serious
  zavrino-machine sleep; zavrino-machine wake
)";

class UsageError : public std::exception {
  public:
    explicit UsageError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

struct Invocation {
    std::optional<fs::path> root;
    std::string bundle = kApplicationIdentifier;
    std::vector<std::string> words;
    bool help = false;
};

Invocation parse(int argc, char** argv) {
    Invocation invocation;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "-h" || word == "--help") {
            invocation.help = true;
        } else if (word == "--root" || word == "--bundle") {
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
    if (!invocation.root) {
        const char* root = std::getenv("ZAVRINO_PLATFORM_ROOT");
        if (root != nullptr && *root != '\0')
            invocation.root = fs::path(root);
    }
    return invocation;
}

const std::string& argument(const std::vector<std::string>& words, std::string_view usage) {
    if (words.size() != 2)
        throw UsageError(std::string("usage: zavrino-machine ") + std::string(usage));
    return words[1];
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

/// Where this program lies: the build folder's tools/ (or wherever it was installed).
fs::path ownFolder() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::runtime_error("cannot find this program's own location");
    return self.parent_path();
}

/// Replaces `target` with a copy of `source`, so a program running the old copy keeps it intact.
void installCopy(const fs::path& source, const fs::path& target, mode_t mode) {
    platform::createDirectories(target.parent_path(), 0755);
    platform::atomicWrite(target, platform::readFile(source), mode);
}

// --- init ---------------------------------------------------------------------------------------------

void init(const Paths& paths) {
    platform::createDirectories(*paths.root(), 0755);
    platform::createDirectories(paths.simulatedMachine(), 0755);

    const SimulatedSleepSetting setting(paths);
    setting.createRootDomain();
    if (setting.read().state == SimulatedSleepSetting::State::propertyUnavailable)
        setting.write(false);

    // The stand-in lies beside this program in the build; a fresh copy each time keeps it current.
    const fs::path tools = ownFolder();
    const fs::path standIn = tools / "zavrino-pmset";
    if (!fs::exists(standIn))
        throw std::runtime_error("the pmset stand-in is not beside this program: " + standIn.string());
    installCopy(standIn, SimulatedPmset(paths).executable(), 0755);

    const fs::path anchor = tools.parent_path() / "code-signing" / "anchor.pem";
    if (fs::exists(anchor))
        installCopy(anchor, paths.simulatedMachine() / "code-signing" / "anchor.pem", 0644);

    std::printf("Simulated machine ready: %s\n", paths.root()->c_str());
}

// --- looking ------------------------------------------------------------------------------------------

void showPower(const Paths& paths) {
    const platform::SimulatedPowerSources sources(paths);
    const platform::SimulatedThermalState thermal(paths);
    const auto snapshot = sources.snapshot();
    const PowerStatus status = PowerStatus::from(snapshot);
    std::string providing = !snapshot                 ? "no power-source information"
                            : snapshot->providingType ? *snapshot->providingType
                                                      : "no providing type";
    std::printf("Power source: %s (%s)\n", std::string(toString(status.source)).c_str(), providing.c_str());
    if (status.batteryPercent)
        std::printf("Battery: %lld%%\n", static_cast<long long>(*status.batteryPercent));
    else
        std::printf("Battery: %s\n", status.hasInternalBattery ? "level unknown" : "none");
    const std::int64_t raw = thermal.thermalState();
    std::printf("Thermal state: %s (%lld)\n",
                std::string(ThermalPressure::fromThermalState(raw).toString()).c_str(),
                static_cast<long long>(raw));
}

void showSleepSetting(const Paths& paths) {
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
    const double now = continuousTimeSeconds();
    for (const auto& entry : held) {
        std::string timeout = "no time-out";
        if (entry.timeoutSeconds > 0) {
            const double left = entry.createdAt + entry.timeoutSeconds - now;
            timeout =
                "time-out " + std::to_string(static_cast<long long>(entry.timeoutSeconds)) + " s, " +
                (left > 0 ? std::to_string(static_cast<long long>(left)) + " s left" : entry.timeoutAction);
        }
        std::printf("  #%u %s \"%s\" pid %d, %s, %s\n", entry.id, entry.type.c_str(), entry.name.c_str(),
                    static_cast<int>(entry.owner.pid), timeout.c_str(),
                    entry.inForce(now) ? "in force" : "not in force");
    }
}

platform::SimulatedUserNotificationCenter notificationCenter(const Paths& paths, const std::string& bundle) {
    return platform::SimulatedUserNotificationCenter(
        paths, bundle, [] { return Date::fromSystemClock(std::chrono::system_clock::now()); });
}

void showNotifications(const Paths& paths, const std::string& bundle) {
    const auto center = notificationCenter(paths, bundle);
    std::string answer = "allow";
    try {
        answer = platform::readFile(center.directory() / "prompt-answer", 64);
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' '))
            answer.pop_back();
    } catch (const platform::FileError&) {
    }
    std::printf("Notifications (%s): %s, asking is answered with %s\n", bundle.c_str(),
                std::string(platform::toString(center.authorizationStatus())).c_str(), answer.c_str());
}

// --- changing -----------------------------------------------------------------------------------------

void setPowerSource(const Paths& paths, const std::string& word) {
    if (word != "ac" && word != "battery")
        throw UsageError("power source is ac or battery, not \"" + word + "\"");
    const platform::SimulatedPowerSources sources(paths);
    auto snapshot = sources.snapshot().value_or(platform::PowerSourcesSnapshot{});
    snapshot.providingType = word == "ac" ? kAcPower : kBatteryPower;
    sources.write(snapshot);
}

void setBattery(const Paths& paths, const std::string& word) {
    std::optional<std::int64_t> percent;
    if (word != "none") {
        percent = wholeNumber(word);
        if (!percent || *percent < 0 || *percent > 100)
            throw UsageError("battery level is a whole percent from 0 to 100, or none, not \"" + word + "\"");
    }
    const platform::SimulatedPowerSources sources(paths);
    // A machine that had no power-source information at all starts out on mains power.
    auto snapshot = sources.snapshot().value_or(platform::PowerSourcesSnapshot{kAcPower, {}});
    auto& list = snapshot.descriptions;
    auto isBattery = [](const nlohmann::json& d) {
        return platform::PowerSourceDescription(d).isInternalBattery();
    };
    if (!percent) {
        std::erase_if(list, isBattery);
    } else {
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
    std::optional<std::int64_t> raw = wholeNumber(word);
    if (auto pressure = ThermalPressure::fromString(word); pressure && *pressure != ThermalPressure::unknown)
        raw = static_cast<std::int64_t>(pressure->value());
    if (!raw || *raw < 0)
        throw UsageError("thermal state is nominal, fair, serious, critical or a raw number, not \"" + word +
                         "\"");
    platform::SimulatedThermalState(paths).write(*raw);
}

void setAuthorization(const Paths& paths, const std::string& bundle, const std::string& word) {
    auto status = platform::notificationAuthorizationStatusFromString(word);
    if (!status)
        throw UsageError(
            "authorization is notDetermined, denied, authorized, provisional or ephemeral, not \"" + word +
            "\"");
    notificationCenter(paths, bundle).setAuthorizationStatus(*status);
}

void setAnswer(const Paths& paths, const std::string& bundle, const std::string& word) {
    using Answer = platform::SimulatedUserNotificationCenter::PromptAnswer;
    std::optional<Answer> answer = word == "allow"  ? std::optional(Answer::allow)
                                   : word == "deny" ? std::optional(Answer::deny)
                                   : word == "fail" ? std::optional(Answer::fail)
                                                    : std::nullopt;
    if (!answer)
        throw UsageError("answer is allow, deny or fail, not \"" + word + "\"");
    notificationCenter(paths, bundle).setPromptAnswer(*answer);
}

void post(const Paths& paths, platform::WorkspaceNotice notice) {
    platform::SimulatedWorkspaceNotices(paths).post(notice);
}

int run(const Invocation& invocation) {
    const auto& words = invocation.words;
    if (invocation.help || words.empty()) {
        std::fputs(kHelp, invocation.help ? stdout : stderr);
        return invocation.help ? 0 : kUsageStatus;
    }
    if (!invocation.root)
        throw UsageError("no machine: set ZAVRINO_PLATFORM_ROOT or pass --root DIR");
    const Paths paths = Paths::simulated(fs::absolute(*invocation.root));
    const std::string& command = words[0];
    auto noArgument = [&] {
        if (words.size() != 1)
            throw UsageError("zavrino-machine " + command + " takes no argument");
    };

    if (command == "init") {
        noArgument();
        init(paths);
    } else if (command == "status") {
        noArgument();
        showPower(paths);
        showSleepSetting(paths);
        showAssertions(paths);
        showNotifications(paths, invocation.bundle);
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
    } else if (command == "power-source") {
        setPowerSource(paths, argument(words, "power-source ac|battery"));
    } else if (command == "battery") {
        setBattery(paths, argument(words, "battery PERCENT|none"));
    } else if (command == "thermal") {
        setThermal(paths, argument(words, "thermal nominal|fair|serious|critical|NUMBER"));
    } else if (command == "sleep" || command == "wake" || command == "power-off") {
        noArgument();
        post(paths, command == "sleep"  ? platform::WorkspaceNotice::willSleep
                    : command == "wake" ? platform::WorkspaceNotice::didWake
                                        : platform::WorkspaceNotice::willPowerOff);
    } else if (command == "notification-authorization") {
        setAuthorization(paths, invocation.bundle,
                         argument(words,
                                  "notification-authorization "
                                  "notDetermined|denied|authorized|provisional|ephemeral"));
    } else if (command == "notification-answer") {
        setAnswer(paths, invocation.bundle, argument(words, "notification-answer allow|deny|fail"));
    } else {
        throw UsageError("unknown command \"" + command + "\" (see zavrino-machine --help)");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const UsageError& failure) {
        std::fprintf(stderr, "zavrino-machine: %s\n", failure.what());
        return kUsageStatus;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zavrino-machine: %s\n", failure.what());
        return kFailureStatus;
    }
}
