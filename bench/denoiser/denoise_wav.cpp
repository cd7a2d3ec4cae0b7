// denoise_wav: runs a 48 kHz mono WAV file through the denoiser's C interface, hop by hop.
//
//   denoise_wav in.wav out.wav [limit_db]
//
// out.wav (32-bit float) is the denoiser's output stream exactly as produced: it lags the input
// by cdsp_latency_samples (1,440) and is that much longer than the input (rounded up to whole
// hops), so that the last input sample comes out. To compare with the input, drop the first
// 1,440 samples and keep as many as the input has. limit_db is the attenuation limit (default
// 100 = no limit). Prints the time per hop and its share of one core.
#include "bench/denoiser/pcm_wav.h"
#include "dsp/cdsp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s in.wav out.wav [limit_db]\n", argv[0]);
        return 2;
    }
    float limitDb = 100.0f;
    if (argc == 4) {
        char* end = nullptr;
        limitDb = std::strtof(argv[3], &end);
        if (end == argv[3] || *end != '\0') {
            std::fprintf(stderr, "The limit \"%s\" is not a number.\n", argv[3]);
            return 2;
        }
    }
    std::string error;
    const auto input = calmora::bench::readWav(argv[1], error);
    if (!input) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (input->sampleRateHz != 48000 || input->channels != 1) {
        std::fprintf(stderr, "%s is %u Hz with %u channels; a 48000 Hz mono file is needed.\n",
                     argv[1], input->sampleRateHz, unsigned{input->channels});
        return 1;
    }

    cdsp_handle* denoiser = cdsp_create(limitDb);
    if (denoiser == nullptr) {
        std::fprintf(stderr, "The denoiser could not be created.\n");
        return 1;
    }
    const std::size_t hop = cdsp_frame_length(denoiser);
    const std::size_t latency = cdsp_latency_samples(denoiser);
    const std::size_t hops = (input->samples.size() + latency + hop - 1) / hop;

    std::vector<float> padded(hops * hop, 0.0f);
    std::copy(input->samples.begin(), input->samples.end(), padded.begin());
    calmora::bench::PcmAudio output{48000, 1, std::vector<float>(hops * hop)};

    using Clock = std::chrono::steady_clock;
    Clock::duration total{}, worst{};
    for (std::size_t h = 0; h < hops; ++h) {
        const auto start = Clock::now();
        cdsp_process_frame(denoiser, padded.data() + h * hop, output.samples.data() + h * hop);
        const auto spent = Clock::now() - start;
        total += spent;
        worst = std::max(worst, spent);
    }
    cdsp_destroy(denoiser);

    if (!calmora::bench::writeWavFloat(argv[2], output, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const double meanUs =
        std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(hops);
    const double hopUs = 1e6 * static_cast<double>(hop) / 48000.0;
    std::printf("%zu hops of %zu samples, latency %zu samples\n", hops, hop, latency);
    std::printf("time per hop: mean %.1f us, worst %.1f us; %.4f of one core\n", meanUs,
                std::chrono::duration<double, std::micro>(worst).count(), meanUs / hopUs);
    return 0;
}
