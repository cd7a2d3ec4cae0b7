// Resampler cost per 10 ms of microphone audio, and the cost of one device-list text on each
// backend (the application builds it on its main thread).
#include "engine/calmora_devices.h"
#include "platform/audio/sample_rate_converter.h"
#include "platform/audio/sim_audio_system.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using namespace calmora::audio;

namespace {

// Input source for the converter's pull callback: it hands out one buffer piece by piece and
// remembers how much has gone. It does not own the samples, so the buffer must outlive it.
struct Chunk {
    const float* data = nullptr;
    std::uint32_t count = 0;
    std::uint32_t consumed = 0;
    static Status proc(void* context, const float*& data, std::uint32_t& frames,
                       std::uint32_t maxFrames) {
        auto* self = static_cast<Chunk*>(context);
        // An exhausted chunk reports zero frames with its own status, which means no input for the
        // moment rather than an error.
        if (self->consumed == self->count) {
            frames = 0;
            return kStatusNoMoreInputNow;
        }
        // With 441 frames and a limit of 256, the calls deliver 256, then 185, then nothing.
        frames = std::min(maxFrames, self->count - self->consumed);
        data = self->data + self->consumed;
        self->consumed += frames;
        return kStatusOk;
    }
};

// One 10 ms chunk at the microphone's rate converted to 48 kHz, the way the DSP thread pulls it.
void BM_ResampleTenMilliseconds(benchmark::State& state) {
    const double inputRate = static_cast<double>(state.range(0));
    std::unique_ptr<SampleRateConverter> converter;
    if (SampleRateConverter::create(inputRate, 48000.0, 1, converter) != kStatusOk) {
        state.SkipWithError("cannot create the converter");
        return;
    }
    // 10 ms is a hundredth of the rate: 441 frames at 44100 Hz, 160 at 16000 and 960 at 96000.
    const auto chunkFrames = static_cast<std::uint32_t>(inputRate / 100.0);
    std::vector<float> input(chunkFrames);
    for (std::uint32_t i = 0; i < chunkFrames; ++i)
        input[i] = 0.5f * static_cast<float>(std::sin(0.05 * i));
    std::vector<float> output(32768);
    for (auto _ : state) {
        // Each iteration offers the same samples afresh, while the converter itself is kept from
        // one iteration to the next.
        Chunk chunk{input.data(), chunkFrames, 0};
        for (;;) {
            // Reset before each call, since fill() takes the capacity and leaves the number of
            // frames produced in the same variable.
            std::uint32_t frames = static_cast<std::uint32_t>(output.size());
            const Status s = converter->fill(output.data(), frames, &Chunk::proc, &chunk);
            benchmark::DoNotOptimize(output.data());
            // Running out of input ends the loop through the status from proc.
            if (s != kStatusOk || frames == 0) break;
        }
    }
    // Counts input frames, so the item rate is relative to the microphone's rate, not to 48 kHz.
    state.SetItemsProcessed(state.iterations() * chunkFrames);
}
BENCHMARK(BM_ResampleTenMilliseconds)->Arg(44100)->Arg(16000)->Arg(96000);

// Measures whichever audio system is current, so callers install one first. Freeing the text is
// part of the measured time.
void listOnce(benchmark::State& state) {
    for (auto _ : state) {
        char* text = calmora_input_devices_json();
        benchmark::DoNotOptimize(text);
        calmora_free_string(text);
    }
}

void BM_DeviceListSimulated(benchmark::State& state) {
    auto sim = std::make_shared<SimulatedSystem>(SimulatedSystem::Clock::Manual);
    for (int i = 0; i < 8; ++i) {
        SimDeviceSpec spec;
        spec.uid = "mic" + std::to_string(i);
        spec.name = "Microphone " + std::to_string(i);
        sim->addDevice(spec);
    }
    setCurrentAudioSystem(sim);
    listOnce(state);
    // Uninstalls the simulated system so that it does not remain current for later benchmarks.
    setCurrentAudioSystem(nullptr);
}
BENCHMARK(BM_DeviceListSimulated);

void BM_DeviceListPulseAudio(benchmark::State& state) {
    // Skips before any backend is created when the environment names no server.
    if (std::getenv("PULSE_SERVER") == nullptr) {
        state.SkipWithError("PULSE_SERVER is not set");
        return;
    }
    setCurrentAudioSystem(createAudioSystem(Backend::Pulse));
    listOnce(state);
    setCurrentAudioSystem(nullptr);
}
BENCHMARK(BM_DeviceListPulseAudio)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
