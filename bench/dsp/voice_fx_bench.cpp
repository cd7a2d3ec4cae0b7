// Cost of the voice-effects chain per 10 ms hop (480 samples at 48 kHz), as the DSP thread runs
// it: in place, one hop per call, a fresh hop of input each time.
#include "dsp/cfx.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr unsigned kHop = 480;
constexpr double kRate = 48000.0;

// Two seconds of a voice-like test signal: a 140 Hz tone with harmonics under a syllable-rate
// envelope, sibilant noise bursts, and quiet gaps, so that every detector moves.
std::vector<float> testSignal() {
    std::vector<float> s(96000);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / kRate;
        const double syllable = std::max(0.0, std::sin(2.0 * std::numbers::pi * 4.0 * t));
        double voiced = 0.0;
        for (int h = 1; h <= 8; ++h) {
            voiced += std::sin(2.0 * std::numbers::pi * 140.0 * h * t) / h;
        }
        const bool sibilant = (i / 4800) % 5 == 3;
        s[i] = static_cast<float>(0.3 * syllable * voiced) + (sibilant ? 0.2f * noise(rng) : 0.0f);
    }
    return s;
}

void runHops(benchmark::State& state, const CalmoraVoiceParams& params) {
    const std::vector<float> input = testSignal();
    std::vector<float> hop(kHop);
    cfx_handle* fx = cfx_create(static_cast<float>(kRate));
    cfx_set_params(fx, &params);
    cfx_reset(fx);
    std::size_t at = 0;
    for (auto _ : state) {
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), kHop, hop.begin());
        at = (at + kHop) % input.size();
        cfx_process(fx, hop.data(), kHop);
        benchmark::DoNotOptimize(hop.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kHop);
    cfx_destroy(fx);
}

void BM_VoiceFxHopAllStages(benchmark::State& state) {
    runHops(state, CalmoraVoiceParams{true, 0.5f, 0.3f, 0.6f, 0.4f, 0.7f, 0.6f, 0.5f});
}
BENCHMARK(BM_VoiceFxHopAllStages);

void BM_VoiceFxHopEqualiserOnly(benchmark::State& state) {
    runHops(state, CalmoraVoiceParams{true, 0.5f, 0.3f, 0.6f, 0.4f, 0.0f, 0.0f, 0.0f});
}
BENCHMARK(BM_VoiceFxHopEqualiserOnly);

void BM_VoiceFxHopOff(benchmark::State& state) {
    runHops(state, CalmoraVoiceParams{false, 0, 0, 0, 0, 0, 0, 0});
}
BENCHMARK(BM_VoiceFxHopOff);

} // namespace
