#include "foundation/FileWatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/simulated/SimulatedThermalState.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Notices arrive within microseconds; the bound only keeps a broken watcher from hanging the test.
constexpr auto noticeBound = 5s;

TEST(FileWatcherTest, SeesEveryWayAFileChangesAndNothingElse) {
    testing::TempDir dir;
    const fs::path power = dir / "power-sources.json";
    const fs::path thermal = dir / "thermal-state";
    FileWatcher watcher({power, thermal});
    EXPECT_TRUE(watcher.takeChanges().empty());

    atomicWrite(dir / "unrelated", "x");
    EXPECT_TRUE(watcher.waitForChanges(0ms).empty()) << "another file in the folder";

    atomicWrite(power, "{}");  // created by renaming a temporary file over it
    EXPECT_EQ(watcher.waitForChanges(noticeBound), std::vector<fs::path>{power});

    std::ofstream(thermal) << "2";  // written in place, created
    EXPECT_EQ(watcher.waitForChanges(noticeBound), std::vector<fs::path>{thermal});

    atomicWrite(power, "{}");
    std::ofstream(thermal) << "3";
    // Both pending notices are read at once, each file named once, in the order given.
    EXPECT_EQ(watcher.waitForChanges(noticeBound), (std::vector<fs::path>{power, thermal}));

    fs::remove(power);
    EXPECT_EQ(watcher.waitForChanges(noticeBound), std::vector<fs::path>{power});
}

TEST(FileWatcherTest, WatchingAFolderThatCannotExistFails) {
    testing::TempDir dir;
    atomicWrite(dir / "file", "x");
    EXPECT_THROW(FileWatcher({dir / "missing" / "thermal-state"}), FileError);
    // A file where the machine folder should be: no folder can be made, so no notices.
    SimulatedThermalState thermal(dir / "file");
    EXPECT_EQ(thermal.watchChanges([] {}), nullptr);
}

}  // namespace
}  // namespace zavrino::platform
