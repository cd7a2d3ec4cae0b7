// Main-thread cost of the application model's periodic work on the private PulseAudio server
// (bench/app/run_app_bench.sh starts it): one watchdog tick (driver check, permission, the demand
// rule's two device queries) and refreshDevices() (the device list, the default input). The
// model is started with the real engine, which idles: nobody records from the virtual microphone.
//
// Run: bench/app/run_app_bench.sh BUILD_DIR
#include "app/app_model.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

calmora::AppModel* g_model = nullptr;

void BM_WatchdogTick(benchmark::State& state) {
    for (auto _ : state) g_model->watchdog();
}
BENCHMARK(BM_WatchdogTick)->Unit(benchmark::kMicrosecond);

void BM_RefreshDevices(benchmark::State& state) {
    for (auto _ : state) g_model->refreshDevices();
}
BENCHMARK(BM_RefreshDevices)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "PULSE_SERVER is not set: run bench/app/run_app_bench.sh\n");
        return 1;
    }
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8() + "/config");
    qputenv("XDG_DATA_HOME", home.path().toUtf8() + "/data");
    QCoreApplication app(argc, argv);
    calmora::AppModel::Environment env;
    env.runTimers = false;
    auto model = std::make_unique<calmora::AppModel>(env);
    model->start();
    while (model->engineState() == calmora::AppModel::EngineState::Loading) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (model->engineState() != calmora::AppModel::EngineState::Ready) {
        std::fprintf(stderr, "the engine could not be created\n");
        return 1;
    }
    g_model = model.get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    model->shutdown();
    return 0;
}
