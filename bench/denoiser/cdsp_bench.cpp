// Cost of one hop of the denoiser with the embedded model, through its C interface.
// Counters: "core_fraction" is the time per hop divided by the 10 ms a hop lasts; "lsnr_db" the
// mean local-SNR estimate (it decides which networks run: both decoders between -15 and 35 dB).
#include "dsp/cdsp.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

void BM_CdspProcessFrame(benchmark::State& state) {
    cdsp_handle* denoiser = cdsp_create(static_cast<float>(state.range(0)));
    if (denoiser == nullptr) {
        state.SkipWithError("cdsp_create failed");
        return;
    }
    const std::size_t hop = cdsp_frame_length(denoiser);
    // Speech-like level noise: a deterministic pseudo-random sequence at about -30 dBFS, so
    // that no hop is silent and every stage runs whenever the model lets it.
    std::vector<float> input(hop * 100);
    std::uint32_t seed = 12345;
    for (float& x : input) {
        seed = seed * 1664525u + 1013904223u;
        x = 0.03f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    std::vector<float> output(hop);
    std::size_t h = 0;
    double lsnrSum = 0.0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const float lsnr =
            cdsp_process_frame(denoiser, input.data() + (h % 100) * hop, output.data());
        lsnrSum += lsnr;
        benchmark::ClobberMemory();
        ++h;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    cdsp_destroy(denoiser);
    const double hops = static_cast<double>(state.iterations());
    state.counters["core_fraction"] = elapsed.count() / (hops * static_cast<double>(hop) / 48000.0);
    state.counters["lsnr_db"] = lsnrSum / hops;
}
// 100 dB: no limit (the engine's setting); 30 dB: the mix with the noisy signal also runs.
BENCHMARK(BM_CdspProcessFrame)->Arg(100)->Arg(30)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
