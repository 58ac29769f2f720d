// Loading, updating and saving a full usage history: 1000 records and 90 days, as retention leaves it.
// The store does this at every accounting step (every 30 s while a session runs, every 5 s while the
// statistics tab is open), on the application's main thread: each step and each of its parts is held
// against one frame at 60 Hz, so that the step never stalls what a person sees. Exits non-zero when one
// is over it.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/UsageAccounting.hpp"
#include "app/engine/UsageHistoryFile.hpp"
#include "foundation/Calendar.hpp"

#include "Targets.hpp"

namespace {

using namespace zavrino;
namespace fs = std::filesystem;

const Date kNow = Date::fromReferenceSeconds(810'000'000.0);

UsageStatisticsSnapshot fullHistory(const UsageAccounting& accounting) {
    UsageStatisticsSnapshot snapshot;
    snapshot.totalSessions = 4321;
    for (int i = 0; i < 1000; ++i) {
        UsageRecord record;
        record.id = Uuid::random();
        record.startedAt = kNow.adding(-i * 7700.0);  // spread over the last 89 days
        record.seconds = 1234.5 + i;
        switch (i % 3) {
            case 0:
                record.preset = 3600;
                break;
            case 1:
                record.customSeconds = 5400.0;
                break;
            default:
                record.endDate = record.startedAt.adding(7200.25);
        }
        record.outcome = UsageRecord::Outcome::allCases()[static_cast<std::size_t>(2 + i % 10)];
        snapshot.records.push_back(record);
        snapshot.totalSeconds += record.seconds;
    }
    for (int day = 0; day < 90; ++day)
        accounting.addToDays(snapshot, kNow.adding(-day * 86400.0), 3600.5 + day);
    return snapshot;
}

class ScratchFolder {
  public:
    explicit ScratchFolder(const fs::path& base) {
        std::string pattern = (base / "zavrino-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// One accounting step as the store takes it: read the file, add 30 s to the running record, to the
// totals and the day, apply retention, write the file.
void loadUpdateSave(benchmark::State& state, fs::path base) {
    ScratchFolder folder(base);
    if (folder.path().empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    UsageAccounting accounting(platform::Calendar::current());
    UsageHistoryFile file(folder.path() / "history.json");
    file.write(fullHistory(accounting));
    state.counters["bytes"] = static_cast<double>(fs::file_size(file.path()));
    for (auto _ : state) {
        auto reading = file.read();
        if (reading.kind != UsageHistoryFile::Reading::Kind::accepted) {
            state.SkipWithError("history not accepted");
            return;
        }
        auto& snapshot = reading.snapshot;
        snapshot.records.front().seconds += 30;
        snapshot.totalSeconds += 30;
        accounting.addToDays(snapshot, kNow, 30);
        accounting.prune(snapshot, kNow, snapshot.records.front().id);
        file.write(snapshot);
    }
}

void decode(benchmark::State& state) {
    UsageAccounting accounting(platform::Calendar::current());
    std::string text = UsageHistoryFile::encode(fullHistory(accounting));
    for (auto _ : state)
        benchmark::DoNotOptimize(UsageHistoryFile::decode(text));
}

void encode(benchmark::State& state) {
    UsageAccounting accounting(platform::Calendar::current());
    auto snapshot = fullHistory(accounting);
    for (auto _ : state)
        benchmark::DoNotOptimize(UsageHistoryFile::encode(snapshot));
}

void accountingStep(benchmark::State& state) {
    UsageAccounting accounting(platform::Calendar::current());
    auto snapshot = fullHistory(accounting);
    for (auto _ : state) {
        accounting.addToDays(snapshot, kNow, 30);
        accounting.prune(snapshot, kNow, snapshot.records.front().id);
        benchmark::DoNotOptimize(snapshot);
    }
}

/// One frame at 60 Hz.
constexpr double kTargetMilliseconds = 1000.0 / 60;

/// The usual report, as the command line asks for it, and each benchmark's time per iteration kept for
/// the verdicts after it.
class KeepingReporter final : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                milliseconds_.emplace_back(
                    run.benchmark_name(),
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3);
            }
        }
        shown_->ReportRuns(runs);
    }
    void Finalize() override { shown_->Finalize(); }

    /// In the order they ran.
    const std::vector<std::pair<std::string, double>>& milliseconds() const { return milliseconds_; }

  private:
    /// The library's own, which it keeps; made once the command line has been read.
    benchmark::BenchmarkReporter* shown_ = benchmark::CreateDefaultDisplayReporter();
    std::vector<std::pair<std::string, double>> milliseconds_;
};

fs::path temporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
}

}  // namespace

int main(int argc, char** argv) {
    // On the disk, as the application runs; in memory (where there is a tmpfs) to show the share of the
    // file system's own cost (fsync, replacing the file).
    benchmark::RegisterBenchmark("UsageHistory/LoadUpdateSave/disk", loadUpdateSave, temporaryFolder())
        ->Unit(benchmark::kMillisecond);
    if (fs::is_directory("/dev/shm"))
        benchmark::RegisterBenchmark("UsageHistory/LoadUpdateSave/memory", loadUpdateSave,
                                     fs::path("/dev/shm"))
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("UsageHistory/Decode", decode)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("UsageHistory/Encode", encode)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("UsageHistory/AccountingStep", accountingStep)
        ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("usage_history_bench: a step on the main thread, held against one frame at 60 Hz\n");
    bench::Targets targets;
    for (const auto& [name, milliseconds] : reporter.milliseconds()) {
        std::printf("  %-36s %8.3f ms  (target <= %.1f ms)  %s\n", name.c_str(), milliseconds,
                    kTargetMilliseconds, targets.verdict(milliseconds <= kTargetMilliseconds));
    }
    return targets.exitStatus();
}
