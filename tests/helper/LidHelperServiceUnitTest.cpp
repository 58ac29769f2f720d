#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ChildProgram.hpp"
#include "common/ZavrinoLidHelperProtocol.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Paths.hpp"
#include "helper/DescriptorBudget.hpp"
#include "helper/SystemPower.hpp"
#include "platform/linux/LinuxSleepSetting.hpp"
#include "platform/xpc/XpcListener.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace zavrino {
namespace {

namespace fs = std::filesystem;

/// Every word given to `key` in the unit, over all its lines.
std::vector<std::string> values(std::string_view key) {
    std::istringstream unit(platform::readFile(ZAVRINO_SERVICE_UNIT));
    std::vector<std::string> found;
    const std::string prefix = std::string(key) + "=";
    for (std::string line; std::getline(unit, line);) {
        if (!line.starts_with(prefix))
            continue;
        std::istringstream words(line.substr(prefix.size()));
        for (std::string word; words >> word;)
            found.push_back(word);
    }
    return found;
}

/// Whether `path` lies in one of `folders` (or is one).
bool inside(const fs::path& path, const std::vector<fs::path>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
        const auto [left, right] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
        return left == folder.end();
    });
}

/// The program named `name` on PATH, none when there is none.
std::optional<fs::path> onPath(std::string_view name) {
    const char* variable = std::getenv("PATH");
    std::istringstream folders(variable != nullptr ? variable : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

TEST(LidHelperServiceUnit, TheDaemonWritesOnlyInFoldersTheServiceManagerMakesForIt) {
    // The whole file system is read-only to the service but for these.
    ASSERT_EQ(values("ProtectSystem"), std::vector<std::string>{"strict"});
    std::vector<fs::path> state;
    for (const std::string& folder : values("StateDirectory"))
        state.push_back(fs::path("/var/lib") / folder);
    std::vector<fs::path> runtime;
    for (const std::string& folder : values("RuntimeDirectory"))
        runtime.push_back(fs::path("/run") / folder);

    const platform::Paths thisSystem(std::nullopt, "/root");
    EXPECT_TRUE(inside(SystemPower(thisSystem).directory(), state)) << "the owed-restore marker";
    EXPECT_TRUE(inside(fs::path(platform::LinuxSleepSetting::kRecord), runtime)) << "the masked targets";
    // /var/run is /run.
    const fs::path socket = platform::xpc::socketPath(thisSystem, kLidHelperMachServiceName);
    EXPECT_TRUE(inside(fs::path("/run") / socket.lexically_relative("/var/run"), runtime)) << socket;
    // The record of masks outlives a stop, as the masks do, so that a daemon started again restores them.
    EXPECT_EQ(values("RuntimeDirectoryPreserve"), std::vector<std::string>{"yes"});
}

TEST(LidHelperServiceUnit, ItsDescriptorLimitHoldsTheDaemonsWholeConnectionTable) {
    // Set, not left to the manager's default, so the budget (under the soft limit) is the one planned
    // wherever the service runs; the hard limit is the most a socket closer may raise its own to.
    const auto limit = values("LimitNOFILE");
    ASSERT_EQ(limit.size(), 1u);
    const auto colon = limit[0].find(':');
    ASSERT_NE(colon, std::string::npos) << limit[0];
    EXPECT_GE(std::stoul(limit[0].substr(colon + 1)), std::stoul(limit[0].substr(0, colon)));
    const DescriptorBudget budget(std::stoul(limit[0].substr(0, colon)));
    EXPECT_LT(budget.total(), budget.limit());
    platform::XpcListener::Options options;
    options.maximumDescriptors = budget.listener();
    const platform::XpcListener listener(platform::Paths(std::nullopt, "/root"), kLidHelperMachServiceName,
                                         platform::Logger("test", "unit"), options);
    EXPECT_EQ(listener.options().connections.total, platform::XpcConnectionTable::Limits().total);
}

TEST(LidHelperServiceUnit, ItsExposureToTheSystemIsLow) {
    const auto analyze = onPath("systemd-analyze");
    if (!analyze)
        GTEST_SKIP() << "systemd-analyze is not installed";
    const auto outcome = testing::runProgram(*analyze, {"security", "--offline=true", ZAVRINO_SERVICE_UNIT});
    constexpr std::string_view kOverall = "Overall exposure level for ";
    const auto line = outcome.output.find(kOverall);
    if (line == std::string::npos && outcome.output.find("--offline") != std::string::npos)
        GTEST_SKIP() << "this systemd-analyze cannot judge a unit file alone:\n" << outcome.output;
    ASSERT_NE(line, std::string::npos) << outcome.output;
    const auto score = outcome.output.find(": ", line);
    ASSERT_NE(score, std::string::npos) << outcome.output;
    EXPECT_LE(std::stod(outcome.output.substr(score + 2)), 3.0) << outcome.output;
}

}  // namespace
}  // namespace zavrino
