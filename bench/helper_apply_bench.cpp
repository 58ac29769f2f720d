// The daemon as the application meets it: the built daemon runs as a process on a simulated machine in a
// temporary folder, and this program, signed by the build as the application, calls it over the socket.
//
//   helper_apply_bench [rounds [mappings]]
//
// Reports the time from a client's apply of a new lease to its reply (the marker written, pmset run,
// the setting read back as disabled), beside the time of one bare run of the pmset stand-in, and their
// ratio (target at most 2); and the daemon's private dirty memory while idle, from
// /proc/<pid>/smaps_rollup (target at most 1.5 MiB); exits non-zero when either is over it. Medians of
// `rounds` (default 40); with "mappings", also every mapping of the daemon that holds private dirty memory.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProgram.hpp"
#include "Eventually.hpp"
#include "HelperDaemonProcess.hpp"
#include "LidHelperTestClient.hpp"
#include "Targets.hpp"
#include "TempDir.hpp"
#include "common/LidLease.hpp"
#include "platform/simulated/SimulatedPmset.hpp"
#include "runtime/Uuid.hpp"

namespace {

using namespace zavrino;
using Clock = std::chrono::steady_clock;

double millisecondsOf(const std::function<void()>& work) {
    const auto started = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// Private_Clean plus Private_Dirty would be resident; only what the daemon wrote itself counts here.
std::optional<long> privateDirtyKiB(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind("Private_Dirty:", 0) == 0) {
            std::istringstream fields(line.substr(14));
            long kib = 0;
            fields >> kib;
            return kib;
        }
    }
    return std::nullopt;
}

void expect(bool condition, const std::string& what) {
    if (!condition)
        throw std::runtime_error(what);
}

/// Where the private dirty memory lies: every mapping that holds some, from /proc/<pid>/smaps.
void printDirtyMappings(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, mapping;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') > 8 &&
            line.find(':') == std::string::npos) {
            mapping = line;
        } else if (line.find('-') == 8 || (line.find(' ') != std::string::npos && line.find(':') > 20)) {
            mapping = line;
        } else if (line.rfind("Private_Dirty:", 0) == 0) {
            const long kib = std::atol(line.c_str() + 14);
            if (kib > 0)
                std::printf("  %6ld KiB  %s\n", kib, mapping.c_str());
        }
    }
}

int run(int rounds, bool showMappings) {
    // A daemon just linked still has its pages waiting to be written back, and those count as private
    // dirty memory of whoever maps them; written back first, they count as what they are, clean.
    if (FILE* executable = std::fopen(ZAVRINO_LID_HELPER, "re")) {
        ::fsync(::fileno(executable));
        std::fclose(executable);
    }
    testing::TempDir folder;
    const auto machineRoot = folder / "machine";
    const auto laidOut = testing::runProgram(ZAVRINO_MACHINE_TOOL, {"--root", machineRoot.string(), "init"});
    expect(laidOut.status == 0, "cannot lay out the machine: " + laidOut.output);
    const auto paths = platform::Paths::simulated(machineRoot);
    const SimulatedPmset pmset(paths);
    testing::HelperDaemonProcess daemon(ZAVRINO_LID_HELPER, machineRoot, folder / "helper.log");
    const testing::LidHelperTestClient client(paths);

    daemon.start();
    const bool answered = testing::eventually([&] {
        try {
            client.checkStatus(1);
            return true;
        } catch (const platform::XpcError&) {
            return !daemon.running();
        }
    });
    expect(answered && daemon.running(), "the daemon did not answer: " + daemon.log());
    const auto dirtyAtStart = privateDirtyKiB(daemon.pid());

    std::vector<double> applies, stops, healthChecks, bareRuns;
    auto round = [&](bool measured) {
        const Uuid session = Uuid::random();
        LidLease lease;
        lease.sessionID = session;
        const std::string body = lease.encode();
        std::string reply;
        const double apply = millisecondsOf([&] { reply = client.applyLease(body); });
        expect(reply.empty(), "apply failed: " + reply + "\n" + daemon.log());
        const double stop = millisecondsOf([&] { reply = client.stopLease(session.toString()); });
        expect(reply.empty(), "stop failed: " + reply + "\n" + daemon.log());
        const double health = millisecondsOf([&] { client.checkStatus(5); });
        // The stand-in as the daemon runs it: by its path on the machine, output captured, waited for.
        int status = -1;
        const double bare = millisecondsOf([&] {
            status = testing::runProgram(pmset.executable(), {"-a", "disablesleep", "0"}).status;
        });
        expect(status == 0, "the bare pmset run failed");
        if (measured) {
            applies.push_back(apply);
            stops.push_back(stop);
            healthChecks.push_back(health);
            bareRuns.push_back(bare);
        }
    };
    for (int i = 0; i < 5; ++i)
        round(false);
    for (int i = 0; i < rounds; ++i)
        round(true);

    // Idle: no lease, nothing owed, no operation running (every reply is in); the maintenance tick then
    // touches nothing.
    const auto dirtyIdle = privateDirtyKiB(daemon.pid());
    if (showMappings)
        printDirtyMappings(daemon.pid());
    daemon.end();

    const double ratio = median(applies) / median(bareRuns);
    bench::Targets targets;
    std::printf("helper_apply_bench: %d rounds, medians\n", rounds);
    std::printf("  apply of a new lease to its verified reply  %8.2f ms\n", median(applies));
    std::printf("  one bare pmset stand-in run                 %8.2f ms\n", median(bareRuns));
    std::printf("  ratio apply / bare pmset                    %8.2f   (target <= 2)  %s\n", ratio,
                targets.verdict(ratio <= 2));
    std::printf("  stop with restore to its verified reply     %8.2f ms\n", median(stops));
    std::printf("  health check round trip (no pmset)          %8.2f ms\n", median(healthChecks));
    if (dirtyAtStart && dirtyIdle) {
        const double mib = static_cast<double>(*dirtyIdle) / 1024;
        std::printf("  private dirty memory at start               %8ld KiB\n", *dirtyAtStart);
        std::printf(
            "  private dirty memory idle after the rounds  %8ld KiB = %.2f MiB (target <= 1.5 MiB)  %s\n",
            *dirtyIdle, mib, targets.verdict(mib <= 1.5));
    } else {
        std::printf("  private dirty memory: /proc/<pid>/smaps_rollup is not readable here\n");
    }
    return targets.exitStatus();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    const bool showMappings = argc > 2 && std::string(argv[2]) == "mappings";
    try {
        return run(rounds, showMappings);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "helper_apply_bench: %s\n", failure.what());
        return 1;
    }
}
