// Cleaning a ten-minute file: decode (AAC, 44.1 kHz stereo, to 48 kHz mono), the denoiser hop by
// hop, the voice chain with every stage active, the temporary CAF file, then the WAV export.
// The counter x_realtime is the file's length divided by the wall time of one run; the pipeline
// runs on one thread (pin it to one core with taskset to measure "one core").
//
// Run: build/bench/cleaner/cleaner_bench [--benchmark_filter=...]
// When the embedded noise model cannot be built, the denoising run is reported as skipped and
// only the run without noise removal is measured.
#include "cleaner/file_cleaner.h"
#include "dsp/cdsp.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using calmora::CancelFlag;
using calmora::FileCleaner;

constexpr double kSeconds = 600.0;

const std::filesystem::path& workDir() {
    static const std::filesystem::path dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "calmora-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return std::filesystem::path(pattern);
    }();
    return dir;
}

// Ten minutes of a voice-like tone over pink noise, as AAC in M4A.
const std::filesystem::path& tenMinuteFile() {
    static const std::filesystem::path file = [] {
        const auto f = workDir() / "ten-minutes.m4a";
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -y "
            "-f lavfi -i 'anoisesrc=duration=600:color=pink:sample_rate=44100:amplitude=0.05' "
            "-f lavfi -i 'sine=frequency=180:beep_factor=3:duration=600:sample_rate=44100' "
            "-filter_complex '[0][1]amix=inputs=2,aformat=channel_layouts=stereo' "
            "-c:a aac -b:a 128k '" +
            f.string() + "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("could not make the ten-minute file");
        }
        return f;
    }();
    return file;
}

CalmoraVoiceParams everyStage() {
    CalmoraVoiceParams v{};
    v.enabled = true;
    v.bass = 0.3f;
    v.warmth = 0.2f;
    v.clarity = 0.4f;
    v.air = 0.3f;
    v.deess = 0.5f;
    v.leveler = 0.6f;
    v.loudness = 0.4f;
    return v;
}

void cleanTenMinutes(benchmark::State& state, bool removeNoise) {
    if (removeNoise) {
        cdsp_handle* probe = cdsp_create(100.0f);
        if (probe == nullptr) {
            state.SkipWithError("the embedded noise model cannot be built");
            for (auto _ : state) {
            }
            return;
        }
        cdsp_destroy(probe);
    }
    const FileCleaner::Source source{tenMinuteFile(), "ten-minutes.m4a", false, kSeconds};
    double seconds = 0.0;
    for (auto _ : state) {
        const auto cleaned = workDir() / ("cleaned-" + std::to_string(state.iterations()) + ".caf");
        const auto wav = workDir() / "out.wav";
        const auto start = std::chrono::steady_clock::now();
        CancelFlag flag;
        FileCleaner::render(source, cleaned,
                            removeNoise
                                ? std::optional<float>(FileCleaner::attenuationForStrength(1.0))
                                : std::nullopt,
                            everyStage(), flag, {});
        FileCleaner::convertToWAV(cleaned, wav);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::filesystem::remove(cleaned);
        std::filesystem::remove(wav);
    }
    state.counters["x_realtime"] =
        kSeconds * static_cast<double>(state.iterations()) / std::max(seconds, 1e-9);
}

void BM_CleanTenMinutes(benchmark::State& state) {
    cleanTenMinutes(state, true);
}
void BM_CleanTenMinutesNoNoiseRemoval(benchmark::State& state) {
    cleanTenMinutes(state, false);
}

BENCHMARK(BM_CleanTenMinutes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CleanTenMinutesNoNoiseRemoval)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(workDir(), ignored);
    return 0;
}
