/*
 * Checks the scan that tells whether another Zavrino process runs beside the caller's own. A
 * scripted process table stands in for the system's and hands out its answers in order, normally a
 * size query followed by a read. scan() turns every outcome into one integer, so the tests can
 * list process tables or raw answers beside the expected result. It also fails if answers are left
 * over, which makes the number of queries part of each expectation.
 */
#include "app/setup/OtherInstancesRunning.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/setup/LidHelperConnectionError.hpp"
#include "foundation/PlatformError.hpp"
#include "platform/ProcessRecord.hpp"

namespace zavrino {
namespace {

using platform::ProcessRecord;

struct Process {
    pid_t pid;
    std::string command;
};

/// A process table that answers each query from a script: the size it reports, and for a read the
/// processes it holds then (or an errno). Checks that it is asked by the one name it knows.
class ScriptedProcessTable final : public platform::ProcessTable {
  public:
    // A size query uses only the size and a read only the processes and the claimed length; an
    // error applies to either.
    struct Answer {
        int error = 0;
        std::size_t size = 0;
        std::vector<Process> processes;
        /// Bytes the read claims to have written instead of the records' size.
        std::optional<std::size_t> returned;
    };
    // Mutable because query() is const in the interface, yet has to use up the script and count.
    mutable std::deque<Answer> answers;
    mutable int queries = 0;

    // Follows the two-step convention of sysctl: a null buffer asks for the size, and otherwise
    // the length holds the room on entry and the bytes written on return.
    int query(std::span<const int> name, void* buffer, std::size_t* length) const override {
        ++queries;
        EXPECT_EQ(std::vector<int>(name.begin(), name.end()), (std::vector<int>{1, 14, 0, 0}));
        if (answers.empty()) {
            ADD_FAILURE() << "asked more often than scripted";
            // An error ends the scan here, where a success would let it carry on with made-up
            // data.
            return EIO;
        }
        // A copy, since pop_front() destroys the element that a reference would point to.
        Answer answer = answers.front();
        answers.pop_front();
        if (answer.error != 0)
            return answer.error;
        if (buffer == nullptr) {
            *length = answer.size;
            return 0;
        }
        // If the records do not fit, the read fails with ENOMEM, which is how a table that grew
        // after the size query shows itself.
        const std::size_t needed = answer.processes.size() * ProcessRecord::kSize;
        if (needed > *length)
            return ENOMEM;
        for (std::size_t i = 0; i < answer.processes.size(); ++i)
            ProcessRecord::write(static_cast<std::byte*>(buffer) + i * ProcessRecord::kSize,
                                 answer.processes[i].pid, answer.processes[i].command);
        *length = answer.returned.value_or(needed);
        return 0;
    }
};

constexpr pid_t kOwn = 400;
constexpr std::size_t kRecord = ProcessRecord::kSize;

/// A size query and a read that finds `processes`.
std::vector<ScriptedProcessTable::Answer> table(std::vector<Process> processes) {
    return {{0, processes.size() * kRecord, {}, {}}, {0, 0, std::move(processes), {}}};
}

/// What the scan answered: true, false, an errno of "NSPOSIXErrorDomain" as a negative number, or
/// 1000 for `unavailable`.
int scan(std::vector<ScriptedProcessTable::Answer> answers, int* queries = nullptr) {
    ScriptedProcessTable processes;
    processes.answers.assign(answers.begin(), answers.end());
    int result = -1;
    // Any other exception type leaves scan() and fails the test that called it.
    try {
        result = otherInstancesRunning(processes, kOwn) ? 1 : 0;
    } catch (const LidHelperConnectionError& error) {
        EXPECT_EQ(error.kind(), LidHelperConnectionError::Kind::unavailable);
        result = 1000;
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
        result = -static_cast<int>(error.code());
    }
    EXPECT_TRUE(processes.answers.empty()) << "left " << processes.answers.size() << " answers unasked";
    if (queries != nullptr)
        *queries = processes.queries;
    return result;
}

// The name must match whole and in the same case. The caller's own record has to be found under
// that name as well: without it the answer is unavailable, even when process 77 is called Zavrino.
TEST(OtherInstancesRunningTest, FindsAnotherZavrinoBesideItsOwnProcessOnly) {
    struct Case {
        const char* name;
        std::vector<Process> processes;
        int result;
    };
    for (const auto& c : std::vector<Case>{
             {"only this one", {{1, "launchd"}, {kOwn, "Zavrino"}, {9, "Finder"}}, 0},
             {"two copies", {{kOwn, "Zavrino"}, {77, "Zavrino"}}, 1},
             {"another first", {{77, "Zavrino"}, {kOwn, "Zavrino"}}, 1},
             {"similar names do not count",
              {{kOwn, "Zavrino"}, {5, "zavrino"}, {6, "Zavrino2"}, {7, "Zavrin"}},
              0},
             {"the own process under another name", {{kOwn, "zavrino-tests"}, {77, "Zavrino"}}, 1000},
             {"no records named so", {{1, "launchd"}}, 1000},
         }) {
        EXPECT_EQ(scan(table(c.processes)), c.result) << c.name;
    }
}

TEST(OtherInstancesRunningTest, ATableThatGrowsIsReadAgainAtMostThreeTimes) {
    std::vector<Process> many;
    for (pid_t pid = 1000; pid < 1000 + 100; ++pid)
        many.push_back({pid, "worker"});
    many.push_back({kOwn, "Zavrino"});
    // The size says 10 records, the read finds 101: more than 10 + 64 fit.
    const ScriptedProcessTable::Answer small{0, 10 * kRecord, {}, {}};
    const ScriptedProcessTable::Answer grown{0, 0, many, {}};
    int queries = 0;
    // The first read has room for 74 records and fails. The second size query reports all 101, so
    // the next read succeeds and finds only the own process: four queries, result 0.
    EXPECT_EQ(scan({small, grown, {0, many.size() * kRecord, {}, {}}, grown}, &queries), 0);
    EXPECT_EQ(queries, 4);
    // Three pairs of size query and failed read make six queries; then the scan gives up as
    // unavailable.
    EXPECT_EQ(scan({small, grown, small, grown, small, grown}, &queries), 1000);
    EXPECT_EQ(queries, 6);
}

TEST(OtherInstancesRunningTest, FailedQueriesAndInconsistentSizesAreErrors) {
    const std::vector<Process> own{{kOwn, "Zavrino"}};
    struct Case {
        const char* name;
        std::vector<ScriptedProcessTable::Answer> answers;
        int result;
    };
    // The rows with a claimed length still write one valid record, so only the length can cause
    // the error. One reported record gives room for 1 + 64 = 65, which makes 66 too many. The
    // empty and the oversized table script no read, so the scan must stop after the size query.
    // The 16 MiB row is rounded down to whole records.
    for (const auto& c : std::vector<Case>{
             {"size query fails", {{EPERM, 0, {}, {}}}, -EPERM},
             {"read fails", {{0, kRecord, {}, {}}, {EACCES, 0, {}, {}}}, -EACCES},
             {"empty table", {{0, 0, {}, {}}}, 1000},
             {"larger than 16 MiB", {{0, 16'777'216 + 1, {}, {}}}, 1000},
             {"exactly 16 MiB", {{0, 16'777'216 - 16'777'216 % kRecord, {}, {}}, {0, 0, own, {}}}, 0},
             {"nothing returned", {{0, kRecord, {}, {}}, {0, 0, own, 0}}, 1000},
             {"not whole records", {{0, kRecord, {}, {}}, {0, 0, own, kRecord - 1}}, 1000},
             {"more than the room", {{0, kRecord, {}, {}}, {0, 0, own, 66 * kRecord}}, 1000},
         }) {
        EXPECT_EQ(scan(c.answers), c.result) << c.name;
    }
}

// Calls the overload without arguments, so no script is involved. It must throw instead of
// answering false, which would claim that no other instance runs.
TEST(OtherInstancesRunningTest, AProgramNotNamedZavrinoCannotTell) {
    // This test program's own command name is not the application's.
    EXPECT_THROW(otherInstancesRunning(), LidHelperConnectionError);
}

}  // namespace
}  // namespace zavrino
