// Measures the live engine through a PulseAudio server that offers the test devices of
// scripts/test-audio-server.sh (run it through bench/engine/run_live_bench.sh):
//
//   - latency: clicks are played into the test microphone for the whole run; the microphone and
//     "Calmora Microphone" are recorded side by side in this process (click_probe.h), and each
//     click's onset in the two recordings gives the microphone-to-virtual-microphone latency:
//     median, 95th percentile, min and max, beside calmora_engine_latency_ms;
//   - the output ring's fill, sampled every 20 ms: mean, min and max per 10-second window, beside
//     the fill the bridge reader wants at the window's end and its parts (largest request, the DSP
//     thread's burst, the target that underruns raise), the window's latency median and 95th
//     percentile, and the reader's underruns and backlog splices;
//   - CPU: the DSP thread's CPU time and the whole process's (which includes the probe's own
//     streams), as fractions of one core, and the machine's load average.
//
// Usage: engine_live_bench [minutes M] [period-ms P]   (defaults: 1 minute, a click every 500 ms)
#include "bench/engine/click_probe.h"
#include "engine/calmora_devices.h"
#include "engine/calmora_engine.h"
#include "engine/engine_testing.h"
#include "platform/audio/audio_system.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace calmora::audio;
namespace probe = calmora::probe;
namespace testing = calmora::engine_testing;
using Clock = std::chrono::steady_clock;

namespace {

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double loadAverage() {
    double load[1] = {0.0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

struct Window {
    double fillSum = 0.0;
    std::size_t fillMin = SIZE_MAX, fillMax = 0, samples = 0;
    void add(std::size_t fill) {
        fillSum += static_cast<double>(fill);
        fillMin = std::min(fillMin, fill);
        fillMax = std::max(fillMax, fill);
        ++samples;
    }
};

} // namespace

int main(int argc, char** argv) {
    double minutes = 1.0;
    int periodMs = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "minutes") == 0) minutes = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "period-ms") == 0) periodMs = std::atoi(argv[i + 1]);
    }
    periodMs = std::max(periodMs, 300); // the onset detector needs 0.2 s of quiet
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "PULSE_SERVER is not set: run through run_live_bench.sh\n");
        return 2;
    }
    auto system = createAudioSystem(Backend::Pulse);
    setCurrentAudioSystem(system);

    CalmoraEngine* engine = calmora_engine_create();
    if (engine == nullptr) {
        std::fprintf(stderr, "the engine could not be created (no denoiser)\n");
        return 1;
    }
    const DeviceId mic = calmora_device_for_uid("calmora_test_mic48");
    const DeviceId bridge = calmora_device_for_uid("com.calmora.audio.bridge");
    DeviceId feed = 0, virtualMic = 0;
    system->deviceForUid("calmora_test_mic48_feed", feed);
    system->deviceForUid("com.calmora.audio.microphone", virtualMic);

    probe::ClickPlayer player;
    player.periodSamples = static_cast<std::uint64_t>(periodMs) * 48;
    probe::OnsetRecorder reference, output;
    if (probe::openPlayer(*system, feed, player) != kStatusOk ||
        probe::openRecorder(*system, mic, reference) != kStatusOk ||
        probe::openRecorder(*system, virtualMic, output) != kStatusOk) {
        std::fprintf(stderr, "could not open the probe's streams\n");
        return 1;
    }
    char message[256] = "";
    if (calmora_engine_start(engine, mic, bridge, message, sizeof message) != 0) {
        std::fprintf(stderr, "start failed: %s\n", message);
        return 1;
    }
    std::printf("load average at start: %.2f (%ld cores)\n", loadAverage(),
                sysconf(_SC_NPROCESSORS_ONLN));

    std::this_thread::sleep_for(std::chrono::seconds(2));
    reference.takeOnsets();
    output.takeOnsets();
    player.clicking.store(true);

    const double dsp0 = probe::threadCpuSeconds("Calmora DSP");
    const double process0 = processCpuSeconds();
    const std::uint64_t underruns0 = testing::underruns(engine);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(minutes * 60.0);
    std::vector<double> refOnsets, outOnsets, all;
    std::vector<int> estimates;
    Window window, total;
    std::uint64_t windowUnderruns = underruns0;
    std::uint64_t windowSplices = testing::backlogSplices(engine);
    auto windowEnd = start + std::chrono::seconds(10);
    std::printf("%6s %10s %9s %9s %7s %6s %6s %6s %12s %12s %9s %9s %8s\n", "t (s)", "fill mean",
                "fill min", "fill max", "wanted", "=pull", "+burst", "+target", "latency med",
                "latency p95", "estimate", "underruns", "splices");
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t fill = testing::outputRingFill(engine);
        window.add(fill);
        total.add(fill);
        if (Clock::now() < windowEnd) continue;
        windowEnd += std::chrono::seconds(10);
        // Onsets of the last 0.5 s may still wait for their partner: keep them for the next pass.
        for (const double t : reference.takeOnsets())
            refOnsets.push_back(t);
        for (const double t : output.takeOnsets())
            outOnsets.push_back(t);
        const double cut = probe::steadySeconds() - 0.5;
        std::vector<double> ready;
        std::erase_if(refOnsets, [&](double t) {
            if (t < cut) ready.push_back(t);
            return t < cut;
        });
        std::vector<double> latencies =
            probe::pairLatencies(ready, outOnsets, 0.45 * periodMs / 500.0);
        std::erase_if(outOnsets, [&](double t) { return t < cut - 0.5; });
        all.insert(all.end(), latencies.begin(), latencies.end());
        std::sort(latencies.begin(), latencies.end());
        const int estimate = calmora_engine_latency_ms(engine);
        estimates.push_back(estimate);
        const std::uint64_t underruns = testing::underruns(engine);
        const std::uint64_t splices = testing::backlogSplices(engine);
        const testing::ReaderParts parts = testing::readerParts(engine);
        std::printf("%6.0f %10.0f %9zu %9zu %7u %6llu %6llu %7llu %9.1f ms %9.1f ms %6d ms %9llu "
                    "%8llu\n",
                    std::chrono::duration<double>(Clock::now() - start).count(),
                    window.fillSum / static_cast<double>(std::max<std::size_t>(window.samples, 1)),
                    window.fillMin == SIZE_MAX ? 0 : window.fillMin, window.fillMax,
                    testing::bufferTargetSamples(engine),
                    static_cast<unsigned long long>(parts.maxPull),
                    static_cast<unsigned long long>(parts.burst),
                    static_cast<unsigned long long>(parts.target), probe::quantile(latencies, 0.5),
                    probe::quantile(latencies, 0.95), estimate,
                    static_cast<unsigned long long>(underruns - windowUnderruns),
                    static_cast<unsigned long long>(splices - windowSplices));
        windowSplices = splices;
        std::fflush(stdout);
        windowUnderruns = underruns;
        window = Window{};
    }
    player.clicking.store(false);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double dsp1 = probe::threadCpuSeconds("Calmora DSP");
    const double process1 = processCpuSeconds();

    std::sort(all.begin(), all.end());
    std::sort(estimates.begin(), estimates.end());
    if (all.empty()) {
        std::printf("latency: no click made it through\n");
    } else {
        std::printf("latency over %zu clicks: median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f "
                    "ms\n",
                    all.size(), probe::quantile(all, 0.5), probe::quantile(all, 0.95), all.front(),
                    all.back());
    }
    if (!estimates.empty()) {
        std::printf("calmora_engine_latency_ms: median %d, min %d, max %d\n",
                    estimates[estimates.size() / 2], estimates.front(), estimates.back());
    }
    std::printf("output ring fill: mean %.0f samples (%.1f ms), min %zu, max %zu\n",
                total.fillSum / static_cast<double>(std::max<std::size_t>(total.samples, 1)),
                total.fillSum / static_cast<double>(std::max<std::size_t>(total.samples, 1)) / 48.0,
                total.fillMin, total.fillMax);
    std::printf("run of %.1f s: underruns %llu; DSP thread %.2f %% of one core, whole process "
                "%.2f %% (includes the probe's three streams); load average at the end %.2f\n",
                wall, static_cast<unsigned long long>(testing::underruns(engine) - underruns0),
                100.0 * (dsp1 - dsp0) / wall, 100.0 * (process1 - process0) / wall, loadAverage());

    calmora_engine_destroy(engine);
    probe::closeUnit(player.unit);
    probe::closeUnit(reference.unit);
    probe::closeUnit(output.unit);
    setCurrentAudioSystem(nullptr);
    return 0;
}
