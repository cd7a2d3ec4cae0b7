// df_weight_formats: how far the suppressor's output moves when its networks' matrix-vector
// weights are stored as half floats or 8-bit integers instead of floats, in all three networks, in
// the two decoders alone or in one of them (the encoder, whose local-SNR estimate decides the
// gates, on floats), or as 16-bit integers in the decoders or the deep-filter decoder alone.
//
//   df_weight_formats [--archive model.tar.gz] file.wav...
//
// Each file (48 kHz mono) runs through the suppressor (no attenuation limit, post filter off)
// once per weight format; the output of each reduced format is scored by its SI-SDR against the
// float output (higher is closer; a format is acceptable at 40 dB or more). Prints one line per
// file and format, then per format the minimum, median and mean over the files and its three
// lowest files, and the mean time per hop of each format (caches warm: hop after hop). --archive
// uses a model archive instead of the embedded model.
#include "bench/denoiser/pcm_wav.h"
#include "denoiser/df_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace calmora;

// A storage of the weights: the encoder's, and the decoders' when they differ from it.
struct Format {
    const char* name;
    nn::WeightFormat encoder;
    std::optional<nn::WeightFormat> decoders;
    std::optional<nn::WeightFormat> dfDecoder;  // unset: as the ERB decoder
};

// The reference first.
constexpr std::size_t kFormats = 9;
const Format g_formats[kFormats] = {
    {"float32", nn::WeightFormat::Float32, nn::WeightFormat::Float32, std::nullopt},
    {"float16", nn::WeightFormat::Float16, nn::WeightFormat::Float16, std::nullopt},
    {"int8", nn::WeightFormat::Int8, nn::WeightFormat::Int8, std::nullopt},
    {"float32-enc+float16-dec", nn::WeightFormat::Float32, nn::WeightFormat::Float16,
     std::nullopt},
    {"float32-enc+int8-dec", nn::WeightFormat::Float32, nn::WeightFormat::Int8, std::nullopt},
    {"float32-enc+erb+float16-df", nn::WeightFormat::Float32, nn::WeightFormat::Float32,
     nn::WeightFormat::Float16},
    {"float32-enc+df+float16-erb", nn::WeightFormat::Float32, nn::WeightFormat::Float16,
     nn::WeightFormat::Float32},
    {"float32-enc+int16-dec", nn::WeightFormat::Float32, nn::WeightFormat::Int16, std::nullopt},
    {"float32-enc+float16-erb+int16-df", nn::WeightFormat::Float32, nn::WeightFormat::Float16,
     nn::WeightFormat::Int16},
};

// Time spent in the suppressor's hops and their count, per format.
double g_seconds[kFormats];
std::size_t g_hops[kFormats];

std::vector<float> denoise(const df::DfParams& params, std::size_t f,
                           const std::vector<float>& input) {
    df::RuntimeParams runtime;
    runtime.weight_format = g_formats[f].encoder;
    runtime.decoder_weight_format = g_formats[f].decoders;
    runtime.df_decoder_weight_format = g_formats[f].dfDecoder;
    auto built = df::DfModel::new_(params, runtime);
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().message().c_str());
        std::exit(1);
    }
    df::DfModel model = std::move(built).value();
    const std::size_t hop = model.hop_size();
    const std::size_t hops = (input.size() + hop - 1) / hop;
    std::vector<float> in(hops * hop, 0.0f), out(hops * hop, 0.0f);
    std::copy(input.begin(), input.end(), in.begin());
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t h = 0; h < hops; ++h) {
        auto r =
            model.process({in.data() + h * hop, 1, hop, hop}, {out.data() + h * hop, 1, hop, hop});
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message().c_str());
            std::exit(1);
        }
    }
    g_seconds[f] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_hops[f] += hops;
    return out;
}

// SI-SDR of `estimate` against `reference` in dB (infinite when they are equal).
double siSdr(const std::vector<float>& reference, const std::vector<float>& estimate) {
    double rr = 0.0, re = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        rr += double{reference[i]} * reference[i];
        re += double{reference[i]} * estimate[i];
    }
    const double alpha = rr > 0.0 ? re / rr : 0.0;
    double target = 0.0, noise = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double t = alpha * reference[i];
        target += t * t;
        noise += (estimate[i] - t) * (estimate[i] - t);
    }
    return 10.0 * std::log10(target / noise);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    std::string archive;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--archive" && i + 1 < argc)
            archive = argv[++i];
        else
            files.push_back(a);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--archive model.tar.gz] file.wav...\n", argv[0]);
        return 2;
    }
    df::DfParams params;
    if (archive.empty()) {
        params = df::DfParams::default_();
    } else {
        std::ifstream f(archive, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
        auto read = df::DfParams::from_bytes(bytes);
        if (!read) {
            std::fprintf(stderr, "%s: %s\n", archive.c_str(), read.error().message().c_str());
            return 1;
        }
        params = std::move(read).value();
    }
    // scores[f]: (SI-SDR against float, file) of format f.
    std::vector<std::pair<double, std::string>> scores[kFormats];
    for (const std::string& file : files) {
        std::string error;
        const auto audio = bench::readWav(file, error);
        if (!audio || audio->sampleRateHz != 48000 || audio->channels != 1) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(),
                         audio ? "a 48000 Hz mono file is needed." : error.c_str());
            return 1;
        }
        const auto reference = denoise(params, 0, audio->samples);
        for (std::size_t f = 1; f < kFormats; ++f) {
            const double s = siSdr(reference, denoise(params, f, audio->samples));
            scores[f].emplace_back(s, file);
            std::printf("%s %s %.2f\n", file.c_str(), g_formats[f].name, s);
        }
    }
    for (std::size_t f = 1; f < kFormats; ++f) {
        auto v = scores[f];
        std::sort(v.begin(), v.end());
        double mean = 0.0;
        for (const auto& s : v)
            mean += s.first / static_cast<double>(v.size());
        std::printf("%s against float over %zu files: min %.2f dB, median %.2f dB, mean %.2f dB; "
                    "under 40 dB: %zu\n",
                    g_formats[f].name, v.size(), v.front().first, v[v.size() / 2].first, mean,
                    static_cast<std::size_t>(std::count_if(
                        v.begin(), v.end(), [](const auto& s) { return s.first < 40.0; })));
        for (std::size_t i = 0; i < std::min<std::size_t>(3, v.size()); ++i)
            std::printf("  %.2f dB %s\n", v[i].first, v[i].second.c_str());
    }
    for (std::size_t f = 0; f < kFormats; ++f)
        std::printf("%s: %.1f us per hop\n", g_formats[f].name,
                    1e6 * g_seconds[f] / double(g_hops[f]));
    return 0;
}
