// Cost of the suppressor's front end: one hop of STFT analysis, both feature sets and synthesis
// with the shipped configuration (one channel), and reading the embedded model archive.
// The share of one core is time per hop / 10 ms.
#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "denoiser/df_params.h"
#include "denoiser/df_state.h"
#include "denoiser/embedded_model.h"

namespace {

void BM_FrontEndHop(benchmark::State& bench) {
    calmora::df::DFState state(48000, 960, 480, 32, 2);
    state.init_mean_norm_state();
    state.init_unit_norm_state(96);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> input(480), output(480), erb(32);
    for (float& x : input) x = dist(rng);
    std::vector<std::complex<float>> spectrum(481), low(96);
    for (auto _ : bench) {
        state.frame_analysis(input, spectrum);
        state.feat_erb(spectrum, 0.99f, erb);
        std::copy(spectrum.begin(), spectrum.begin() + 96, low.begin());
        state.feat_cplx(low, 0.99f);
        state.frame_synthesis(spectrum, output);
        benchmark::DoNotOptimize(output.data());
        benchmark::DoNotOptimize(low.data());
    }
}
BENCHMARK(BM_FrontEndHop);

void BM_ReadEmbeddedArchive(benchmark::State& bench) {
    if (calmora::df::embeddedModelArchive().empty()) {
        bench.SkipWithError("built without a model archive");
        return;
    }
    for (auto _ : bench) {
        auto params = calmora::df::DfParams::default_();
        benchmark::DoNotOptimize(params.enc.data());
    }
    bench.counters["archive_bytes"] =
        static_cast<double>(calmora::df::embeddedModelArchive().size());
}
BENCHMARK(BM_ReadEmbeddedArchive)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
