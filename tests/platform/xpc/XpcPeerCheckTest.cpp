#include "platform/xpc/XpcPeerCheck.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/xpc/FileIdentity.hpp"
#include "platform/xpc/LibraryValidation.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;

const std::string kApplication =
    "anchor apple generic and identifier \"com.quillmarsh.zavrino\" and certificate leaf[subject.OU] = "
    "\"R8KD2MW7JH\"";

FileIdentity identityOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return FileIdentity::of(status);
}

/// A line of /proc/<pid>/maps for the file `identity` at `path`.
std::string mapping(const std::string& permissions, const FileIdentity& identity, const std::string& path) {
    char line[512];
    std::snprintf(line, sizeof line, "7f0000000000-7f0000001000 %s 00000000 %02x:%02x %" PRIu64 " %s",
                  permissions.c_str(), ::major(identity.device), ::minor(identity.device),
                  static_cast<std::uint64_t>(identity.inode), path.c_str());
    return line;
}

/// The C library this test runs with, as its own mappings show it.
std::string systemLibraryPath() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find('/');
        if (at != std::string::npos && line.find("libc.so") != std::string::npos)
            return line.substr(at);
    }
    return {};
}

TEST(LibraryValidationTest, OnlyTheProgramTheSystemsLibrariesAndTheKernelsCodeMayBeExecutable) {
    testing::TempDir folder;
    const fs::path program = fs::read_symlink("/proc/self/exe");
    const FileIdentity programIdentity = identityOf(program);
    const std::string library = systemLibraryPath();
    ASSERT_FALSE(library.empty());
    const FileIdentity libraryIdentity = identityOf(library);
    const fs::path ownLibrary = folder / "libown.so";
    atomicWrite(ownLibrary, "not really a library", 0644);
    const FileIdentity ownIdentity = identityOf(ownLibrary);
    FileIdentity otherInode = libraryIdentity;
    otherInode.inode += 1;

    struct Case {
        std::string name;
        std::string line;
        /// A part of the refusal; empty when the table passes.
        std::string refusal;
    };
    for (const Case& c : std::vector<Case>{
             {"the program", mapping("r-xp", programIdentity, program.string()), ""},
             {"a system library", mapping("r-xp", libraryIdentity, library), ""},
             {"the kernel's code", "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0 [vdso]", ""},
             {"data of a library of the user's", mapping("r--p", ownIdentity, ownLibrary.string()), ""},
             {"a library of the user's", mapping("r-xp", ownIdentity, ownLibrary.string()),
              "not the system's"},
             {"a library swapped at its path", mapping("r-xp", otherInode, library), "no longer the file"},
             {"a library removed since", mapping("r-xp", libraryIdentity, library + " (deleted)"),
              "no longer the file"},
             {"writable code", mapping("rwxp", libraryIdentity, library), "writable and executable"},
             {"anonymous code", "7f0000000000-7f0000001000 r-xp 00000000 00:00 0", "no file backs"},
             {"named anonymous code", "7f0000000000-7f0000001000 r-xp 00000000 00:00 0 [anon:jit]",
              "no file backs"},
             {"a line of another format", "garbage", "unreadable"},
         }) {
        const auto refusal = LibraryValidation::refusalOfTable(c.line + "\n", programIdentity);
        if (c.refusal.empty()) {
            EXPECT_EQ(refusal, std::nullopt) << c.name;
        } else {
            ASSERT_TRUE(refusal) << c.name;
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << c.name << ": " << *refusal;
        }
    }
}

/// A child of the test process that does `setup`, tells so, and waits to be killed.
class WaitingFork {
  public:
    explicit WaitingFork(const std::function<void()>& setup) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            setup();
            const char byte = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(ready[1], &byte, 1);
            while (true)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
    }
    ~WaitingFork() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    PinnedProcess pinned() const { return *PinnedProcess::open(pid_, 1e12); }

  private:
    pid_t pid_ = 0;
};

class XpcPeerCheckTest : public ::testing::Test {
  protected:
    // The test program is signed by the build as the application.
    XpcPeerCheck check{*CodeRequirement::parse(kApplication), CodeSigning(ZAVRINO_BUILD_ANCHOR)};
};

TEST_F(XpcPeerCheckTest, TheSignedProgramPassesAndAnotherRequirementOrAnUnsignedProgramDoesNot) {
    const auto self = PinnedProcess::open(::getpid(), 1e12);
    ASSERT_TRUE(self);
    const auto verdict = check.check(*self);
    EXPECT_EQ(verdict.outcome, XpcPeerCheck::Outcome::accepted) << verdict.reason;

    const XpcPeerCheck helperOnly(*CodeRequirement::parse("identifier \"com.quillmarsh.zavrino.lid-helper\""),
                                  CodeSigning(ZAVRINO_BUILD_ANCHOR));
    EXPECT_EQ(helperOnly.check(*self).outcome, XpcPeerCheck::Outcome::refused);

    pid_t sleeper = 0;
    std::vector<std::string> texts{"/bin/sleep", "10"};
    std::vector<char*> argv{texts[0].data(), texts[1].data(), nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    const auto unsignedProcess = PinnedProcess::open(sleeper, 1e12);
    ASSERT_TRUE(unsignedProcess);
    const auto refused = check.check(*unsignedProcess);
    EXPECT_EQ(refused.outcome, XpcPeerCheck::Outcome::refused);
    EXPECT_NE(refused.reason.find("not signed"), std::string::npos) << refused.reason;
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

TEST_F(XpcPeerCheckTest, ExecutableMemoryNoFileBacksFailsTheCheck) {
    WaitingFork generated([] {
        void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ::mprotect(code, 4096, PROT_READ | PROT_EXEC);
    });
    const auto verdict = check.check(generated.pinned());
    EXPECT_EQ(verdict.outcome, XpcPeerCheck::Outcome::refused);
    EXPECT_NE(verdict.reason.find("no file backs"), std::string::npos) << verdict.reason;
}

TEST_F(XpcPeerCheckTest, ATracedProcessFailsTheCheckAndOneThatEndedMeanwhileToo) {
    WaitingFork traced([] {});
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, traced.pid(), nullptr, nullptr), 0);
    const auto verdict = check.check(traced.pinned());
    EXPECT_EQ(verdict.outcome, XpcPeerCheck::Outcome::refused);
    EXPECT_NE(verdict.reason.find("traced"), std::string::npos) << verdict.reason;

    std::optional<PinnedProcess> ended;
    {
        WaitingFork gone([] {});
        ended = gone.pinned();
    }
    EXPECT_FALSE(ended->alive());
    EXPECT_EQ(check.check(*ended).outcome, XpcPeerCheck::Outcome::refused);
}

TEST_F(XpcPeerCheckTest, AProcessWithMoreThreadsThanAreCheckedIsRefusedAndACheckGivenUpIsNoVerdict) {
    WaitingFork crowded([] {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 64 * 1024);
        for (long i = 0; i < XpcPeerCheck::kMaximumThreads; ++i) {
            pthread_t thread;
            pthread_create(
                &thread, &attributes,
                [](void*) -> void* {
                    ::pause();
                    return nullptr;
                },
                nullptr);
        }
    });
    const auto verdict = check.check(crowded.pinned());
    EXPECT_EQ(verdict.outcome, XpcPeerCheck::Outcome::refused);
    EXPECT_NE(verdict.reason.find("threads"), std::string::npos) << verdict.reason;

    // The test program's digest is not known to this check yet: given up, it is not read.
    std::stop_source gaveUp;
    gaveUp.request_stop();
    const auto self = PinnedProcess::open(::getpid(), 1e12);
    ASSERT_TRUE(self);
    EXPECT_EQ(check.check(*self, gaveUp.get_token()).outcome, XpcPeerCheck::Outcome::abandoned);
    EXPECT_EQ(check.check(*self).outcome, XpcPeerCheck::Outcome::accepted);
}

}  // namespace
}  // namespace zavrino::platform
