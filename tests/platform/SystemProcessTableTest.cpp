/*
 * Checks a process table that is queried in the manner of sysctl and answers with fixed-size
 * records. The helpers ask for the size, fetch the records and turn them into rows, which the
 * tests search by process id. Processes are started with different machine roots to show that each
 * table holds only those of its own machine. The record layout and the refused queries are checked
 * as well.
 */
#include "platform/SystemProcessTable.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "BackgroundProgram.hpp"
#include "Eventually.hpp"
#include "NonDumpableProbe.hpp"
#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/ProcessRecord.hpp"

namespace zavrino::platform {
namespace {

// The one query name the tests expect to succeed.
constexpr std::array<int, 4> kAllProcesses{ProcessTable::kCtlKern, ProcessTable::kKernProc,
                                           ProcessTable::kKernProcAll, 0};

struct Row {
    pid_t pid;
    std::string command;
};

/// The table as records, read the way its callers read it: size first, then the records.
std::vector<Row> rows(const ProcessTable& table) {
    std::size_t size = 0;
    EXPECT_EQ(table.query(kAllProcesses, nullptr, &size), 0);
    // Processes may start between the two calls, and a room too small is refused, so there is
    // space for 64 more records than the first call reported.
    std::vector<std::byte> buffer(size + 64 * ProcessRecord::kSize);
    // Goes in as the room in bytes and comes back as the bytes written.
    std::size_t length = buffer.size();
    EXPECT_EQ(table.query(kAllProcesses, buffer.data(), &length), 0);
    EXPECT_EQ(length % ProcessRecord::kSize, 0u);
    std::vector<Row> found;
    for (std::size_t at = 0; at + ProcessRecord::kSize <= length; at += ProcessRecord::kSize)
        found.push_back(
            {ProcessRecord::processID(&buffer[at]), std::string(ProcessRecord::command(&buffer[at]))});
    return found;
}

std::optional<std::string> commandOf(const std::vector<Row>& table, pid_t pid) {
    for (const auto& row : table) {
        if (row.pid == pid)
            return row.command;
    }
    return std::nullopt;
}

/// This process's command name as the kernel keeps it.
std::string trimmedCommand() {
    // The kernel cuts long names, so the expected name is read from it rather than taken from the
    // program's path.
    std::string command = readFile("/proc/self/comm");
    if (!command.empty() && command.back() == '\n')
        command.pop_back();
    return command;
}

TEST(ProcessRecordTest, KeepsTheIdentifierAndACommandNameThatAlwaysEnds) {
    struct Case {
        std::string command;
        std::string read;
    };
    for (const auto& c : std::vector<Case>{{"Zavrino", "Zavrino"},
                                           {"", ""},
                                           {"sixteen-letters!", "sixteen-letters!"},
                                           {"seventeen-letters", "seventeen-lette"},
                                           {"much-longer-than-any-name", "much-longer-than"}}) {
        // Filled with a value other than zero, so the zero checked below must come from write()
        // itself.
        std::vector<std::byte> record(ProcessRecord::kSize, std::byte{0x55});
        ProcessRecord::write(record.data(), 4242, c.command);
        EXPECT_EQ(ProcessRecord::processID(record.data()), 4242);
        EXPECT_EQ(ProcessRecord::command(record.data()), c.command.substr(0, 16)) << c.command;
        // The name has 17 bytes, at offsets 0 to 16, and the last one is kept for the end.
        // "much-longer-than-any-name" is therefore cut after 16 characters, to "much-longer-than".
        EXPECT_EQ(record[ProcessRecord::kCommandOffset + 16], std::byte{0});
    }
    // A name that fills all 17 bytes without an end is read whole.
    std::vector<std::byte> record(ProcessRecord::kSize, std::byte{0});
    for (std::size_t i = 0; i < ProcessRecord::kCommandSize; ++i)
        record[ProcessRecord::kCommandOffset + i] = std::byte{'a'};
    EXPECT_EQ(ProcessRecord::command(record.data()), std::string(17, 'a'));
}

TEST(SystemProcessTableTest, HoldsEveryProcessOfTheSameMachineWithItsCommandName) {
    testing::TempDir machine;
    const std::string ownCommand = trimmedCommand();
    testing::BackgroundProgram onMachine({"/bin/sleep", "60"},
                                         {"ZAVRINO_PLATFORM_ROOT=" + machine.path().string()});
    // This root lies inside the first machine's folder, so comparing only the beginnings of paths
    // would count it there by mistake.
    testing::BackgroundProgram elsewhere({"/bin/sleep", "60"},
                                         {"ZAVRINO_PLATFORM_ROOT=" + (machine / "other").string()});
    ASSERT_GT(onMachine.pid(), 0);
    ASSERT_GT(elsewhere.pid(), 0);
    // The children's environment is readable once they have run exec.
    ASSERT_TRUE(testing::eventually(
        [&] { return commandOf(rows(SystemProcessTable(machine.path())), onMachine.pid()) == "sleep"; }));

    const auto simulated = rows(SystemProcessTable(machine.path()));
    EXPECT_EQ(commandOf(simulated, onMachine.pid()), "sleep");
    EXPECT_EQ(commandOf(simulated, elsewhere.pid()), std::nullopt);
    // Another spelling of the same folder is the same machine.
    EXPECT_EQ(commandOf(rows(SystemProcessTable(machine.path() / ".")), onMachine.pid()), "sleep");

    // Both children name a machine root, so neither belongs to the real machine.
    const auto real = rows(SystemProcessTable(std::nullopt));
    EXPECT_EQ(commandOf(real, onMachine.pid()), std::nullopt);
    EXPECT_EQ(commandOf(real, elsewhere.pid()), std::nullopt);
    // The test process is in the real machine's table only if it wasn't itself started with a
    // machine root.
    if (std::getenv("ZAVRINO_PLATFORM_ROOT") == nullptr) {
        EXPECT_EQ(commandOf(real, ::getpid()), ownCommand);
    }
}

TEST(SystemProcessTableTest, ANonDumpableProcessOfThisLinuxSystemKeepsItsPlaceInItsTable) {
    // Its environment, which tells the machine, is kept even from its own user.
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing an unprivileged user takes root (root sees into every process)";
    testing::TempDir dir;
    // The unprivileged user must be able to reach the program.
    std::filesystem::permissions(dir.path(), static_cast<std::filesystem::perms>(0755));
    const auto program = dir / "Zavrino";
    std::filesystem::copy_file(ZAVRINO_NON_DUMPABLE_CHILD, program);

    const std::string found = testing::NonDumpableProbe::run(program, [&](pid_t pid) -> std::string {
        // A process that hides its environment is counted for the real machine, and the next check
        // makes sure it's in no simulated one as well.
        if (commandOf(rows(SystemProcessTable(std::nullopt)), pid) != "Zavrino")
            return "missing from the table of this Linux system";
        if (commandOf(rows(SystemProcessTable(dir.path())), pid))
            return "in the table of a simulated machine";
        return "";
    });
    EXPECT_EQ(found, "");
}

TEST(SystemProcessTableTest, RefusesOtherNamesAndARoomTooSmall) {
    const SystemProcessTable table(std::nullopt);
    std::size_t size = 0;
    // One name is too short, two have the right length but a differing part, and one is empty.
    for (const auto& name : std::vector<std::vector<int>>{{1, 14, 0}, {1, 14, 1, 0}, {1, 15, 0, 0}, {}}) {
        EXPECT_EQ(table.query(name, nullptr, &size), EINVAL) << name.size();
    }
    ASSERT_EQ(table.query(kAllProcesses, nullptr, &size), 0);
    ASSERT_GT(size, 0u);
    std::vector<std::byte> buffer(ProcessRecord::kSize);
    // The buffer could hold a record, but the length passed is what counts as room, and it says
    // zero.
    std::size_t room = 0;
    EXPECT_EQ(table.query(kAllProcesses, buffer.data(), &room), ENOMEM);
}

}  // namespace
}  // namespace zavrino::platform
