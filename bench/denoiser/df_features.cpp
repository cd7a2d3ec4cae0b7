// df_features: computes the noise suppressor's encoder features of a signal, hop by hop, with the
// same code the suppressor runs (DFState), so that another implementation can be checked against
// them.
//
//   df_features [options] input.f32 erb_out.f32 cplx_out.f32
//
// input.f32     raw little-endian 32-bit float samples, mono, 48 kHz; a last partial hop is
//               dropped
// erb_out.f32   per hop, nb_erb floats: the normalised band energies (DFState::feat_erb)
// cplx_out.f32  per hop, nb_df x 2 floats: the normalised complex low bins (DFState::feat_cplx),
//               bin by bin as (re, im)
//
// Options (defaults are the shipped model's configuration):
//   --sr N                sample rate, 48000
//   --fft-size N          960
//   --hop-size N          480
//   --nb-erb N            32
//   --nb-df N             96
//   --min-nb-erb-freqs N  2
//   --norm-tau X          1 (seconds); the smoothing factor is calc_norm_alpha(sr, hop, tau)
//   --norm-alpha X        use this smoothing factor instead of deriving it from --norm-tau
//
// Each hop runs frame_analysis, then feat_erb and feat_cplx on the fresh frame, starting from
// zeroed overlaps and the initial normalisation ramps. (The running suppressor skips whole hops
// after a run of silent ones; this tool never does.) Prints the smoothing factor and the hop count.
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "denoiser/df_config.h"
#include "denoiser/df_state.h"

namespace {

struct Options {
    std::uint64_t sr = 48000;
    std::size_t fftSize = 960;
    std::size_t hopSize = 480;
    std::size_t nbErb = 32;
    std::size_t nbDf = 96;
    std::size_t minNbErbFreqs = 2;
    float normTau = 1.0f;
    bool haveAlpha = false;
    float normAlpha = 0.0f;
    std::vector<std::string> files;
};

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--sr N] [--fft-size N] [--hop-size N] [--nb-erb N] [--nb-df N]\n"
                 "          [--min-nb-erb-freqs N] [--norm-tau X | --norm-alpha X]\n"
                 "          input.f32 erb_out.f32 cplx_out.f32\n",
                 program);
    return 2;
}

bool parseSize(const char* text, std::size_t& out) {
    const auto parsed = calmora::df::parseUnsigned(text);
    if (!parsed) return false;
    out = parsed.value();
    return true;
}

bool parseFloatArg(const char* text, float& out) {
    const auto parsed = calmora::df::parseFloat(text);
    if (!parsed) return false;
    out = parsed.value();
    return true;
}

bool writeAll(std::FILE* file, const float* data, std::size_t count) {
    // Little-endian float32 on this platform (x86-64).
    return std::fwrite(data, sizeof(float), count, file) == count;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        bool ok = true;
        if (arg.rfind("--", 0) == 0 && !hasValue) return usage(argv[0]);
        if (arg == "--sr") {
            std::size_t sr = 0;
            ok = parseSize(argv[++i], sr);
            o.sr = sr;
        } else if (arg == "--fft-size") {
            ok = parseSize(argv[++i], o.fftSize);
        } else if (arg == "--hop-size") {
            ok = parseSize(argv[++i], o.hopSize);
        } else if (arg == "--nb-erb") {
            ok = parseSize(argv[++i], o.nbErb);
        } else if (arg == "--nb-df") {
            ok = parseSize(argv[++i], o.nbDf);
        } else if (arg == "--min-nb-erb-freqs") {
            ok = parseSize(argv[++i], o.minNbErbFreqs);
        } else if (arg == "--norm-tau") {
            ok = parseFloatArg(argv[++i], o.normTau);
        } else if (arg == "--norm-alpha") {
            ok = parseFloatArg(argv[++i], o.normAlpha);
            o.haveAlpha = true;
        } else if (arg.rfind("--", 0) == 0) {
            return usage(argv[0]);
        } else {
            o.files.push_back(arg);
        }
        if (!ok) {
            std::fprintf(stderr, "The value of %s is not valid.\n", arg.c_str());
            return 2;
        }
    }
    if (o.files.size() != 3) return usage(argv[0]);

    std::ifstream in(o.files[0], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "Could not open %s.\n", o.files[0].c_str());
        return 1;
    }
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));

    std::FILE* erbOut = std::fopen(o.files[1].c_str(), "wb");
    std::FILE* cplxOut = std::fopen(o.files[2].c_str(), "wb");
    if (erbOut == nullptr || cplxOut == nullptr) {
        std::fprintf(stderr, "Could not create the output files.\n");
        return 1;
    }

    try {
        const float alpha =
            o.haveAlpha ? o.normAlpha : calmora::df::calc_norm_alpha(o.sr, o.hopSize, o.normTau);
        calmora::df::DFState state(o.sr, o.fftSize, o.hopSize, o.nbErb, o.minNbErbFreqs);
        state.init_mean_norm_state();
        state.init_unit_norm_state(o.nbDf);
        if (o.nbDf > state.n_freqs()) {
            std::fprintf(stderr, "nb_df (%zu) exceeds the %zu bins of a frame.\n", o.nbDf,
                         state.n_freqs());
            return 2;
        }

        std::vector<std::complex<float>> spectrum(state.n_freqs());
        std::vector<float> erb(o.nbErb);
        std::vector<std::complex<float>> cplx(o.nbDf);
        const std::size_t hops = samples.size() / o.hopSize;
        for (std::size_t h = 0; h < hops; ++h) {
            state.frame_analysis({samples.data() + h * o.hopSize, o.hopSize}, spectrum);
            state.feat_erb(spectrum, alpha, erb);
            std::copy(spectrum.begin(), spectrum.begin() + static_cast<std::ptrdiff_t>(o.nbDf),
                      cplx.begin());
            state.feat_cplx(cplx, alpha);
            if (!writeAll(erbOut, erb.data(), erb.size()) ||
                !writeAll(cplxOut, reinterpret_cast<const float*>(cplx.data()), cplx.size() * 2)) {
                std::fprintf(stderr, "Could not write the features.\n");
                return 1;
            }
        }
        std::printf("norm_alpha %.9g, %zu hops\n", static_cast<double>(alpha), hops);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (std::fclose(erbOut) != 0 || std::fclose(cplxOut) != 0) {
        std::fprintf(stderr, "Could not write the features.\n");
        return 1;
    }
    return 0;
}
