#include "platform/xpc/XpcPeerCheck.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "ChildAnswer.hpp"
#include "TempDir.hpp"
#include "WaitingFork.hpp"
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

/// Runs `probe` in a child process with a mount namespace of its own, where /tmp is a fresh memory file
/// system that only root may write and /tmp/merged an overlay whose lower layer (/tmp/lower, filled by
/// `fill` before the overlay is mounted) is another memory file system: layers on different file
/// systems, as on a live image (a read-only image beneath a memory file system). Answers what `probe`
/// answered, or none when the mounts cannot be made here.
std::optional<std::string> onAnOverlay(const std::function<void(const fs::path& lower)>& fill,
                                       const std::function<std::string(const fs::path& merged)>& probe) {
    const std::string cannot = "cannot mount an overlay";
    const std::string answer = testing::answerFromChild([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/tmp/lower", 0755) != 0 ||
            ::mount("tmpfs", "/tmp/lower", "tmpfs", 0, "mode=0755") != 0) {
            return cannot;
        }
        fill("/tmp/lower");
        for (const char* folder : {"/tmp/upper", "/tmp/work", "/tmp/merged"})
            ::mkdir(folder, 0755);
        if (::mount("overlay", "/tmp/merged", "overlay", 0,
                    "lowerdir=/tmp/lower,upperdir=/tmp/upper,workdir=/tmp/work") != 0) {
            return cannot;
        }
        return probe("/tmp/merged");
    });
    if (answer == cannot)
        return std::nullopt;
    return answer;
}

/// The lines "name<tab>value" of a probe's answer, by name.
std::map<std::string, std::string> byName(const std::string& answers) {
    std::map<std::string, std::string> named;
    std::istringstream lines(answers);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        EXPECT_NE(tab, std::string::npos) << line;
        if (tab != std::string::npos)
            named[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return named;
}

/// Maps `file` as code into this process, and answers the lines of this process's mappings of it.
std::string mappedAsCode(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED)
        return "cannot map " + file.string();
    ::close(fd);
    std::ifstream maps("/proc/self/maps");
    std::string lines;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(" " + file.string()) != std::string::npos)
            lines += line + "\n";
    }
    return lines;
}

TEST(LibraryValidationTest, AMappingOfAFileOnAnOverlayIsTheFileAtItsPath) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting an overlay takes root";
    const FileIdentity testProgram = identityOf(fs::read_symlink("/proc/self/exe"));
    const std::string library = systemLibraryPath();
    ASSERT_FALSE(library.empty());
    const auto fill = [&library](const fs::path& lower) {
        fs::create_directories(lower / "lib");
        fs::permissions(lower / "lib", fs::perms(0755));
        fs::copy_file(library, lower / "lib" / "libsystem.so");
        fs::copy_file(library, lower / "lib" / "libreplaced.so");
        fs::copy_file(library, lower / "lib" / "libuser.so");
        [[maybe_unused]] const int owned = ::chown((lower / "lib" / "libuser.so").c_str(), 65534, 65534);
        fs::create_directories(lower / "shared");
        fs::permissions(lower / "shared", fs::perms::all);
        fs::copy_file(library, lower / "shared" / "libshared.so");
        fs::create_directories(lower / "home" / "ada");
        fs::permissions(lower / "home", fs::perms(0755));
        fs::permissions(lower / "home" / "ada", fs::perms::all);
        fs::copy_file(library, lower / "home" / "ada" / "Zavrino");
    };
    // One line per case: its name, then the refusal (empty when it passed).
    const auto probe = [&testProgram](const fs::path& merged) {
        std::string answers;
        const auto answer = [&answers](const std::string& name, const std::optional<std::string>& refusal) {
            answers += name + "\t" + refusal.value_or("") + "\n";
        };
        // The whole process, with a library of the system's on the overlay among its own.
        const fs::path system = merged / "lib" / "libsystem.so";
        const std::string systemLines = mappedAsCode(system);
        answer("the process", LibraryValidation::refusal(::getpid(), testProgram));
        answer("a library of the system's", LibraryValidation::refusalOfTable(systemLines, testProgram));
        struct stat status {};
        const fs::path program = merged / "home" / "ada" / "Zavrino";
        ::stat(program.c_str(), &status);
        answer("the program in a folder of the user's",
               LibraryValidation::refusalOfTable(mappedAsCode(program), FileIdentity::of(status)));
        answer(
            "a library in a folder others may write",
            LibraryValidation::refusalOfTable(mappedAsCode(merged / "shared" / "libshared.so"), testProgram));
        answer("a library of another user's",
               LibraryValidation::refusalOfTable(mappedAsCode(merged / "lib" / "libuser.so"), testProgram));
        const fs::path replaced = merged / "lib" / "libreplaced.so";
        const std::string replacedLines = mappedAsCode(replaced);
        fs::copy_file(system, merged / "lib" / "libnew.so");
        fs::rename(merged / "lib" / "libnew.so", replaced);
        std::ifstream maps("/proc/self/maps");
        std::string lines;
        for (std::string line; std::getline(maps, line);) {
            if (line.find(replaced.string()) != std::string::npos)
                lines += line + "\n";
        }
        answer("a library replaced since it was mapped",
               LibraryValidation::refusalOfTable(lines, testProgram));
        return answers;
    };
    const auto answers = onAnOverlay(fill, probe);
    if (!answers)
        GTEST_SKIP() << "an overlay cannot be mounted here";

    auto refusals = byName(*answers);
    for (const auto& [name, refusal] : std::vector<std::pair<std::string, std::string>>{
             {"the process", ""},
             {"a library of the system's", ""},
             {"the program in a folder of the user's", ""},
             {"a library in a folder others may write", "a library"},
             {"a library of another user's", "a library"},
             {"a library replaced since it was mapped", "no longer the file"},
         }) {
        ASSERT_TRUE(refusals.count(name)) << name << " in:\n" << *answers;
        if (refusal.empty())
            EXPECT_EQ(refusals[name], "") << name;
        else
            EXPECT_NE(refusals[name].find(refusal), std::string::npos) << name << ": " << refusals[name];
    }
}

/// Another user's process that, until it is stopped, exchanges folders for links beside them (each of
/// `swaps`: a folder and the link it is exchanged with, both that user's), back and forth as fast as it
/// can. Each exchange is atomic, so the path always leads somewhere: to the folder or through the link.
class SwappingUser {
  public:
    SwappingUser(uid_t user, const std::vector<std::pair<fs::path, fs::path>>& swaps)
        : shared_(static_cast<Shared*>(
              ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
        if (shared_ == MAP_FAILED) {
            shared_ = nullptr;
            return;
        }
        new (shared_) Shared{};
        pid_ = ::fork();
        if (pid_ == 0)
            run(user, swaps, *shared_);
    }
    ~SwappingUser() {
        stop();
        if (shared_)
            ::munmap(shared_, sizeof(Shared));
    }
    SwappingUser(const SwappingUser&) = delete;
    SwappingUser& operator=(const SwappingUser&) = delete;

    /// How many exchanges it has made so far; -1 once it could not make one.
    long exchanges() const { return shared_ ? shared_->exchanges.load() : -1; }

    /// Stops it, every folder back in its place.
    void stop() {
        if (pid_ <= 0)
            return;
        shared_->stop = true;
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    struct Shared {
        std::atomic<long> exchanges{0};
        std::atomic<bool> stop{false};
    };

    [[noreturn]] static void run(uid_t user, const std::vector<std::pair<fs::path, fs::path>>& swaps,
                                 Shared& shared) {
        const auto exchange = [&shared](const std::pair<fs::path, fs::path>& swap) {
            if (::renameat2(AT_FDCWD, swap.first.c_str(), AT_FDCWD, swap.second.c_str(), RENAME_EXCHANGE) !=
                0) {
                shared.exchanges = -1;
                ::_exit(1);
            }
            ++shared.exchanges;
        };
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
            ::setresuid(user, user, user) != 0) {
            shared.exchanges = -1;
            ::_exit(1);
        }
        while (!shared.stop) {
            for (const auto& swap : swaps) {
                exchange(swap);
                exchange(swap);
            }
        }
        ::_exit(0);
    }

    Shared* shared_;
    pid_t pid_ = -1;
};

/// Counts the opens of files, as inotify reports them. Opens of one file that follow each other unread
/// are reported as one, so a count is of the calls between which at least one open happened.
class OpenWatch {
  public:
    OpenWatch() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    /// Watches `file`; false when it cannot.
    bool add(const fs::path& file) {
        const int watch = ::inotify_add_watch(inotify_.get(), file.c_str(), IN_OPEN);
        if (watch < 0)
            return false;
        watched_[watch] = file;
        counted_[file] = 0;
        return true;
    }

    /// How many times each watched file was opened since the first call.
    const std::map<fs::path, long>& opens() {
        alignas(inotify_event) char buffer[4096];
        ssize_t length;
        while ((length = ::read(inotify_.get(), buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) != 0 && watched_.count(event->wd))
                    counted_[watched_[event->wd]] += 1;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return counted_;
    }

  private:
    platform::FileDescriptor inotify_;
    std::map<int, fs::path> watched_;
    std::map<fs::path, long> counted_;
};

TEST(LibraryValidationTest, FoldersSwappedForLinksDuringTheCheckLeadItToOpenNothingElse) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting an overlay takes root";
    constexpr uid_t kUser = 65534;
    constexpr int kChecks = 5000;
    const std::string library = systemLibraryPath();
    ASSERT_FALSE(library.empty());
    // The program lies in folders of another user's on an overlay, where its mapping shows it by other
    // numbers than stat gives: the check maps the file at its path itself. That user exchanges the
    // program's folder (for a link to a folder only root may enter, holding a file of the same name), the
    // folder above it (for a link to a folder whose entry of that name holds a device node) and the
    // program itself (for a link to that root-only file) while root checks again and again.
    const auto probe = [&](const fs::path& merged) -> std::string {
        const fs::path home = merged / "home" / "eve";
        const fs::path above = home / "lib";
        const fs::path folder = above / "bin";
        const fs::path program = folder / "Zavrino";
        const fs::path secret = "/tmp/secret/Zavrino";
        const fs::path device = "/tmp/devices/bin/Zavrino";
        fs::create_directories(folder);
        fs::create_directories(secret.parent_path());
        fs::create_directories(device.parent_path());
        fs::permissions(secret.parent_path(), fs::perms(0700));
        fs::copy_file(library, program);
        fs::copy_file(library, secret);
        for (const fs::path& mine : {home, above, folder}) {
            if (::chown(mine.c_str(), kUser, kUser) != 0)
                return "cannot give the folders to the user";
        }
        // The null device's numbers: opening this node has no effect of its own.
        if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
            return "cannot make a device node";
        struct stat status {};
        ::stat(program.c_str(), &status);
        const FileIdentity identity = FileIdentity::of(status);
        const std::string lines = mappedAsCode(program);

        std::string answers =
            "before\t" + LibraryValidation::refusalOfTable(lines, identity).value_or("") + "\n";
        const std::vector<std::pair<fs::path, fs::path>> swaps{
            {folder, above / "secret"}, {above, home / "devices"}, {program, folder / "secret-file"}};
        for (const auto& [target, link] :
             std::vector<std::pair<fs::path, fs::path>>{{secret.parent_path(), swaps[0].second},
                                                        {device.parent_path().parent_path(), swaps[1].second},
                                                        {secret, swaps[2].second}}) {
            fs::create_symlink(target, link);
            if (::lchown(link.c_str(), kUser, kUser) != 0)
                return "cannot give the links to the user";
        }
        OpenWatch watch;
        if (!watch.add(secret) || !watch.add(device))
            return "cannot watch the files";
        SwappingUser user(kUser, swaps);
        // A check during which the user made an exchange is a contested one; the checks go on until
        // enough were, however the two processes are scheduled.
        long checks = 0, contested = 0, passed = 0, swapped = 0;
        std::string wrong;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (contested < kChecks && user.exchanges() >= 0 && std::chrono::steady_clock::now() < deadline) {
            const long before = user.exchanges();
            const auto refusal = LibraryValidation::refusalOfTable(lines, identity);
            contested += user.exchanges() != before;
            ++checks;
            if (!refusal)
                ++passed;
            else if (refusal->starts_with("a library that is no longer the file at " + program.string()))
                ++swapped;
            else
                wrong = *refusal;
            watch.opens();
        }
        const long exchanges = user.exchanges();
        user.stop();
        const auto opens = watch.opens();
        answers += "checks\t" + std::to_string(checks) + "\n";
        answers += "contested\t" + std::to_string(contested) + "\n";
        answers += "passed\t" + std::to_string(passed) + "\n";
        answers += "refused as swapped\t" + std::to_string(swapped) + "\n";
        answers += "wrong\t" + wrong + "\n";
        answers += "exchanges\t" + std::to_string(exchanges) + "\n";
        answers += "opens of the root-only file\t" + std::to_string(opens.at(secret)) + "\n";
        answers += "opens of the device node\t" + std::to_string(opens.at(device)) + "\n";
        answers += "after\t" + LibraryValidation::refusalOfTable(lines, identity).value_or("") + "\n";
        return answers;
    };
    const auto answers = onAnOverlay([](const fs::path&) {}, probe);
    if (!answers)
        GTEST_SKIP() << "an overlay cannot be mounted here";
    auto answered = byName(*answers);
    SCOPED_TRACE(*answers);
    // Before and after the swaps the program passes; in between, every verdict is a pass or the
    // refusal of a path that did not lead to the program.
    EXPECT_EQ(answered["before"], "");
    EXPECT_EQ(answered["after"], "");
    EXPECT_EQ(answered["wrong"], "");
    EXPECT_GT(std::stol(answered["exchanges"]), 0);
    EXPECT_EQ(std::stol(answered["contested"]), kChecks);
    EXPECT_EQ(std::stol(answered["passed"]) + std::stol(answered["refused as swapped"]),
              std::stol(answered["checks"]));
    EXPECT_EQ(answered["opens of the root-only file"], "0");
    EXPECT_EQ(answered["opens of the device node"], "0");
}

using testing::WaitingFork;

PinnedProcess pinned(const WaitingFork& child) {
    return *PinnedProcess::open(child.pid(), 1e12);
}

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
    const auto verdict = check.check(pinned(generated));
    EXPECT_EQ(verdict.outcome, XpcPeerCheck::Outcome::refused);
    EXPECT_NE(verdict.reason.find("no file backs"), std::string::npos) << verdict.reason;
}

TEST_F(XpcPeerCheckTest, ATracedProcessFailsTheCheckAndOneThatEndedMeanwhileToo) {
    WaitingFork traced([] {});
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, traced.pid(), nullptr, nullptr), 0);
    const auto verdict = check.check(pinned(traced));
    EXPECT_EQ(verdict.outcome, XpcPeerCheck::Outcome::refused);
    EXPECT_NE(verdict.reason.find("traced"), std::string::npos) << verdict.reason;

    std::optional<PinnedProcess> ended;
    {
        WaitingFork gone([] {});
        ended = pinned(gone);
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
    const auto verdict = check.check(pinned(crowded));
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
