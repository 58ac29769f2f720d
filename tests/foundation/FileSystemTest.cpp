/*
 * Runs the file helpers against real files in temporary folders: atomic writes and creates,
 * renames, access relative to an open folder, limited reads, folder creation and permissions. A
 * test usually changes something with one helper and checks it through others, reading the content
 * back with readFile, the mode with permissions and the folder's names with namesIn, which would
 * show a leftover temporary file. Failures are expected as FileError, checked by its errno code or
 * isNotFound. The umask belongs to the whole process, so tests that depend on it set it through a
 * guard that puts the old one back.
 */
#include "foundation/FileSystem.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "TempDir.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;

/// Sets the process umask for the life of the object.
class ScopedUmask {
  public:
    // umask has no call that only reads the mask: setting a new one returns the old, so both
    // happen here.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    // A copy would put the old mask back a second time, perhaps after another guard had set its
    // own.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

TEST(FileSystemTest, AtomicWriteGivesExactlyTheModeWhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0640}, mode_t{0666}}) {
            SCOPED_TRACE(::testing::Message() << std::oct << "umask " << mask << " mode " << mode);
            testing::TempDir dir;
            // Set once the folder exists, so the mask meets the write under test. With 022 a plain
            // open asking for 0666 would give 0644, yet 0666 is expected.
            ScopedUmask umask(mask);
            atomicWrite(dir / "state.json", "{}", mode);
            EXPECT_EQ(permissions(dir / "state.json"), mode);
        }
    }
}

TEST(FileSystemTest, AtomicWriteReplacesTheWholeFileAndLeavesNothingElse) {
    testing::TempDir dir;
    atomicWrite(dir / "history.json", "a much longer first version", 0600);
    // The second text is shorter on purpose: overwriting in place without truncating would leave
    // "shorth longer first version". The other mode shows that the new file does not inherit the
    // 0600 of the old one.
    atomicWrite(dir / "history.json", "short", 0644);
    EXPECT_EQ(readFile(dir / "history.json"), "short");
    EXPECT_EQ(permissions(dir / "history.json"), mode_t{0644});
    EXPECT_EQ(testing::namesIn(dir.path()), std::vector<std::string>{"history.json"});
}

TEST(FileSystemTest, AtomicWriteIntoAMissingFolderFailsAndCreatesNothing) {
    testing::TempDir dir;
    try {
        atomicWrite(dir / "missing" / "file", "data");
        // FAIL returns from the test, so the check for an empty folder below is reached only after
        // the expected error.
        FAIL() << "no error";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.isNotFound());
    }
    EXPECT_TRUE(testing::namesIn(dir.path()).empty());
}

TEST(FileSystemTest, AtomicWriteOverAFolderFailsAndLeavesNoTemporaryFile) {
    testing::TempDir dir;
    fs::create_directories(dir / "taken" / "inside");
    // A rename cannot put a file over a folder, so this write has to fail; the name list then
    // shows that nothing was left beside "taken".
    EXPECT_THROW(atomicWrite(dir / "taken", "data"), FileError);
    EXPECT_EQ(testing::namesIn(dir.path()), std::vector<std::string>{"taken"});
}

TEST(FileSystemTest, AtomicCreateNeverReplacesWhatIsThereAndLeavesNoTemporaryFile) {
    // Whatever is at the path (a file, a link, even one that leads nowhere, a folder) stays as it was.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a file", [](const fs::path& path) { atomicWrite(path, "newer", 0644); }},
        {"a link", [](const fs::path& path) { fs::create_symlink(path.parent_path() / "target", path); }},
        {"a dangling link", [](const fs::path& path) { fs::create_symlink("/nonexistent/target", path); }},
        {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        // Written before the case makes its entry, so that the link case has something to lead to.
        // The content is checked again below, which would reveal a create that wrote through the
        // link.
        atomicWrite(dir / "target", "kept", 0600);
        c.make(dir / "record");
        // symlink_status looks at the entry itself. Plain status would follow the link and report
        // the type of its target, or not found for the dangling one.
        const auto before = fs::symlink_status(dir / "record").type();
        // An occupied name is reported by returning false, not by throwing.
        EXPECT_FALSE(atomicCreate(dir / "record", "taken", 0600));
        EXPECT_EQ(fs::symlink_status(dir / "record").type(), before);
        EXPECT_EQ(readFile(dir / "target"), "kept");
        EXPECT_EQ(testing::namesIn(dir.path()), (std::vector<std::string>{"record", "target"}));
    }

    testing::TempDir dir;
    // With no mask bits set, 0600 can come only from the mode passed in.
    ScopedUmask umask(0);
    EXPECT_TRUE(atomicCreate(dir / "record", "taken", 0600));
    EXPECT_EQ(readFile(dir / "record"), "taken");
    EXPECT_EQ(permissions(dir / "record"), mode_t{0600});
    EXPECT_EQ(testing::namesIn(dir.path()), std::vector<std::string>{"record"});
}

TEST(FileSystemTest, MovingAsideTakesTheNextFreeNameAndKeepsEveryEarlierOne) {
    testing::TempDir dir;
    for (const char* text : {"first", "second", "third"}) {
        atomicWrite(dir / "file.json", text, 0600);
        // The first move takes the bare suffix, and later ones count from 2: ".old", ".old-2",
        // ".old-3". The ASSERT stops the test if a move fails, since the next write would replace
        // the text that was not moved.
        ASSERT_TRUE(moveAside(dir / "file.json", ".old"));
    }
    EXPECT_EQ(testing::namesIn(dir.path()),
              (std::vector<std::string>{"file.json.old", "file.json.old-2", "file.json.old-3"}));
    EXPECT_EQ(readFile(dir / "file.json.old"), "first");
    EXPECT_EQ(readFile(dir / "file.json.old-3"), "third");

    // Renaming without replacing fails only for what is there; a missing source is an error.
    EXPECT_FALSE(renameWithoutReplacing(dir / "file.json.old", dir / "file.json.old-2"));
    // The refused rename above left its destination as it was.
    EXPECT_EQ(readFile(dir / "file.json.old-2"), "second");
    try {
        renameWithoutReplacing(dir / "absent", dir / "elsewhere");
        ADD_FAILURE() << "renamed";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.isNotFound());
    }
}

TEST(FileSystemTest, RelativeToAFolderALinkIsReplacedOrRefusedButNeverFollowed) {
    testing::TempDir dir;
    fs::create_directory(dir / "held");
    fs::create_directory(dir / "elsewhere");
    atomicWrite(dir / "elsewhere" / "target", "kept");
    fs::create_symlink(dir / "elsewhere" / "target", dir / "held" / "record");
    // The raw descriptor is closed by hand at the end. After the check that it is valid only
    // EXPECT is used, because a failing ASSERT would return before the close.
    const int held = ::open((dir / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);

    // The last argument says whether a link at the name may be followed; the limit is none, so any
    // size is read.
    EXPECT_EQ(readFileAt(held, "record", std::nullopt, true), "kept");
    try {
        readFileAt(held, "record", std::nullopt, false);
        ADD_FAILURE() << "a link was followed";
    } catch (const FileError& error) {
        // ELOOP is what open reports for a link when told not to follow it, which tells this
        // refusal from a missing file.
        EXPECT_EQ(error.code(), ELOOP);
    }
    // Written relative to the folder, the link itself is replaced; what it led to stays as it was.
    atomicWriteAt(held, "record", "new", 0600);
    // is_symlink examines the entry itself. Had the write followed the link, the link would still
    // be here and the target would read "new".
    EXPECT_FALSE(fs::is_symlink(dir / "held" / "record"));
    EXPECT_EQ(readFile(dir / "held" / "record"), "new");
    EXPECT_EQ(permissions(dir / "held" / "record"), mode_t{0600});
    EXPECT_EQ(readFile(dir / "elsewhere" / "target"), "kept");
    EXPECT_EQ(testing::namesIn(dir / "held"), std::vector<std::string>{"record"});
    ::close(held);
}

TEST(FileSystemTest, ReadFileRefusesFilesOverTheLimit) {
    testing::TempDir dir;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(dir / "ten") << "0123456789";
    struct Case {
        std::optional<std::size_t> limit;
        bool refused;
    };
    // The limit is inclusive: ten bytes pass with 10 and are refused with 9. Zero is a real limit,
    // distinct from none.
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

TEST(FileSystemTest, ReadFileRefusesWhatIsNotARegularFileWithoutWaiting) {
    testing::TempDir dir;
    // Nobody writes to this pipe, so an ordinary blocking open for reading would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "socket").string();
    // Strictly less leaves room for the closing NUL, which the zeroed address already supplies.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    // Binding is what creates the socket's entry in the folder.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // Should a read wait for a writer after all, one comes along late and the read ends with nothing.
    std::atomic<bool> done = false;
    // Waits up to 50 times 100 ms, about five seconds, and looks at the flag between naps. From
    // here to the join no ASSERT is used, since leaving the scope with the thread unjoined would
    // end the program.
    std::thread rescue([&] {
        for (int i = 0; i < 50 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            // Without blocking, this open fails at once if no reader is there. If one is waiting
            // it succeeds, and the close then gives the reader an end of file.
            int fd = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    });
    struct Case {
        fs::path path;
        std::optional<int> code;  // none: whatever the system says
    };
    for (const Case& c : {Case{dir / "fifo", EINVAL}, Case{dir / "folder", EISDIR},
                          Case{dir / "socket", std::nullopt}, Case{"/dev/null", EINVAL}}) {
        SCOPED_TRACE(c.path);
        try {
            readFile(c.path);
            ADD_FAILURE() << "read";
        } catch (const FileError& error) {
            if (c.code) {
                EXPECT_EQ(error.code(), *c.code) << error.description();
            }
            // A refusal must not look like a missing file, or a caller could treat the path as
            // free.
            EXPECT_FALSE(error.isNotFound());
        }
    }
    // Set before the join, which would otherwise last until the thread's five seconds ran out.
    done = true;
    rescue.join();
    ::close(listener);
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
}

TEST(FileSystemTest, CreateDirectoriesGivesNewFoldersTheModeAndLeavesExistingOnes) {
    testing::TempDir dir;
    // This mask would cut 0755 down to 0700, so finding 0755 on both new folders shows that the
    // mode holds whatever the umask.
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
    // The file stands once as the last part of the path and once in the middle. mkdir alone
    // reports EEXIST for the first, but ENOTDIR is expected for both.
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
    // A missing path is an ordinary answer when asking for the mode, but an error when setting it,
    // as the last check shows.
    EXPECT_EQ(permissions(dir / "absent"), std::nullopt);
    std::ofstream(dir / "file") << "x";
    setPermissions(dir / "file", 0604);
    EXPECT_EQ(permissions(dir / "file"), mode_t{0604});
    EXPECT_THROW(setPermissions(dir / "absent", 0600), FileError);
}

}  // namespace
}  // namespace zavrino::platform
