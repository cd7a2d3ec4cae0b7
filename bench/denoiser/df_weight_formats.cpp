// df_weight_formats: how far the suppressor's output moves when its networks' matrix-vector
// weights are stored as half floats or 8-bit integers instead of floats.
//
//   df_weight_formats [--archive model.tar.gz] file.wav...
//
// Each file (48 kHz mono) runs through the suppressor (no attenuation limit, post filter off)
// once per weight format; the output of each reduced format is scored by its SI-SDR against the
// float output (higher is closer; a format is acceptable at 40 dB or more). Prints one line per
// file and format, then the minimum, median and mean over the files, and the mean time per hop
// of each format (caches warm: hop after hop). --archive uses a model archive instead of the
// embedded model.
#include "bench/denoiser/pcm_wav.h"
#include "denoiser/df_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace calmora;

// Time spent in the suppressor's hops and their count, per format.
double g_seconds[3];
std::size_t g_hops[3];

std::vector<float> denoise(const df::DfParams& params, nn::WeightFormat format,
                           const std::vector<float>& input) {
    df::RuntimeParams runtime;
    runtime.weight_format = format;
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
    const auto f = static_cast<std::size_t>(format);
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
    const nn::WeightFormat formats[] = {nn::WeightFormat::Float16, nn::WeightFormat::Int8};
    const char* names[] = {"float16", "int8"};
    std::vector<double> scores[2];
    for (const std::string& file : files) {
        std::string error;
        const auto audio = bench::readWav(file, error);
        if (!audio || audio->sampleRateHz != 48000 || audio->channels != 1) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(),
                         audio ? "a 48000 Hz mono file is needed." : error.c_str());
            return 1;
        }
        const auto reference = denoise(params, nn::WeightFormat::Float32, audio->samples);
        for (int f = 0; f < 2; ++f) {
            const double s = siSdr(reference, denoise(params, formats[f], audio->samples));
            scores[f].push_back(s);
            std::printf("%s %s %.2f\n", file.c_str(), names[f], s);
        }
    }
    for (int f = 0; f < 2; ++f) {
        std::vector<double> v = scores[f];
        std::sort(v.begin(), v.end());
        double mean = 0.0;
        for (double s : v)
            mean += s / static_cast<double>(v.size());
        std::printf("%s against float over %zu files: min %.2f dB, median %.2f dB, mean %.2f dB\n",
                    names[f], v.size(), v.front(), v[v.size() / 2], mean);
    }
    const char* all[] = {"float32", "float16", "int8"};
    for (std::size_t f = 0; f < 3; ++f)
        std::printf("%s: %.1f us per hop\n", all[f], 1e6 * g_seconds[f] / double(g_hops[f]));
    return 0;
}
