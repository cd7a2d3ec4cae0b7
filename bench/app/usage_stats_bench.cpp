// Main-thread cost of UsageStats::save() with 70 stored days: encoding and the atomic, owner-only
// write of "usage-stats.json" (a new temporary file, written, flushed and renamed over the old
// one). The file lives in a temporary XDG_DATA_HOME, removed at the end.
//
// Run: build/bench/app/usage_stats_bench [--benchmark_filter=...]
#include "app/usage_stats.h"

#include <QDate>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

void BM_UsageStatsSave70Days(benchmark::State& state) {
    const QDateTime now(QDate(2026, 3, 7), QTime(12, 0));
    // 70 days of one minute each, added day by day through a clock that moves, and saved once so
    // that the file exists, as it does in use.
    {
        QDateTime current = now.addDays(-69);
        calmora::UsageStats filler([&current] { return current; });
        for (int day = 0; day < 70; ++day) {
            filler.add(60.0);
            current = current.addDays(1);
        }
        filler.save();
    }
    calmora::UsageStats loaded([now] { return now; });
    if (loaded.days().size() != 70) {
        state.SkipWithError("the statistics file does not hold 70 days");
        return;
    }
    for (auto _ : state) {
        loaded.save();
    }
    state.counters["bytes"] = double(QFileInfo(calmora::UsageStats::filePath()).size());
}
BENCHMARK(BM_UsageStatsSave70Days)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    if (!home.isValid()) return 1;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
