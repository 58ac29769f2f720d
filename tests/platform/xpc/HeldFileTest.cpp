/*
 * Holds files by path and then opens what is held, to show which paths are taken and that the file
 * opened is the one held. A path is refused if it is relative, leads through a link or contains
 * "." or ".."; a link at its very end is held as the link itself. Holding and opening are separate
 * steps, so a link, FIFO or folder can be held and inspected without being opened.
 */
#include "platform/xpc/HeldFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;

// A failed read and an empty file both give an empty string, so the files here have content
// shorter than the 64-byte buffer.
std::string contentOf(const FileDescriptor& file) {
    char buffer[64] = {};
    const ssize_t length = ::read(file.get(), buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

TEST(HeldFileTest, OnlyAPathWithoutLinksIsHeldAndOnlyARegularFileOpened) {
    testing::TempDir temporary;
    // The temporary folder may itself lie behind a link, which would make every case below come
    // out as not held.
    const fs::path folder = fs::canonical(temporary.path());
    createDirectories(folder / "real", 0755);
    atomicWrite(folder / "real" / "file", "content", 0644);
    fs::create_directory_symlink(folder / "real", folder / "linked");
    fs::create_symlink(folder / "real" / "file", folder / "real" / "link");
    // Opening a FIFO for reading can block until a writer comes, so this case would hang if it
    // were opened plainly.
    ASSERT_EQ(::mkfifo((folder / "real" / "fifo").c_str(), 0644), 0);

    struct Case {
        std::string name;
        fs::path path;
        /// The type held (S_IFREG, …); 0 when nothing is.
        mode_t held;
        /// What reading it gives; empty when it is not opened.
        std::string content;
    };
    for (const Case& c : std::vector<Case>{
             {"a regular file", folder / "real" / "file", S_IFREG, "content"},
             {"a link, which is held itself", folder / "real" / "link", S_IFLNK, ""},
             {"a FIFO, which is not opened", folder / "real" / "fifo", S_IFIFO, ""},
             {"a folder", folder / "real", S_IFDIR, ""},
             {"a file through a folder's link", folder / "linked" / "file", 0, ""},
             {"a file by way of \"..\"", folder / "real" / ".." / "real" / "file", 0, ""},
             {"a file by way of \".\"", folder / "real" / "." / "file", 0, ""},
             {"a path ending in a separator", folder / "real" / "", 0, ""},
             {"a relative path", fs::path("real") / "file", 0, ""},
             {"a missing file", folder / "real" / "missing", 0, ""},
         }) {
        const auto held = HeldFile::at(c.path);
        if (c.held == 0) {
            EXPECT_FALSE(held) << c.name;
            continue;
        }
        ASSERT_TRUE(held) << c.name;
        EXPECT_EQ(held->status().st_mode & S_IFMT, c.held) << c.name;
        const FileDescriptor opened = held->openForReading();
        EXPECT_EQ(opened.get() >= 0, !c.content.empty()) << c.name;
        if (opened.get() >= 0) {
            EXPECT_EQ(contentOf(opened), c.content) << c.name;
        }
    }
}

TEST(HeldFileTest, WhatIsOpenedIsTheFileHeldWhateverLiesAtItsPathSince) {
    testing::TempDir temporary;
    const fs::path file = fs::canonical(temporary.path()) / "file";
    atomicWrite(file, "held", 0644);
    const auto held = HeldFile::at(file);
    ASSERT_TRUE(held);
    // The new content must arrive as another file under the same name; written into the held file,
    // it would be read back below.
    atomicWrite(file, "put in its place", 0644);
    EXPECT_EQ(contentOf(held->openForReading()), "held");
}

}  // namespace
}  // namespace zavrino::platform
