/*
 * Runs the takeover of a file from an earlier place to a new one against real files in a temporary
 * folder. Each test sets up both places, runs the takeover, then checks the outcome, what is left
 * on disk and what was logged. The outcomes covered are a move, an earlier file set aside because
 * something newer exists, both paths leading to the same file, nothing to take, and a refusal that
 * leaves the earlier file alone. The tables share one fixture, so each pass first wipes the home
 * folder and the captured log.
 */
#include "foundation/EarlierFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;

// In bytes. The texts that are to be taken stay well below it, and the oversized case uses kLimit
// + 1, 65 bytes, the smallest size that must be refused.
constexpr std::size_t kLimit = 64;
/// The owner of the other user's file: nobody.
constexpr uid_t kOtherUser = 65534;

class EarlierFileTest : public ::testing::Test {
  protected:
    // Builds a new EarlierFile for each call, as a fresh start of the application would, so a
    // second call can only learn from the disk what the first one did.
    EarlierFile::Outcome takeOver() {
        return EarlierFile(earlier, kLimit).takeOver(destination, Logger("test", "EarlierFile", sink));
    }
    void writeEarlier(std::string_view text, mode_t mode = 0644) {
        createDirectories(earlier.parent_path(), 0755);
        atomicWrite(earlier, text, mode);
    }
    /// Takes over what is at the earlier place and expects it left as it was, nothing made for it, and
    /// one error logged with `reason`.
    void expectLeftAlone(std::string_view reason) {
        // lstat looks at the link itself, not its target, so a link that was replaced or followed
        // and rewritten shows up as a changed inode or mode. ASSERT_EQ returns only from this
        // helper; the calling test goes on.
        struct stat before {};
        ASSERT_EQ(::lstat(earlier.c_str(), &before), 0);
        EXPECT_EQ(takeOver(), EarlierFile::Outcome::leftAlone);
        struct stat after {};
        ASSERT_EQ(::lstat(earlier.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "left where it is";
        EXPECT_EQ(after.st_mode, before.st_mode);
        // Looks at the topmost new folder, so a folder created before the refusal is caught as
        // well as a copied file.
        EXPECT_FALSE(fs::exists(dir / "home/.config")) << "nothing was made for it";
        // An exact listing also rules out temporary files and a ".superseded" copy.
        EXPECT_EQ(testing::namesIn(earlier.parent_path()), std::vector<std::string>{earlier.filename()});
        ASSERT_EQ(sink->lines().size(), 1u);
        EXPECT_EQ(sink->lines()[0].level, LogLevel::error);
        EXPECT_NE(sink->messages()[0].find(earlier.string()), std::string::npos);
        EXPECT_NE(sink->messages()[0].find(reason), std::string::npos) << sink->messages()[0];
    }

    // Must stay declared before the two paths, whose initialisers use it.
    testing::TempDir dir;
    fs::path earlier = dir / "home/Library/Preferences/com.quillmarsh.zavrino.json";
    // Has the same file name as `earlier`; the case that links the whole new folder to the earlier
    // one depends on that.
    fs::path destination = dir / "home/.config/zavrino/com.quillmarsh.zavrino.json";
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
};

TEST_F(EarlierFileTest, TheEarlierFileIsMovedOnceWithThePrivateModes) {
    writeEarlier("{\"activateAtLaunch\":true}", 0644);
    // With no umask the modes checked below come from the takeover alone. Under a umask of 077 a
    // file created with 0666 would read 0600 and pass by accident.
    const mode_t previous = ::umask(0);
    const auto outcome = takeOver();
    ::umask(previous);

    EXPECT_EQ(outcome, EarlierFile::Outcome::taken);
    EXPECT_EQ(readFile(destination), "{\"activateAtLaunch\":true}");
    EXPECT_EQ(permissions(destination), mode_t{0600});
    for (const fs::path& folder : {dir / "home/.config", dir / "home/.config/zavrino"})
        EXPECT_EQ(permissions(folder), mode_t{0700}) << folder;
    // symlink_status does not follow links, so even a dangling link left at the earlier place
    // would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(earlier)));
    EXPECT_EQ(testing::namesIn(destination.parent_path()), std::vector<std::string>{destination.filename()});
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_EQ(sink->lines()[0].level, LogLevel::notice);
    EXPECT_NE(sink->messages()[0].find(destination.string()), std::string::npos);

    // Once: the next start finds nothing to take, and what it wrote since is kept.
    atomicWrite(destination, "{}", 0600);
    // Cleared so that the empty log expected below speaks for the second call only.
    sink->clear();
    EXPECT_EQ(takeOver(), EarlierFile::Outcome::absent);
    EXPECT_EQ(readFile(destination), "{}");
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(EarlierFileTest, AnExistingFileIsKeptAndTheEarlierOneSetAsideNeverToBeTakenLater) {
    // Whatever is at the new place, a link included, is never written over or followed.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a newer file", [](const fs::path& path) { atomicWrite(path, "newer", 0600); }},
        {"a link", [this](const fs::path& path) { fs::create_symlink(dir / "elsewhere", path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case leaves a ".superseded" file and something at the new place, either of
        // which would affect this one.
        fs::remove_all(dir / "home");
        sink->clear();
        writeEarlier("earlier");
        createDirectories(destination.parent_path(), 0700);
        c.make(destination);
        // Taken without following links: if the takeover replaced the link with a regular file,
        // the type would differ afterwards.
        const auto kept = fs::symlink_status(destination).type();

        EXPECT_EQ(takeOver(), EarlierFile::Outcome::superseded);
        EXPECT_EQ(fs::symlink_status(destination).type(), kept);
        // The link's target does not exist, so there is nothing to read in that case.
        if (kept == fs::file_type::regular) {
            EXPECT_EQ(readFile(destination), "newer");
        }
        // Writing through the dangling link would have created its target.
        EXPECT_FALSE(fs::exists(dir / "elsewhere"));
        const fs::path aside = earlier.string() + ".superseded";
        EXPECT_EQ(readFile(aside), "earlier") << "the person's earlier file is kept beside where it was";
        ASSERT_EQ(sink->lines().size(), 1u);
        EXPECT_NE(sink->messages()[0].find(aside.filename().string()), std::string::npos);

        // Removed on purpose later (the statistics cleared, say), the newer file does not come back as
        // the earlier one.
        fs::remove(destination);
        EXPECT_EQ(takeOver(), EarlierFile::Outcome::absent);
        EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
    }
}

TEST_F(EarlierFileTest, OnlyBookkeepingOrTheEarlierFileItselfAtTheNewPlaceIsNoNewer) {
    // What is at the new place when the earlier file is found, and what becomes of both.
    const auto bookkeeping = [](std::string_view text) { return text == "bookkeeping"; };
    struct Case {
        const char* name;
        std::function<void()> make;
        EarlierFile::Outcome outcome;
        /// What the new place reads afterwards; the earlier file is still there where it is in use.
        const char* destinationReads;
    };
    const fs::path newFolder = destination.parent_path();
    const Case cases[] = {
        {"only bookkeeping", [&] { atomicWrite(destination, "bookkeeping", 0600); },
         EarlierFile::Outcome::taken, "earlier"},
        {"more than bookkeeping", [&] { atomicWrite(destination, "bookkeeping and more", 0600); },
         EarlierFile::Outcome::superseded, "bookkeeping and more"},
        {"a link to bookkeeping",
         [&] {
             // The target's text would satisfy the predicate, yet the expected outcome is
             // superseded: a link at the new place is not replaced, whatever it points to.
             atomicWrite(dir / "elsewhere", "bookkeeping", 0600);
             fs::create_symlink(dir / "elsewhere", destination);
         },
         EarlierFile::Outcome::superseded, "bookkeeping"},
        {"the new folder a link to the earlier one",
         [&] {
             // The loop has just created this folder, still empty; it has to go before a link can
             // take its name. Both files share a name, so the destination then resolves to the
             // earlier file itself.
             fs::remove(newFolder);
             fs::create_symlink(earlier.parent_path(), newFolder);
         },
         EarlierFile::Outcome::inUse, "earlier"},
        {"the new file a link to the earlier one", [&] { fs::create_symlink(earlier, destination); },
         EarlierFile::Outcome::inUse, "earlier"},
        {"the new file a hard link to the earlier one", [&] { fs::create_hard_link(earlier, destination); },
         EarlierFile::Outcome::inUse, "earlier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "home");
        // Lies outside the home folder, so wiping that does not remove it, and a leftover would
        // make creating a link of that name fail in later cases.
        fs::remove(dir / "elsewhere");
        sink->clear();
        writeEarlier("earlier", 0600);
        createDirectories(newFolder, 0700);
        c.make();

        // Built here instead of through the fixture's helper, which passes no predicate.
        EXPECT_EQ(EarlierFile(earlier, kLimit, bookkeeping)
                      .takeOver(destination, Logger("test", "EarlierFile", sink)),
                  c.outcome);
        EXPECT_EQ(readFile(destination), c.destinationReads);
        switch (c.outcome) {
            case EarlierFile::Outcome::taken:
                EXPECT_FALSE(fs::exists(earlier));
                EXPECT_EQ(permissions(destination), mode_t{0600});
                ASSERT_EQ(sink->lines().size(), 1u);
                EXPECT_EQ(sink->lines()[0].level, LogLevel::notice);
                break;
            case EarlierFile::Outcome::superseded:
                EXPECT_EQ(readFile(earlier.string() + ".superseded"), "earlier");
                break;
            // Reached by the three inUse cases. Both paths lead to one file, so setting the
            // earlier name aside would leave a symbolic link dangling; nothing may be moved or
            // logged.
            default:
                EXPECT_EQ(readFile(earlier), "earlier");
                EXPECT_EQ(testing::namesIn(earlier.parent_path()),
                          std::vector<std::string>{earlier.filename()})
                    << "nothing set aside";
                EXPECT_TRUE(sink->lines().empty());
                break;
        }
    }
}

// Each `reason` is a fragment that has to appear in the logged message, so changing the wording of
// those messages affects this table.
TEST_F(EarlierFileTest, WhatIsNotARegularFileOfTheApplicationsIsLeftWhereItIsAndLogged) {
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a link to a file of the user's",
         [this] {
             atomicWrite(dir / "target", "someone's", 0600);
             createDirectories(earlier.parent_path(), 0755);
             fs::create_symlink(dir / "target", earlier);
         },
         "symbolic link"},
        {"a FIFO",
         [this] {
             createDirectories(earlier.parent_path(), 0755);
             // Opening a FIFO for reading normally waits for a writer, so a takeover that opened
             // it in the blocking way would hang this test instead of failing it.
             ASSERT_EQ(::mkfifo(earlier.c_str(), 0600), 0);
         },
         "not a regular file"},
        {"a folder", [this] { createDirectories(earlier / "inside", 0755); }, "not a regular file"},
        {"a file over the limit", [this] { writeEarlier(std::string(kLimit + 1, 'x')); }, "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "home");
        sink->clear();
        c.make();
        expectLeftAlone(c.reason);
    }
    // The target lies outside the home folder and remove_all deletes links without following them,
    // so it outlives every pass. Its text shows that the takeover did not write through the link.
    EXPECT_EQ(readFile(dir / "target"), "someone's");
}

TEST_F(EarlierFileTest, AnotherUsersFileIsLeftWhereItIsAndLogged) {
    // Skipping ends the test here, so the chown below runs only as root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user takes root";
    writeEarlier("theirs");
    ASSERT_EQ(::chown(earlier.c_str(), kOtherUser, kOtherUser), 0);
    // The number repeats kOtherUser as text; the two have to change together.
    expectLeftAlone("belongs to user id 65534");
}

TEST_F(EarlierFileTest, AFailedCopyLeavesNothingHalfTakenAndIsTakenAtTheNextStart) {
    // A file where the new place's folder belongs: the copy cannot be made.
    writeEarlier("earlier", 0600);
    createDirectories(dir / "home/.config", 0700);
    // A regular file now holds the name of the folder the destination needs, so that folder cannot
    // be created.
    atomicWrite(dir / "home/.config/zavrino", "in the way", 0600);

    EXPECT_EQ(takeOver(), EarlierFile::Outcome::leftAlone);
    EXPECT_EQ(readFile(earlier), "earlier");
    // Only the blocking file is there, so no temporary copy was left beside it; the earlier folder
    // is checked the same way.
    EXPECT_EQ(testing::namesIn(dir / "home/.config"), std::vector<std::string>{"zavrino"});
    EXPECT_EQ(testing::namesIn(earlier.parent_path()), std::vector<std::string>{earlier.filename()});
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_EQ(sink->lines()[0].level, LogLevel::error);

    // With the obstacle gone the same call succeeds, which works only because the failed attempt
    // left the earlier file under its own name instead of setting it aside.
    fs::remove(dir / "home/.config/zavrino");
    EXPECT_EQ(takeOver(), EarlierFile::Outcome::taken);
    EXPECT_EQ(readFile(destination), "earlier");
    EXPECT_FALSE(fs::exists(earlier));
}

}  // namespace
}  // namespace zavrino::platform
