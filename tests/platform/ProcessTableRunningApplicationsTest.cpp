/*
 * Checks how running processes are matched to an app bundle's identifier. Real processes are
 * started from bundles in a temporary folder, each with an environment that says which machine it
 * belongs to, and are then looked up through /proc. A process counts only if its program, its
 * bundle's information list and its machine all fit. One test plays an unprivileged user to cover
 * processes that hide everything but their name, and the last two check the path and environment
 * parsing on fixed texts.
 */
#include "platform/ProcessTableRunningApplications.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "NonDumpableProbe.hpp"
#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"

namespace zavrino::platform {
namespace {

// `executable` names the bundle's main program, which is how a helper in the same folder is told
// apart from it.
std::string infoPlist(const std::string& identifier, const std::string& executable = "Program") {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
           identifier + "</string><key>CFBundleExecutable</key><string>" + executable +
           "</string></dict></plist>";
}

/// A bundle whose program is a copy of sleep(1), and a process running it until the test ends.
class BundleProcess {
  public:
    /// `machineRoot`: the ZAVRINO_PLATFORM_ROOT the process runs with, none for the real machine.
    BundleProcess(const std::filesystem::path& bundle, const std::optional<std::string>& identifier,
                  const std::optional<std::string>& machineRoot, const std::string& name = "Program") {
        createDirectories(bundle / "Contents" / "MacOS", 0755);
        if (identifier) {
            atomicWrite(bundle / "Contents" / "Info.plist", infoPlist(*identifier));
        }
        program_ = bundle / "Contents" / "MacOS" / name;
        // Several processes can share one bundle. A program that is already there must be left
        // alone, because Linux refuses to write to an executable that is running.
        std::filesystem::copy_file("/bin/sleep", program_, std::filesystem::copy_options::skip_existing);
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
        const std::string path = program_.string();
        char seconds[] = "600";
        char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
        std::string variable = "ZAVRINO_PLATFORM_ROOT=" + machineRoot.value_or("");
        char other[] = "LANG=C";
        // Without a machine root the null in second place ends the list early, so the process has
        // no such variable at all. The list is spelled out so that nothing is inherited from the
        // test's own environment.
        char* envp[] = {other, machineRoot ? variable.data() : nullptr, nullptr};
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp) != 0) {
            // Keeps the destructor from signalling: kill() with -1 would reach every process it
            // may signal.
            pid_ = -1;
        }
    }
    ~BundleProcess() {
        // Waiting after the kill removes the zombie, so the process has left /proc when the
        // destructor returns.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    int pid() const { return pid_; }
    const std::filesystem::path& program() const { return program_; }

  private:
    std::filesystem::path program_;
    pid_t pid_ = -1;
};

/// An identifier no other test process uses at the same time (tests run in parallel).
std::string uniqueIdentifier(const std::string& name) {
    return "com.example." + name + "." + std::to_string(::getpid());
}

/// The process shows its executable in /proc once exec has replaced the forked image.
bool waitUntilExecuted(int pid, const std::filesystem::path& program) {
    // Gives up after 500 tries of 10 ms, about 5 seconds.
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::error_code error;
        // A failed read gives an empty path, which never equals the program, so an error just
        // means another try.
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program) {
            return true;
        }
        ::usleep(10'000);
    }
    return false;
}

TEST(ProcessTableRunningApplicationsTest, FindsTheProcessesOfABundleByItsIdentifier) {
    testing::TempDir dir;
    const auto identifier = uniqueIdentifier("running");
    const auto otherIdentifier = uniqueIdentifier("other");
    const std::string machine = (dir / "machine").string();
    BundleProcess ours(dir / "Zavrino.app", identifier, machine);
    // The slash at the end must not make it another machine.
    BundleProcess other(dir / "Other.app", otherIdentifier, machine + "/");
    BundleProcess noList(dir / "Bare.app", std::nullopt, machine);
    // This and the next process run the very same program as `ours`; only the environment tells
    // them apart.
    BundleProcess otherMachine(dir / "Zavrino.app", identifier, (dir / "second-machine").string());
    BundleProcess realMachine(dir / "Zavrino.app", identifier, std::nullopt);
    // Same bundle and machine, but the information list names "Program", so this one must not be
    // found.
    BundleProcess helper(dir / "Zavrino.app", identifier, machine, "Helper");
    for (const auto* process : {&ours, &other, &noList, &otherMachine, &realMachine, &helper}) {
        ASSERT_GT(process->pid(), 0);
        ASSERT_TRUE(waitUntilExecuted(process->pid(), process->program()));
    }

    ProcessTableRunningApplications running(dir / "machine");
    EXPECT_EQ(running.processIdentifiers(identifier), std::vector<int>{ours.pid()});
    EXPECT_EQ(running.processIdentifiers(otherIdentifier), std::vector<int>{other.pid()});
    EXPECT_TRUE(running.processIdentifiers(uniqueIdentifier("absent")).empty());
    EXPECT_TRUE(running.processIdentifiers("").empty()) << "a bundle without an identifier matches nothing";
    // No machine root stands for the real machine, which holds only the process started without
    // the variable.
    EXPECT_EQ(ProcessTableRunningApplications(std::nullopt).processIdentifiers(identifier),
              std::vector<int>{realMachine.pid()});
}

TEST(ProcessTableRunningApplicationsTest, AProcessWhoseExecutableWasReplacedStillCountsAndAnEndedOneNot) {
    testing::TempDir dir;
    const auto identifier = uniqueIdentifier("replaced");
    auto process = std::make_unique<BundleProcess>(dir / "Zavrino.app", identifier, std::nullopt);
    ASSERT_TRUE(waitUntilExecuted(process->pid(), process->program()));
    const int pid = process->pid();
    // Linux now shows the link in /proc with " (deleted)" after the path, and the bundle must
    // still be recognised.
    std::filesystem::remove(process->program());  // an update put a new program in place
    ProcessTableRunningApplications running(std::nullopt);
    EXPECT_EQ(running.processIdentifiers(identifier), std::vector<int>{pid});
    process.reset();
    EXPECT_TRUE(running.processIdentifiers(identifier).empty());
}

TEST(ProcessTableRunningApplicationsTest, ANonDumpableProcessOfTheUserCountsForItsOwnProgramByName) {
    // Such a process keeps its program and environment even from its own user: only its name shows.
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing an unprivileged user takes root (root sees into every process)";
    testing::TempDir dir;
    // The probe runs as another user, who must be able to enter the folder; the modes in
    // `programOf` serve the same end.
    std::filesystem::permissions(dir.path(), static_cast<std::filesystem::perms>(0755));
    const auto identifier = uniqueIdentifier("non-dumpable");
    // The bundle's program at `bundle`, named `executable` in its information list.
    const auto programOf = [&](const std::string& bundle, const std::string& executable) {
        const auto macos = dir / bundle / "Contents" / "MacOS";
        createDirectories(macos, 0755);
        atomicWrite(dir / bundle / "Contents" / "Info.plist", infoPlist(identifier, executable), 0644);
        return macos / executable;
    };
    // Linux keeps 15 characters of a command name. "Zavrino" and a process id of up to 7 digits
    // make 14, so even the longer name below, with its added "x", isn't cut.
    const std::string name = testing::NonDumpableProbe::programName();
    const auto program = programOf("Zavrino.app", name);
    std::filesystem::copy_file(ZAVRINO_NON_DUMPABLE_CHILD, program);
    // Another bundle of the same identifier, whose program's name begins with the child's.
    const auto longerProgram = programOf("Longer.app", name + "x");

    // The probe runs in a forked child, where a failed expectation wouldn't reach this process, so
    // it answers with a text instead.
    const std::string found = testing::NonDumpableProbe::run(program, [&](pid_t pid) -> std::string {
        // The third argument is the caller's own program. With the executable hidden, its name is
        // all the process can be matched by.
        if (ProcessTableRunningApplications(std::nullopt, "/proc", program).processIdentifiers(identifier) !=
            std::vector<int>{pid})
            return "an instance of the own program was not found";
        if (!ProcessTableRunningApplications(std::nullopt, "/proc", program.parent_path() / "Helper")
                 .processIdentifiers(identifier)
                 .empty())
            return "a process of another name was taken for the own program";
        // The names must be equal; a common beginning isn't enough.
        if (!ProcessTableRunningApplications(std::nullopt, "/proc", longerProgram)
                 .processIdentifiers(identifier)
                 .empty())
            return "a process whose name only begins the own program's was taken for it";
        if (!ProcessTableRunningApplications(std::nullopt).processIdentifiers(identifier).empty())
            return "found without an own program to stand for it";
        // The hidden environment can't show a simulated machine, so the process may count for the
        // real one only.
        if (!ProcessTableRunningApplications(dir / "machine", "/proc", program)
                 .processIdentifiers(identifier)
                 .empty())
            return "found on a simulated machine";
        return "";
    });
    EXPECT_EQ(found, "");
}

TEST(ProcessTableRunningApplicationsTest, OnlyAProgramInsideContentsMacOSOfAnAppBundleBelongsToIt) {
    struct Case {
        const char* executable;
        std::optional<std::filesystem::path> bundle;
    };
    // The path must be absolute and the bundle must have a name before ".app". The " (deleted)"
    // that Linux adds for a removed program does no harm.
    const Case cases[] = {
        {"/Applications/Zavrino.app/Contents/MacOS/Zavrino", "/Applications/Zavrino.app"},
        {"/x/Zavrino.app/Contents/MacOS/Zavrino (deleted)", "/x/Zavrino.app"},
        {"/x/Zavrino.app/Contents/Resources/Zavrino", std::nullopt},
        {"/x/Zavrino/Contents/MacOS/Zavrino", std::nullopt},
        {"/x/.app/Contents/MacOS/Zavrino", std::nullopt},
        {"/usr/bin/sleep", std::nullopt},
        {"Zavrino.app/Contents/MacOS/Zavrino", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessTableRunningApplications::bundleOfExecutable(c.executable), c.bundle)
            << c.executable;
    }
}

TEST(ProcessTableRunningApplicationsTest, ReadsOneVariableOfAProcessEnvironment) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view environ;
        std::optional<std::string> value;
    };
    // Entries end with a zero byte, which the sv suffix keeps inside the text. An empty value
    // differs from a missing variable, the last entry may lack its end, and the name must match
    // whole and be followed by "=".
    const Case cases[] = {
        {"A=1\0ZAVRINO_PLATFORM_ROOT=/tmp/m\0B=2\0"sv, "/tmp/m"},
        {"ZAVRINO_PLATFORM_ROOT=\0"sv, ""},
        {"ZAVRINO_PLATFORM_ROOT=/last"sv, "/last"},
        {"XZAVRINO_PLATFORM_ROOT=/no\0ZAVRINO_PLATFORM_ROOTX=/no\0"sv, std::nullopt},
        {"ZAVRINO_PLATFORM_ROOT\0"sv, std::nullopt},
        {""sv, std::nullopt},
    };
    for (const auto& c : cases) {
        // The text holds zero bytes, so a failure prints it in escaped form.
        EXPECT_EQ(ProcessTableRunningApplications::environmentValue(c.environ, "ZAVRINO_PLATFORM_ROOT"),
                  c.value)
            << ::testing::PrintToString(std::string(c.environ));
    }
}

}  // namespace
}  // namespace zavrino::platform
