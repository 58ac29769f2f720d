// pmset for the machines Zavrino runs on. It accepts exactly "-a" "disablesleep" "1"|"0" and sets the
// machine's sleep setting to disabled or enabled; everything else is refused with status 1 and a message.
//
// The daemon runs it with an environment of its own choosing, so the machine is found from where this
// program lies:
// - "<root>/usr/bin/pmset" belongs to the simulated machine under <root>: it sets the SleepDisabled
//   property, records every call and shows the faults left for it (see SimulatedPmset.hpp);
// - "<bundle>/Contents/MacOS/pmset", the bundle's copy, belongs to this Linux system: it masks systemd's
//   sleep targets for this boot, or unmasks those it masked itself, saying on standard error which it
//   left masked as somebody else's (see LinuxSleepSetting.hpp).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/Paths.hpp"
#include "platform/linux/LinuxSleepSetting.hpp"
#include "platform/simulated/SimulatedPmset.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"

namespace {

namespace fs = std::filesystem;
using zavrino::SimulatedPmset;
using zavrino::SimulatedSleepSetting;

constexpr int refused = 1;
constexpr int broken = 2;

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "pmset: %s\n", message.c_str());
    return status;
}

std::optional<fs::path> machineRoot() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    const fs::path bin = self.parent_path();
    const fs::path usr = bin.parent_path();
    if (self.filename() != "pmset" || bin.filename() != "bin" || usr.filename() != "usr")
        return std::nullopt;
    return usr.parent_path();
}

void writeOutput(std::size_t count) {
    const std::string block(4096, '.');
    while (count > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, block.data(), std::min(count, block.size()));
        if (written <= 0)
            return;
        count -= static_cast<std::size_t>(written);
    }
}

[[noreturn]] void hang() {
    while (true)
        ::pause();
}

/// Exits at once and lets a detached process change the setting later, the way a setting that takes a
/// while to reach the registry looks to a caller.
int changeLater(const SimulatedSleepSetting& setting, bool sleepDisabled, unsigned milliseconds) {
    const pid_t writer = ::fork();
    if (writer < 0)
        return fail(broken, "cannot start the delayed change");
    if (writer > 0)
        return 0;
    // The caller waits for our output streams to close: the writer must not hold them.
    ::setsid();
    std::freopen("/dev/null", "r", stdin);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    try {
        setting.write(sleepDisabled);
    } catch (...) {
        ::_exit(broken);
    }
    ::_exit(0);
}

bool inBundle() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return !error && self.filename() == "pmset" && self.parent_path().filename() == "MacOS" &&
           self.parent_path().parent_path().filename() == "Contents";
}

bool accepted(const std::vector<std::string>& arguments) {
    return arguments.size() == 3 && arguments[0] == "-a" && arguments[1] == "disablesleep" &&
           (arguments[2] == "1" || arguments[2] == "0");
}

constexpr const char* kUsage = "usage: pmset -a disablesleep 1|0 (this machine supports nothing else)";

/// This Linux system: systemd's sleep targets, masked or unmasked.
int runOnThisSystem(const std::vector<std::string>& arguments) {
    if (!accepted(arguments))
        return fail(refused, kUsage);
    std::set<std::string> left;
    try {
        left = zavrino::platform::LinuxSleepSetting().write(arguments[2] == "1");
    } catch (const zavrino::Error& failure) {
        return fail(refused, failure.description());
    }
    // Done all the same; the daemon logs what its program says on the way.
    if (!left.empty()) {
        std::string targets;
        for (const std::string& target : left)
            targets += (targets.empty() ? "" : ", ") + target;
        const bool one = left.size() == 1;
        std::fprintf(stderr,
                     "%s left masked: not the %s the lid helper made (somebody else masked %s since)\n",
                     targets.c_str(), one ? "mask" : "masks", one ? "it" : "them");
    }
    return 0;
}

int run(const std::vector<std::string>& arguments) {
    const std::optional<fs::path> root = machineRoot();
    if (!root && inBundle())
        return runOnThisSystem(arguments);
    if (!root)
        return fail(broken, "not installed as usr/bin/pmset of a simulated machine, nor in a bundle");
    const auto paths = zavrino::platform::Paths::simulated(*root);
    const SimulatedPmset pmset(paths);
    const SimulatedSleepSetting setting(paths);

    std::optional<SimulatedPmset::Faults> readFaults;
    std::string malformed;
    try {
        readFaults = pmset.readFaults();
    } catch (const SimulatedPmset::MalformedFault& failure) {
        malformed = failure.what();
    }
    if (readFaults && readFaults->ignoreSigterm)
        ::signal(SIGTERM, SIG_IGN);
    // Recorded only now, so that a recorded call has already set up what it ignores.
    pmset.recordCall(arguments);
    if (!readFaults)
        return fail(broken, malformed);
    const SimulatedPmset::Faults& faults = *readFaults;

    if (!accepted(arguments))
        return fail(refused, kUsage);

    if (faults.standardOutputBytes)
        writeOutput(*faults.standardOutputBytes);
    if (faults.standardError) {
        std::fputs(faults.standardError->c_str(), stderr);
        std::fflush(stderr);
    }
    if (faults.hang)
        hang();
    if (faults.exitStatus)
        return *faults.exitStatus;
    if (faults.leaveUnchanged)
        return 0;
    const bool sleepDisabled = arguments[2] == "1";
    if (faults.changeDelayMilliseconds)
        return changeLater(setting, sleepDisabled, *faults.changeDelayMilliseconds);
    if (faults.slowMilliseconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(*faults.slowMilliseconds));
    if (!fs::is_directory(setting.rootDomain()))
        return fail(refused, "IOPMrootDomain is not available");
    setting.write(sleepDisabled);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& failure) {
        return fail(broken, failure.what());
    }
}
