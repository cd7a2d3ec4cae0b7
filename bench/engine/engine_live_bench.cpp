// Measures the live engine through a PulseAudio server that offers the test devices of
// scripts/test-audio-server.sh (run it through bench/engine/run_live_bench.sh):
//
//   - latency: short tone bursts ("clicks") are played into the test microphone; the microphone
//     itself and "Calmora Microphone" are recorded side by side, and each click's onset in the two
//     recordings is placed on the steady clock by the arrival time of the cycle that carried it.
//     The difference is the microphone-to-virtual-microphone latency (median, min, max), printed
//     beside calmora_engine_latency_ms;
//   - CPU: the DSP thread's CPU time and the whole process's (which includes the probe's own
//     streams), as fractions of one core;
//   - underruns of the bridge reader over a long run.
//
// Usage: engine_live_bench [clicks N] [minutes M]     (defaults: 20 clicks, 1 minute)
#include "engine/calmora_devices.h"
#include "engine/calmora_engine.h"
#include "engine/engine_testing.h"
#include "platform/audio/audio_system.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace calmora::audio;
using Clock = std::chrono::steady_clock;

namespace {

double nowSeconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Plays 5 ms bursts of 1 kHz every `periodSamples` over quiet noise.
struct ClickPlayer {
    std::unique_ptr<IoUnit> unit;
    std::atomic<bool> clicking{false};
    std::uint64_t position = 0;
    std::uint32_t noise = 12345;
    static constexpr std::uint64_t kPeriod = 24000;
    static Status render(void* context, float* const* channels, std::uint32_t count,
                         std::uint32_t frames, RenderFlags&) {
        auto* self = static_cast<ClickPlayer*>(context);
        const bool clicking = self->clicking.load(std::memory_order_relaxed);
        for (std::uint32_t i = 0; i < frames; ++i) {
            self->noise = self->noise * 1664525u + 1013904223u;
            float s = (static_cast<float>(self->noise >> 8) / 16777216.0f - 0.5f) * 0.002f;
            const std::uint64_t phase = (self->position + i) % kPeriod;
            if (clicking && phase < 240) {
                s += 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f *
                                     static_cast<float>(phase) / 48000.0f);
            }
            for (std::uint32_t c = 0; c < count; ++c) {
                channels[c][i] = s;
            }
        }
        self->position += frames;
        return kStatusOk;
    }
};

// Records a source and notes, for every cycle, the steady-clock time it arrived.
struct TimedRecorder {
    std::unique_ptr<IoUnit> unit;
    std::vector<float> samples = std::vector<float>(48000 * 120);
    std::vector<double> arrival = std::vector<double>(48000 * 120);
    std::array<float, 4096> cycle{};
    std::atomic<std::size_t> count{0};
    static Status capture(void* context, std::uint32_t frames) {
        auto* self = static_cast<TimedRecorder*>(context);
        float* channels[] = {self->cycle.data()};
        if (self->unit->render(channels, 1, frames) != kStatusOk) {
            return kStatusOk;
        }
        const double t = nowSeconds();
        const std::size_t at = self->count.load(std::memory_order_relaxed);
        const std::size_t n = std::min<std::size_t>(frames, self->samples.size() - at);
        for (std::size_t i = 0; i < n; ++i) {
            self->samples[at + i] = self->cycle[i];
            // The cycle's last sample arrived at t; earlier ones 1/48,000 s apart before it.
            self->arrival[at + i] = t - static_cast<double>(n - 1 - i) / 48000.0;
        }
        self->count.store(at + n, std::memory_order_release);
        return kStatusOk;
    }
    // Arrival times of burst onsets (first sample above the threshold after 0.2 s of quiet).
    std::vector<double> onsets(std::size_t from) const {
        std::vector<double> result;
        const std::size_t end = count.load(std::memory_order_acquire);
        std::size_t quiet = 0;
        for (std::size_t i = from; i < end; ++i) {
            if (std::fabs(samples[i]) > 0.05f) {
                if (quiet > 9600) {
                    result.push_back(arrival[i]);
                }
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        return result;
    }
};

Status openUnit(AudioSystem& system, UnitKind kind, DeviceId device, void* context,
                std::unique_ptr<IoUnit>& unit) {
    Status s = system.createUnit(kind, unit);
    if (s == kStatusOk) s = unit->setDevice(device);
    if (s == kStatusOk) s = unit->setClientFormat({48000.0, 1});
    if (s == kStatusOk) s = unit->setBufferFrames(240);
    if (s == kStatusOk) {
        s = kind == UnitKind::Capture ? unit->setInputProc(TimedRecorder::capture, context)
                                      : unit->setRenderProc(ClickPlayer::render, context);
    }
    if (s == kStatusOk) s = unit->initialise();
    if (s == kStatusOk) s = unit->start();
    return s;
}

// CPU seconds (user + system) of the thread named `name` in this process; -1 if none.
double threadCpuSeconds(const char* name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1.0;
    double result = -1.0;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(base + "/comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name) continue;
        std::ifstream stat(base + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        // Fields after the name: state(3) ... utime(14) stime(15).
        std::vector<std::string> fields;
        std::size_t pos = close + 2;
        while (pos < text.size()) {
            const std::size_t space = text.find(' ', pos);
            fields.push_back(text.substr(pos, space - pos));
            if (space == std::string::npos) break;
            pos = space + 1;
        }
        if (fields.size() > 12) {
            result = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
        }
    }
    closedir(dir);
    return result;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    int clicks = 20;
    double minutes = 1.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "clicks") == 0) clicks = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "minutes") == 0) minutes = std::atof(argv[i + 1]);
    }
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

    ClickPlayer player;
    TimedRecorder reference, output;
    if (openUnit(*system, UnitKind::Playback, feed, &player, player.unit) != kStatusOk ||
        openUnit(*system, UnitKind::Capture, mic, &reference, reference.unit) != kStatusOk ||
        openUnit(*system, UnitKind::Capture, virtualMic, &output, output.unit) != kStatusOk) {
        std::fprintf(stderr, "could not open the probe's streams\n");
        return 1;
    }
    char message[256] = "";
    if (calmora_engine_start(engine, mic, bridge, message, sizeof message) != 0) {
        std::fprintf(stderr, "start failed: %s\n", message);
        return 1;
    }

    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::size_t refFrom = reference.count.load();
    const std::size_t outFrom = output.count.load();
    player.clicking.store(true);
    std::vector<int> estimates;
    for (int i = 0; i < clicks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        estimates.push_back(calmora_engine_latency_ms(engine));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    player.clicking.store(false);

    const std::vector<double> refOnsets = reference.onsets(refFrom);
    const std::vector<double> outOnsets = output.onsets(outFrom);
    std::vector<double> latencies;
    for (const double r : refOnsets) {
        // The first output onset after the reference onset, within half a click period.
        for (const double o : outOnsets) {
            if (o > r && o < r + 0.45) {
                latencies.push_back((o - r) * 1000.0);
                break;
            }
        }
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(estimates.begin(), estimates.end());
    if (latencies.empty()) {
        std::printf("latency: no click made it through (%zu reference onsets, %zu output onsets)\n",
                    refOnsets.size(), outOnsets.size());
    } else {
        std::printf("latency over %zu clicks: median %.1f ms, min %.1f ms, max %.1f ms\n",
                    latencies.size(), latencies[latencies.size() / 2], latencies.front(),
                    latencies.back());
    }
    std::printf("calmora_engine_latency_ms: median %d, min %d, max %d\n",
                estimates[estimates.size() / 2], estimates.front(), estimates.back());
    std::printf("bridge buffering target: %u samples; underruns so far: %llu\n",
                calmora::engine_testing::bufferTargetSamples(engine),
                static_cast<unsigned long long>(calmora::engine_testing::underruns(engine)));

    // Long run: CPU and underruns.
    const double dsp0 = threadCpuSeconds("Calmora DSP");
    const double process0 = processCpuSeconds();
    const std::uint64_t underruns0 = calmora::engine_testing::underruns(engine);
    const auto start = Clock::now();
    player.clicking.store(true);
    std::uint64_t lastCallbacks = calmora_engine_input_callbacks(engine);
    int stalls = 0;
    while (Clock::now() - start < std::chrono::duration<double>(minutes * 60.0)) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::uint64_t callbacks = calmora_engine_input_callbacks(engine);
        stalls += callbacks == lastCallbacks ? 1 : 0;
        lastCallbacks = callbacks;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double dsp1 = threadCpuSeconds("Calmora DSP");
    const double process1 = processCpuSeconds();
    std::printf(
        "run of %.1f s: DSP thread %.2f %% of one core, whole process %.2f %% (includes the "
        "probe's three streams)\n",
        wall, 100.0 * (dsp1 - dsp0) / wall, 100.0 * (process1 - process0) / wall);
    std::printf(
        "underruns during the run: %llu; watchdog stalls (2 s without a capture "
        "callback): %d; latency estimate at the end: %d ms\n",
        static_cast<unsigned long long>(calmora::engine_testing::underruns(engine) - underruns0),
        stalls, calmora_engine_latency_ms(engine));

    calmora_engine_destroy(engine);
    for (auto* unit : {&player.unit, &reference.unit, &output.unit}) {
        (*unit)->stop();
        (*unit)->uninitialise();
        unit->reset();
    }
    setCurrentAudioSystem(nullptr);
    return 0;
}
