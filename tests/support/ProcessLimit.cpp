#include "ProcessLimit.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

namespace zavrino::testing {

namespace {

namespace fs = std::filesystem;

bool writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Where groups under a pids controller can be made: a mount of the controller alone (version 1), or of
/// the unified hierarchy that offers it (version 2, where the top group must hand it down).
std::optional<fs::path> pidsHierarchy() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::optional<fs::path> unified;
    for (std::string line; std::getline(mounts, line);) {
        // "... mount-point options ... - type source super-options"
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, options, field;
        fields >> id >> parent >> device >> root >> mountPoint >> options;
        while (fields >> field && field != "-") {
        }
        std::string type, source, superOptions;
        fields >> type >> source >> superOptions;
        if (type == "cgroup" && ("," + superOptions + ",").find(",pids,") != std::string::npos)
            return fs::path(mountPoint);
        if (type == "cgroup2" && !unified)
            unified = fs::path(mountPoint);
    }
    if (unified && readText(*unified / "cgroup.controllers").find("pids") != std::string::npos &&
        writeText(*unified / "cgroup.subtree_control", "+pids")) {
        return unified;
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<ProcessLimit> ProcessLimit::create(int maximumTasks) {
    const auto hierarchy = pidsHierarchy();
    if (!hierarchy)
        return nullptr;
    const fs::path group =
        *hierarchy / ("zavrino-test-" + std::to_string(::getpid()) + "-" +
                      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::error_code error;
    if (!fs::create_directory(group, error))
        return nullptr;
    std::unique_ptr<ProcessLimit> limit(new ProcessLimit(group));
    if (!writeText(group / "pids.max", std::to_string(maximumTasks)))
        return nullptr;
    return limit;
}

ProcessLimit::ProcessLimit(fs::path group) : group_(std::move(group)) {}

ProcessLimit::~ProcessLimit() {
    // A process that has just been reaped may leave the group a moment later.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::error_code error;
        if (fs::remove(group_, error) || !fs::exists(group_))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ProcessLimit::add(pid_t pid) {
    return writeText(processesFile(), std::to_string(pid));
}

int ProcessLimit::refusals() const {
    // Version 1 and 2 both count them as "max N" in pids.events.
    std::istringstream events(readText(group_ / "pids.events"));
    std::string name;
    int count = 0;
    while (events >> name >> count) {
        if (name == "max")
            return count;
    }
    return 0;
}

int ProcessLimit::tasks() const {
    std::istringstream current(readText(group_ / "pids.current"));
    int count = -1;
    current >> count;
    return count;
}

}  // namespace zavrino::testing
