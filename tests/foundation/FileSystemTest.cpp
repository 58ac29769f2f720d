#include "foundation/FileSystem.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "TempDir.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;

/// Sets the process umask for the life of the object.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileSystemTest, AtomicWriteGivesExactlyTheModeWhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0640}, mode_t{0666}}) {
            SCOPED_TRACE(::testing::Message() << std::oct << "umask " << mask << " mode " << mode);
            testing::TempDir dir;
            ScopedUmask umask(mask);
            atomicWrite(dir / "state.json", "{}", mode);
            EXPECT_EQ(permissions(dir / "state.json"), mode);
        }
    }
}

TEST(FileSystemTest, AtomicWriteReplacesTheWholeFileAndLeavesNothingElse) {
    testing::TempDir dir;
    atomicWrite(dir / "history.json", "a much longer first version", 0600);
    atomicWrite(dir / "history.json", "short", 0644);
    EXPECT_EQ(readFile(dir / "history.json"), "short");
    EXPECT_EQ(permissions(dir / "history.json"), mode_t{0644});
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"history.json"});
}

TEST(FileSystemTest, AtomicWriteIntoAMissingFolderFailsAndCreatesNothing) {
    testing::TempDir dir;
    try {
        atomicWrite(dir / "missing" / "file", "data");
        FAIL() << "no error";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.isNotFound());
    }
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(FileSystemTest, AtomicWriteOverAFolderFailsAndLeavesNoTemporaryFile) {
    testing::TempDir dir;
    fs::create_directories(dir / "taken" / "inside");
    EXPECT_THROW(atomicWrite(dir / "taken", "data"), FileError);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"taken"});
}

TEST(FileSystemTest, ReadFileRefusesFilesOverTheLimit) {
    testing::TempDir dir;
    std::ofstream(dir / "ten") << "0123456789";
    struct Case {
        std::optional<std::size_t> limit;
        bool refused;
    };
    for (const Case& c :
         {Case{std::nullopt, false}, Case{10, false}, Case{11, false}, Case{9, true}, Case{0, true}}) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "no limit");
        if (c.refused) {
            try {
                readFile(dir / "ten", c.limit);
                ADD_FAILURE() << "read";
            } catch (const FileError& error) {
                EXPECT_EQ(error.code(), EFBIG);
            }
        } else {
            EXPECT_EQ(readFile(dir / "ten", c.limit), "0123456789");
        }
    }
}

TEST(FileSystemTest, ReadFileOfAMissingFileIsNotFound) {
    testing::TempDir dir;
    try {
        readFile(dir / "absent");
        FAIL() << "read";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.isNotFound());
        EXPECT_EQ(error.path(), dir / "absent");
        EXPECT_NE(error.description().find("absent"), std::string::npos);
    }
}

TEST(FileSystemTest, CreateDirectoriesGivesNewFoldersTheModeAndLeavesExistingOnes) {
    testing::TempDir dir;
    ScopedUmask umask(077);
    fs::create_directory(dir / "existing");
    fs::permissions(dir / "existing", fs::perms::owner_all);

    createDirectories(dir / "existing" / "a" / "b", 0755);
    EXPECT_EQ(permissions(dir / "existing"), mode_t{0700});
    EXPECT_EQ(permissions(dir / "existing" / "a"), mode_t{0755});
    EXPECT_EQ(permissions(dir / "existing" / "a" / "b"), mode_t{0755});

    // Already there: nothing changes.
    createDirectories(dir / "existing" / "a", 0711);
    EXPECT_EQ(permissions(dir / "existing" / "a"), mode_t{0755});
}

TEST(FileSystemTest, CreateDirectoriesThroughAFileFails) {
    testing::TempDir dir;
    std::ofstream(dir / "file") << "x";
    for (const fs::path& path : {dir / "file", dir / "file" / "below"}) {
        SCOPED_TRACE(path.string());
        try {
            createDirectories(path, 0700);
            ADD_FAILURE() << "created";
        } catch (const FileError& error) {
            EXPECT_EQ(error.code(), ENOTDIR);
        }
    }
}

TEST(FileSystemTest, PermissionsOfAMissingPathAreNone) {
    testing::TempDir dir;
    EXPECT_EQ(permissions(dir / "absent"), std::nullopt);
    std::ofstream(dir / "file") << "x";
    setPermissions(dir / "file", 0604);
    EXPECT_EQ(permissions(dir / "file"), mode_t{0604});
    EXPECT_THROW(setPermissions(dir / "absent", 0600), FileError);
}

}  // namespace
}  // namespace zavrino::platform
