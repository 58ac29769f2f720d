/*
 * Checks both duties of SystemPower on simulated machines: keeping an ownership marker file in a
 * state directory, and reading and writing the sleep setting, the latter through pmset. The marker
 * tests bring directory and marker into good and bad shapes and compare what testing, creating and
 * removing then answer. The command tests provoke failures of pmset or of the setting and compare
 * the error thrown, the setting afterwards and the captured log. Diagnostics are limited by an
 * uptime that the test controls, which decides how many of them a test may expect.
 */
#include "helper/SystemPower.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ProcessTable.hpp"
#include "SimulatedMachine.hpp"
#include "TempDir.hpp"
#include "common/SleepSettingReadError.hpp"
#include "helper/PowerCommandError.hpp"
#include "helper/StateFileError.hpp"
#include "helper/runtime/ChildProcessError.hpp"
#include "helper/runtime/CommandRunner.hpp"
#include "helper/runtime/CommandSpawner.hpp"

namespace zavrino {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Starts the messages that are subject to the limit of one a minute; diagnostics() picks them out
// by it and cuts it off.
constexpr const char* kDiagnostic = "Power command diagnostic: ";

mode_t modeOf(const fs::path& path) {
    // lstat() looks at the path itself, so a symbolic link would show its own mode and not that of
    // its target.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    // Keeps the set-user-ID, set-group-ID and sticky bits along with the permissions, so a stray
    // one fails the comparison too.
    return status.st_mode & 07777;
}

// The mode is set in a second step because creation is subject to the umask: under 022 a file
// meant to be 0620 would lose its group write bit, and the case built on it would test nothing.
void makeFile(const fs::path& path, mode_t mode) {
    std::ofstream(path).close();
    fs::permissions(path, static_cast<fs::perms>(mode));
}

void makeDirectory(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    fs::permissions(path, static_cast<fs::perms>(mode));
}

/// What one marker call did: "false", "true", "ok" or "code N" for a `StateFileError`.
std::string outcome(const std::function<void()>& call) {
    // Only StateFileError is turned into text. Any other exception passes through and fails the
    // test.
    try {
        call();
        return "ok";
    } catch (const StateFileError& error) {
        EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
        return "code " + std::to_string(error.code());
    }
}

// One shape of the state directory and the answers expected for it, spelled as outcome() spells
// them. The three operations do not follow one another: each is tried on a machine of its own.
struct MarkerCase {
    const char* name;
    /// Prepares the state directory and the marker below a fresh machine.
    std::function<void(const fs::path& directory, const fs::path& marker)> setup;
    /// The state's owner is somebody other than the test's user.
    bool foreignOwner;
    // "true" or "false" when the test answers, "code N" when it throws.
    std::string exists;
    std::string create;
    std::string remove;
};

void goodDirectory(const fs::path& directory, const fs::path&) {
    makeDirectory(directory, 0700);
}
// The directory has to come first, since makeFile() does not create parents.
void goodMarker(const fs::path& directory, const fs::path& marker) {
    goodDirectory(directory, marker);
    makeFile(marker, 0600);
}

// The codes are errno values: 1 is EPERM, 17 is EEXIST. A directory that breaks the rules gives 1
// for all three operations, whatever the marker is like. With a good directory and a bad marker,
// testing and removing give 1, but creating gives 17 because the name is taken. Removing a marker
// that is not there gives 1 as well, not ENOENT.
const MarkerCase kMarkerCases[] = {
    {"noDirectory", [](const fs::path&, const fs::path&) {}, false, "false", "ok", "code 1"},
    {"noMarker", goodDirectory, false, "false", "ok", "code 1"},
    {"marker", goodMarker, false, "true", "code 17", "ok"},
    {"groupWritableDirectory",
     [](const fs::path& directory, const fs::path& marker) {
         // The marker itself is good, so the directory's mode alone has to cause the refusal.
         goodMarker(directory, marker);
         fs::permissions(directory, static_cast<fs::perms>(0770));
     },
     false, "code 1", "code 1", "code 1"},
    {"otherWritableDirectory",
     [](const fs::path& directory, const fs::path& marker) {
         goodMarker(directory, marker);
         // 0702 gives others nothing but the write bit, which is enough for a refusal.
         fs::permissions(directory, static_cast<fs::perms>(0702));
     },
     false, "code 1", "code 1", "code 1"},
    {"directoryOfAnotherUser", goodMarker, true, "code 1", "code 1", "code 1"},
    {"directoryIsSymbolicLink",
     [](const fs::path& directory, const fs::path&) {
         // The link leads to a good directory with a good marker in it. Following it would answer
         // "true", so the refusal shows that the link itself is judged.
         const fs::path real = directory.parent_path() / "real";
         goodMarker(real, real / "owned");
         fs::create_directory_symlink(real, directory);
     },
     false, "code 1", "code 1", "code 1"},
    {"markerIsSymbolicLink",
     [](const fs::path& directory, const fs::path& marker) {
         goodDirectory(directory, marker);
         // The target would pass as a marker; only the link in front of it is wrong.
         makeFile(directory / "elsewhere", 0600);
         fs::create_symlink(directory / "elsewhere", marker);
     },
     false, "code 1", "code 17", "code 1"},
    {"danglingMarkerLink",
     [](const fs::path& directory, const fs::path& marker) {
         goodDirectory(directory, marker);
         // Creating has to answer 17 even though the target does not exist. Going through the link
         // would create "nowhere" instead.
         fs::create_symlink(directory / "nowhere", marker);
     },
     false, "code 1", "code 17", "code 1"},
    {"groupWritableMarker",
     [](const fs::path& directory, const fs::path& marker) {
         goodDirectory(directory, marker);
         makeFile(marker, 0620);
     },
     false, "code 1", "code 17", "code 1"},
    {"markerIsDirectory",
     [](const fs::path& directory, const fs::path& marker) {
         goodDirectory(directory, marker);
         // Owner and mode are in order, so only the file type can be the reason.
         makeDirectory(marker, 0700);
     },
     false, "code 1", "code 17", "code 1"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name instead of
// dumping its bytes.
void PrintTo(const MarkerCase& markerCase, std::ostream* out) {
    *out << markerCase.name;
}

// Builds the machine anew for every operation, so that creating does not see what testing did, nor
// removing what creating did.
class MarkerTable : public ::testing::TestWithParam<MarkerCase> {
  protected:
    /// Runs `call` on a fresh machine prepared by the case.
    std::string run(const std::function<std::string(SystemPower&)>& call) {
        testing::TempDir root;
        SystemPower::Options options;
        // The files still belong to the test's user; it is the expected owner that is moved, by
        // one. That gives a foreign directory without chown, which would take root.
        options.stateOwner = GetParam().foreignOwner ? ::getuid() + 1 : ::getuid();
        SystemPower power(platform::Paths::simulated(root.path()), options);
        // Only the parent is made. The directory itself is left to the case, as one case needs it
        // absent and another puts a link in its place.
        fs::create_directories(power.directory().parent_path());
        GetParam().setup(power.directory(), power.marker());
        return call(power);
    }
};

TEST_P(MarkerTable, TestCreateAndRemove) {
    // outcome() reports only "ok" for a call that returns, so the answer is carried out in
    // `exists` and replaces the "ok"; a code is passed on as it is.
    EXPECT_EQ(run([](SystemPower& power) {
                  bool exists = false;
                  const std::string result = outcome([&] { exists = power.ownershipMarkerExists(); });
                  return result == "ok" ? std::string(exists ? "true" : "false") : result;
              }),
              GetParam().exists);
    EXPECT_EQ(run([](SystemPower& power) { return outcome([&] { power.createOwnershipMarker(); }); }),
              GetParam().create);
    EXPECT_EQ(run([](SystemPower& power) { return outcome([&] { power.removeOwnershipMarker(); }); }),
              GetParam().remove);
}

// The case names become part of the test names, so they have to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(States, MarkerTable, ::testing::ValuesIn(kMarkerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// For the directory and marker that the layer makes itself, on a machine that starts without
// either.
class SystemPowerMarker : public ::testing::Test {
  protected:
    SystemPowerMarker() : power(platform::Paths::simulated(root.path()), ownedByMe()) {}

    static SystemPower::Options ownedByMe() {
        SystemPower::Options options;
        options.stateOwner = ::getuid();
        return options;
    }

    // Declared before `power`, whose construction uses its path: members are initialised in the
    // order of their declaration.
    testing::TempDir root;
    SystemPower power;
};

TEST_F(SystemPowerMarker, LivesUnderTheMachinesStateDirectory) {
    EXPECT_EQ(power.directory(), root.path() / "var/db/com.quillmarsh.zavrino.lid-helper");
    EXPECT_EQ(power.marker(), power.directory() / "owned");
}

TEST_F(SystemPowerMarker, TestOfAMissingDirectoryCreatesNothing) {
    EXPECT_FALSE(power.ownershipMarkerExists());
    EXPECT_FALSE(fs::exists(power.directory()));
}

// Takes one layer through create, a refused second create, remove, a refused second remove and
// another create.
TEST_F(SystemPowerMarker, CreatedEmptyWithItsModesThenRemovedOnce) {
    // With the usual umask of 022, a directory wrongly requested as 0720 would come out as 0700
    // and go unnoticed.
    const mode_t previous = ::umask(0);  // the modes come from the creation alone
    power.createOwnershipMarker();
    ::umask(previous);

    EXPECT_EQ(modeOf(power.directory()), 0700u);
    EXPECT_EQ(modeOf(power.marker()), 0600u);
    EXPECT_EQ(fs::file_size(power.marker()), 0u);
    EXPECT_TRUE(power.ownershipMarkerExists());

    EXPECT_EQ(outcome([&] { power.createOwnershipMarker(); }), "code " + std::to_string(EEXIST));

    power.removeOwnershipMarker();
    EXPECT_FALSE(power.ownershipMarkerExists());
    // Only the marker goes. The create further down therefore meets a directory that already
    // exists and has to accept it.
    EXPECT_TRUE(fs::is_directory(power.directory()));
    EXPECT_EQ(outcome([&] { power.removeOwnershipMarker(); }), "code 1");

    power.createOwnershipMarker();
    EXPECT_TRUE(power.ownershipMarkerExists());
}

/// A machine with the stand-in pmset, and a system layer on it whose uptime the test sets.
class SystemPowerCommand : public ::testing::Test {
  protected:
    // Without a spawner, pmset starts from this process. The uptime is read through the fixture,
    // so a test can move the clock of a layer it has already built.
    SystemPower make(double timeout = SystemPower::kCommandTimeout,
                     std::shared_ptr<CommandSpawner> spawner = nullptr) {
        SystemPower::Options options;
        options.spawner = std::move(spawner);
        options.uptime = [this] { return uptime; };
        options.stateOwner = ::getuid();
        options.commandTimeout = timeout;
        options.logSink = log;
        return SystemPower(machine.paths(), options);
    }

    std::vector<std::string> diagnostics() const {
        std::vector<std::string> found;
        // rfind() with position 0 can match only at the start of the message, which makes it a
        // prefix test.
        for (const std::string& message : log->messages())
            if (message.rfind(kDiagnostic, 0) == 0)
                found.push_back(message.substr(std::string(kDiagnostic).size()));
        return found;
    }

    testing::SimulatedMachine machine;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    // Stands still unless a test moves it. Until then a layer has room for one diagnostic, the
    // first.
    double uptime = 1000;
};

TEST_F(SystemPowerCommand, WritesTheSettingThroughPmset) {
    SystemPower power = make();
    power.setSleepDisabled(true);
    EXPECT_TRUE(power.readSleepDisabled());
    power.setSleepDisabled(false);
    EXPECT_FALSE(machine.sleepSetting().read().sleepDisabled);

    EXPECT_THAT(machine.pmset().calls(), ElementsAre("-a disablesleep 1", "-a disablesleep 0"));
    const std::vector<std::string> messages = log->messages();
    // "before" is read from the setting just ahead of the write: Optional(false) on a fresh
    // machine, Optional(true) once the first write has worked.
    EXPECT_THAT(messages, Contains("Setting write begin target=true before=Optional(false)"));
    EXPECT_THAT(messages, Contains("Setting write returned target=true; registry verification pending"));
    EXPECT_THAT(messages, Contains("Setting write begin target=false before=Optional(true)"));
    const std::string parent = " parent=" + std::to_string(::getpid()) + " arguments=-a disablesleep 0";
    // The child's process ID cannot be known here, so the message is matched by its start and by
    // the part from " parent=" on.
    EXPECT_THAT(messages, Contains(::testing::AllOf(StartsWith("pmset write pid="), HasSubstr(parent))));
    EXPECT_THAT(diagnostics(), IsEmpty());
}

TEST_F(SystemPowerCommand, PmsetStartsFromTheSpawnerAndFromTheDaemonOnceTheSpawnerHasGone) {
    const auto spawner = CommandSpawner::start();
    // Kept for the kill and for the log, which names the parent of each pmset.
    const pid_t spawnerID = spawner->processID();
    SystemPower power = make(SystemPower::kCommandTimeout, spawner);
    power.setSleepDisabled(true);
    EXPECT_TRUE(machine.sleepSetting().read().sleepDisabled);
    ::kill(spawnerID, SIGKILL);
    ASSERT_TRUE(testing::eventually([&] {
        siginfo_t info{};
        // With WNOHANG, waitid() also returns 0 while the child still runs and then leaves si_pid
        // at 0, hence the second condition. WNOWAIT leaves the ended spawner unreaped, so that
        // cleaning it up stays the code's own task.
        return ::waitid(P_PID, static_cast<id_t>(spawnerID), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid != 0;
    }));
    // The restore still runs.
    power.setSleepDisabled(false);
    // A second write shows that the change of parent lasts: two calls start from this process, but
    // the notice about the spawner is logged once.
    power.setSleepDisabled(false);
    EXPECT_FALSE(machine.sleepSetting().read().sleepDisabled);

    const auto startedBy = [](pid_t parent, const char* value) {
        return ::testing::AllOf(
            StartsWith("pmset write pid="),
            HasSubstr(" parent=" + std::to_string(parent) + " arguments=-a disablesleep " + value));
    };
    const std::vector<std::string> messages = log->messages();
    EXPECT_THAT(messages, Contains(startedBy(spawnerID, "1")));
    EXPECT_THAT(messages, Contains(startedBy(::getpid(), "0")).Times(2));
    EXPECT_THAT(messages, Contains("could not start " + machine.pmset().executable().string() +
                                   ": the spawner has ended; pmset starts from the daemon from now on")
                              .Times(1));
    EXPECT_THAT(diagnostics(), IsEmpty());
    // `spawner` is still held here, so its process must have been reaped before the object goes
    // away.
    EXPECT_THAT(testing::ownChildren(), IsEmpty());
}

TEST_F(SystemPowerCommand, FailingStatusIsCommandFailed) {
    SimulatedPmset::Faults faults;
    faults.exitStatus = 1;
    machine.pmset().writeFaults(faults);
    SystemPower power = make();
    try {
        power.setSleepDisabled(true);
        FAIL() << "the write succeeded";
    } catch (const PowerCommandError& error) {
        EXPECT_EQ(error.domain(), "ZavrinoPower");
        EXPECT_EQ(error.code(), PowerCommandError::Code::commandFailed);
        // The number appears in the log text below as Code=1, so the enumerator's value matters
        // and not just its name.
        EXPECT_EQ(static_cast<int>(error.code()), 1);
        EXPECT_EQ(error.description(), "commandFailed");
    }
    EXPECT_THAT(diagnostics(), ElementsAre("pmset -a disablesleep 1 status=exited(1) stderr= stdout="));
    EXPECT_THAT(
        log->messages(),
        Contains(
            "Setting write failed target=true error=Error Domain=ZavrinoPower Code=1 \"commandFailed\""));
}

TEST_F(SystemPowerCommand, HangingPmsetTimesOutAndIsReaped) {
    SimulatedPmset::Faults faults;
    faults.hang = true;
    machine.pmset().writeFaults(faults);
    // 0.2 seconds in place of the default, since the test has to sit out the whole timeout.
    SystemPower power = make(0.2);
    try {
        power.setSleepDisabled(false);
        FAIL() << "the write succeeded";
    } catch (const PowerCommandError& error) {
        EXPECT_EQ(static_cast<int>(error.code()), 2);
        EXPECT_EQ(error.description(), "commandTimedOut");
    }
    EXPECT_THAT(diagnostics(), ElementsAre("pmset -a disablesleep 0 timed out; child terminated and reaped"));
    EXPECT_THAT(log->messages(), Contains("Setting write failed target=false error=Error Domain=ZavrinoPower "
                                          "Code=2 \"commandTimedOut\""));
    // The diagnostic claims that the child was reaped; this checks it against the process table.
    EXPECT_THAT(testing::ownChildren(), IsEmpty());
}

TEST_F(SystemPowerCommand, StandardErrorOfASuccessIsADiagnostic) {
    SimulatedPmset::Faults faults;
    faults.standardError = "Warning: idle sleep timings changed";
    machine.pmset().writeFaults(faults);
    SystemPower power = make();
    power.setSleepDisabled(true);
    // Text on standard error does not turn a success into a failure: the write returns normally
    // and the setting has changed.
    EXPECT_TRUE(machine.sleepSetting().read().sleepDisabled);
    EXPECT_THAT(diagnostics(), ElementsAre(StartsWith("pmset stderr: Warning: idle sleep timings changed")));
}

TEST_F(SystemPowerCommand, PmsetThatCannotStartPassesTheRunnersError) {
    fs::remove(machine.pmset().executable());
    SystemPower power = make();
    // The runner's own error comes through as it is. Only a run that did start ends in a
    // PowerCommandError, with code 1 for a failing status or 2 for a timeout.
    EXPECT_THROW(power.setSleepDisabled(true), ChildProcessError);
    EXPECT_THAT(diagnostics(), ElementsAre(StartsWith("pmset -a disablesleep 1 failed: ")));
}

TEST_F(SystemPowerCommand, ALeftoverRunOfTheProgramItRunsIsEndedWhereverThatProgramLies) {
    // The program this layer runs is a copy beside the daemon, not the machine's pmset; a run of it left
    // by an earlier daemon is found under its own path. A copy of its own keeps other tests' runs apart.
    testing::TempDir bundle;
    const fs::path besideTheDaemon = bundle / "pmset";
    // The copied program is the tests' own child program; it is the path that makes it count as
    // the layer's pmset.
    fs::copy_file(testing::testChild(), besideTheDaemon);
    SystemPower::Options options;
    options.stateOwner = ::getuid();
    options.powerCommand = besideTheDaemon;
    SystemPower power(machine.paths(), options);
    ASSERT_EQ(power.powerCommand(), besideTheDaemon);

    // A descriptor for the leftover run, closed at the end of the test; ended() uses it to see
    // whether the run is over. The run gets the same environment as one started by CommandRunner.
    const int leftover = testing::orphanRun(besideTheDaemon, CommandRunner::environment());
    ASSERT_GE(leftover, 0);
    // The count covers just the run under this layer's own path.
    EXPECT_EQ(power.endLeftoverWrites(), 1u);
    EXPECT_TRUE(testing::eventually([&] { return testing::ended(leftover); }));
    ::close(leftover);
}

TEST_F(SystemPowerCommand, UnreadableSettingBeforeAWriteIsShownAsNil) {
    fs::remove(machine.sleepSetting().property());
    SystemPower power = make();
    // A failed read beforehand costs only a diagnostic and a "nil" in the log. The write still
    // goes ahead and puts the property back.
    power.setSleepDisabled(true);
    EXPECT_TRUE(machine.sleepSetting().read().sleepDisabled);
    EXPECT_THAT(log->messages(), Contains("Setting write begin target=true before=nil"));
    EXPECT_THAT(diagnostics(), ElementsAre("IOKit SleepDisabled read failed: propertyUnavailable"));
}

TEST_F(SystemPowerCommand, ReadFailuresNameTheirCase) {
    struct Case {
        std::function<void()> breakSetting;
        SleepSettingReadError::Kind kind;
        const char* diagnostic;
    };
    // The cases share one machine and run in this order, each breaking more than the last: first
    // the content, then the property, then the whole root domain. Nothing has to be repaired in
    // between.
    const Case cases[] = {
        {[&] { machine.sleepSetting().writeRaw("1"); }, SleepSettingReadError::Kind::invalidPropertyType,
         "IOKit SleepDisabled read failed: invalidPropertyType"},
        {[&] { fs::remove(machine.sleepSetting().property()); },
         SleepSettingReadError::Kind::propertyUnavailable,
         "IOKit SleepDisabled read failed: propertyUnavailable"},
        {[&] { fs::remove_all(machine.sleepSetting().rootDomain()); },
         SleepSettingReadError::Kind::rootDomainUnavailable,
         "IOKit SleepDisabled read failed: rootDomainUnavailable"},
    };
    for (const Case& c : cases) {
        log->clear();
        c.breakSetting();
        // The limit on diagnostics belongs to the layer, and the uptime stands at 1000. A layer
        // shared by the cases would write the first diagnostic and hold back the other two.
        SystemPower power = make();
        try {
            (void)power.readSleepDisabled();
            ADD_FAILURE() << c.diagnostic;
        } catch (const SleepSettingReadError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            // The description is the same for all three kinds; only kind() and the diagnostic tell
            // them apart.
            EXPECT_EQ(error.description(), "readingUnavailable");
        }
        EXPECT_THAT(diagnostics(), ElementsAre(c.diagnostic));
    }
}

// A diagnostic is due once 60 seconds have passed since the last one written. After the one at 0,
// 59 and 59.999 are too early and 60 is just enough. 100 is only 40 after that, and 120 is due
// again. Failures held back must not move the mark: if 100 did, 120 would come only 20 seconds
// later and stay silent.
TEST_F(SystemPowerCommand, DiagnosticsAtMostOnceAMinuteOfUptime) {
    fs::remove(machine.sleepSetting().property());
    SystemPower power = make();
    // Minus infinity makes the first diagnostic due at any uptime, even at 0.
    EXPECT_EQ(power.lastDiagnostic(), -std::numeric_limits<double>::infinity());
    // Uptime and whether that failure's diagnostic is written.
    const std::vector<std::pair<double, bool>> failures = {
        {0, true}, {59, false}, {59.999, false}, {60, true}, {100, false}, {120, true}, {500, true},
    };
    std::size_t written = 0;
    for (const auto& [at, expected] : failures) {
        uptime = at;
        // The limit covers the log alone; the caller gets the exception every time.
        EXPECT_THROW((void)power.readSleepDisabled(), SleepSettingReadError);
        if (expected)
            ++written;
        EXPECT_EQ(diagnostics().size(), written) << "at uptime " << at;
    }
    EXPECT_EQ(power.lastDiagnostic(), 500);
}

TEST(SystemPowerUptime, StandsStillNeverBackwards) {
    const double first = SystemPower::systemUptime();
    EXPECT_GT(first, 0);
    // Equality is allowed, since two calls in quick succession can read the same value.
    EXPECT_GE(SystemPower::systemUptime(), first);
}

}  // namespace
}  // namespace zavrino
