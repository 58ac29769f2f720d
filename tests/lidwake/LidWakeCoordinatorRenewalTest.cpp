#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "LidWakeCoordinatorTestFixture.hpp"
#include "app/engine/StopReason.hpp"

namespace zavrino {
namespace {

using testing::LidWakeCoordinatorTestFixture;

/// What keeping a lease costs the application between the daemon's answers.
class LidWakeCoordinatorRenewalTest : public LidWakeCoordinatorTestFixture {
  protected:
    /// The preferences file as it is on disk now: each write replaces it with a new file.
    struct FileIdentity {
        ino_t inode = 0;
        timespec modified{};
        bool operator==(const FileIdentity& other) const {
            return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
                   modified.tv_nsec == other.modified.tv_nsec;
        }
    };
    std::optional<FileIdentity> preferencesFile() const {
        struct stat status {};
        const auto file = paths.userDefaultsFile(platform::kApplicationDefaultsDomain);
        if (::stat(file.c_str(), &status) != 0)
            return std::nullopt;
        return FileIdentity{status.st_ino, status.st_mtim};
    }
    std::optional<std::string> storedSession() const {
        return defaults.stringForKey(LidWakeCoordinator::kPossibleSessionKey);
    }
};

TEST_F(LidWakeCoordinatorRenewalTest,
       RenewingTheSameSessionLeavesThePreferencesFileAloneAndANewSessionIsRecorded) {
    holdLease();
    coordinator->start();
    executor.runUntilIdle();
    ASSERT_EQ(storedSession(), sessionText());
    const auto before = preferencesFile();
    ASSERT_TRUE(before.has_value());

    client->requests.clear();
    executor.advance(65);
    ASSERT_EQ(client->requestsOf(Kind::apply).size(), 2u) << "two renewals of the same session";
    EXPECT_EQ(preferencesFile(), before) << "a renewal rewrote the preferences file";
    EXPECT_EQ(storedSession(), sessionText());

    // Another session takes over: its lease is recorded before the daemon is asked, as the first was.
    controller->stop(StopReason::user);
    executor.runUntilIdle();
    EXPECT_EQ(storedSession(), std::nullopt);
    startSession();
    executor.runUntilIdle();
    EXPECT_EQ(coordinator->activeID(), sessionID());
    EXPECT_EQ(storedSession(), sessionText());
}

}  // namespace
}  // namespace zavrino
