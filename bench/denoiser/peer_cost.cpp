// peer_cost: the whole suppressor's time per 10 ms hop against RNNoise's C library on the same
// audio, in one process and one sitting, so that both meet the same clock speed, the same
// neighbours and the same compiler settings.
//
//   peer_cost [--seconds S] [--passes N] [--evict-mib M] [--limit DB] [--keep-denormals]
//             [--weights F] [--decoder-weights F] [in.wav ...]
//
// Input: the 48 kHz mono WAV files concatenated and cut to S seconds (default 30), or, without
// files, S seconds of a deterministic synthetic mixture (syllable-paced voiced tones through
// moving formants in pink noise at +5 dB). Ours runs through the engine's entry points (cdsp_*:
// the embedded model, the engine's weight formats) at the attenuation limit DB (default 100, full
// strength); RNNoise through rnnoise_process_frame on the same 480-sample hops, scaled to the
// 16-bit range it expects. Both run on this thread with denormals flushed to zero, as the
// engine's DSP thread runs (--keep-denormals leaves them). --weights F (float32, float16, int8 or
// int16) stores the weights of our three networks in F instead, --decoder-weights F those of the
// two decoders alone, both in F (the other networks keep the engine's storage unless --weights says
// otherwise); with either, ours runs through the `Denoiser` behind cdsp_* built with the engine's
// settings and those formats.
//
// Each pass runs the whole input through a freshly created instance of each system, N passes
// (default 7) after one untimed pass. Within a pass the two take turns on the same audio, so that
// a change of clock speed or of the neighbours' load reaches both alike:
// - warm: ours on hops 0-49, RNNoise on hops 0-49, ours on hops 50-99, ...; the wall time (and
//   thread CPU time) of each system's blocks;
// - cold: before each hop of each system an eviction buffer of M MiB (default 8: clears the
//   core's own caches, as a DSP thread sees them that sleeps 10 ms between hops while other work
//   runs) is walked, and only the hop is timed. M = 0 skips the cold passes.
// Prints every pass, then per system and mode the best, median and worst pass in microseconds
// per hop, the ratios ours/RNNoise of the best and of the medians, and the median and range of
// the passes' own ratios. Pin it to one idle core (run_peer_cost.sh does).
#include "bench/cache_evictor.h"
#include "bench/denoiser/pcm_wav.h"
#include "dsp/cdsp.h"
#include "dsp/denoiser.h"

#include <rnnoise.h>

#include <sched.h>
#include <time.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kHop = 480;
constexpr double kSampleRateHz = 48000.0;
constexpr std::size_t kBlockHops = 50; // warm passes take turns every half second of audio

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double threadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

// One system under test: a fresh instance per pass, one hop per call.
class System {
public:
    virtual ~System() = default;
    virtual const char* name() const = 0;
    virtual bool start() = 0; // fresh state; false when it cannot be built
    virtual void process(const float* in, float* out) = 0;
    virtual void stop() = 0;
};

class Ours final : public System {
public:
    explicit Ours(float limitDb) : m_limitDb(limitDb) {}
    ~Ours() override { stop(); }
    const char* name() const override { return "ours"; }
    bool start() override {
        stop();
        m_handle = cdsp_create(m_limitDb);
        return m_handle != nullptr && cdsp_frame_length(m_handle) == kHop;
    }
    void process(const float* in, float* out) override { cdsp_process_frame(m_handle, in, out); }
    void stop() override {
        cdsp_destroy(m_handle);
        m_handle = nullptr;
    }

private:
    float m_limitDb;
    cdsp_handle* m_handle = nullptr;
};

// Ours with its weights stored in other formats than the engine's: the object cdsp_* wraps, built
// from the engine's settings with the formats replaced.
class OursWithWeights final : public System {
public:
    OursWithWeights(float limitDb, std::optional<calmora::nn::WeightFormat> weights,
                    std::optional<calmora::nn::WeightFormat> decoderWeights)
        : m_runtime(calmora::Denoiser::runtimeParams(limitDb)) {
        if (weights) m_runtime.weight_format = *weights;
        if (weights || decoderWeights) {
            // Both decoders in the one format given; the deep-filter decoder follows the ERB one.
            m_runtime.decoder_weight_format = decoderWeights ? *decoderWeights : *weights;
            m_runtime.df_decoder_weight_format.reset();
        }
    }
    const char* name() const override { return "ours"; }
    const calmora::df::RuntimeParams& runtime() const { return m_runtime; }
    bool start() override {
        stop();
        auto built = calmora::df::DfModel::new_(calmora::df::DfParams::default_(), m_runtime);
        if (!built) return false;
        m_denoiser = std::make_unique<calmora::Denoiser>(std::move(built).value());
        return m_denoiser->hop() == kHop;
    }
    void process(const float* in, float* out) override { m_denoiser->process(in, out); }
    void stop() override { m_denoiser.reset(); }

private:
    calmora::df::RuntimeParams m_runtime;
    std::unique_ptr<calmora::Denoiser> m_denoiser;
};

class Rnnoise final : public System {
public:
    ~Rnnoise() override { stop(); }
    const char* name() const override { return "RNNoise"; }
    bool start() override {
        stop();
        m_state = rnnoise_create(nullptr);
        return m_state != nullptr;
    }
    // The conversion to and from the 16-bit range is part of what a caller of RNNoise pays.
    void process(const float* in, float* out) override {
        for (std::size_t i = 0; i < kHop; ++i)
            m_in[i] = in[i] * 32768.0f;
        rnnoise_process_frame(m_state, m_out.data(), m_in.data());
        for (std::size_t i = 0; i < kHop; ++i)
            out[i] = m_out[i] * (1.0f / 32768.0f);
    }
    void stop() override {
        if (m_state != nullptr) rnnoise_destroy(m_state);
        m_state = nullptr;
    }

private:
    DenoiseState* m_state = nullptr;
    std::array<float, kHop> m_in{};
    std::array<float, kHop> m_out{};
};

// Times per hop of one pass, for each system. Both systems run side by side through the input,
// taking turns every `blockHops` hops (warm) or every hop (cold), so that a change of clock speed
// or of the neighbours' load during the pass reaches both alike.
struct PassTimes {
    std::array<double, 2> wallUs{}; // mean wall time per hop
    std::array<double, 2> cpuUs{};  // mean thread CPU time per hop (warm passes only)
};

PassTimes runWarm(const std::array<System*, 2>& systems, const std::vector<float>& input,
                  std::array<std::vector<float>, 2>& outputs, std::size_t blockHops) {
    const std::size_t hops = input.size() / kHop;
    PassTimes t;
    for (std::size_t first = 0; first < hops; first += blockHops) {
        const std::size_t last = std::min(hops, first + blockHops);
        for (std::size_t s = 0; s < systems.size(); ++s) {
            const double cpu0 = threadCpuMicros();
            const auto start = Clock::now();
            for (std::size_t h = first; h < last; ++h)
                systems[s]->process(input.data() + h * kHop, outputs[s].data() + h * kHop);
            t.wallUs[s] += micros(Clock::now() - start);
            t.cpuUs[s] += threadCpuMicros() - cpu0;
        }
    }
    for (std::size_t s = 0; s < systems.size(); ++s) {
        t.wallUs[s] /= static_cast<double>(hops);
        t.cpuUs[s] /= static_cast<double>(hops);
    }
    return t;
}

PassTimes runCold(const std::array<System*, 2>& systems, const std::vector<float>& input,
                  std::array<std::vector<float>, 2>& outputs,
                  calmora::bench::CacheEvictor& evictor) {
    const std::size_t hops = input.size() / kHop;
    PassTimes t;
    for (std::size_t h = 0; h < hops; ++h) {
        for (std::size_t s = 0; s < systems.size(); ++s) {
            evictor.walk();
            const auto start = Clock::now();
            systems[s]->process(input.data() + h * kHop, outputs[s].data() + h * kHop);
            t.wallUs[s] += micros(Clock::now() - start);
        }
    }
    for (std::size_t s = 0; s < systems.size(); ++s)
        t.wallUs[s] /= static_cast<double>(hops);
    return t;
}

// Deterministic stand-in for speech in noise: a voiced source (harmonics of a gliding pitch)
// shaped by two moving formants, switched on and off at a syllable rate with pauses, in pink
// noise at +5 dB over the whole clip. Peak at 0.5.
std::vector<float> syntheticMixture(std::size_t samples) {
    std::uint64_t rng = 0x9E3779B97F4A7C15ull;
    auto uniform = [&rng]() { // xorshift64*, in -1..1
        rng ^= rng >> 12;
        rng ^= rng << 25;
        rng ^= rng >> 27;
        const std::uint64_t r = rng * 0x2545F4914F6CDD1Dull;
        return static_cast<double>(r >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    };
    const double twoPi = 6.283185307179586;
    std::vector<double> speech(samples), noise(samples);
    double phase = 0.0;
    // Two resonators (formants) of 120 Hz bandwidth, centres moved every hop.
    const double pole = std::exp(-3.141592653589793 * 120.0 / kSampleRateHz);
    const double b0 = 1.0 - pole;
    std::array<double, 2> y1{}, y2{};
    std::array<double, 2> a1{}, a2{};
    double b[7] = {0, 0, 0, 0, 0, 0, 0}; // pink noise filter state
    for (std::size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / kSampleRateHz;
        if (n % kHop == 0) {
            const std::array<double, 2> centreHz = {500.0 + 300.0 * std::sin(twoPi * 1.3 * t),
                                                    1500.0 + 700.0 * std::sin(twoPi * 0.9 * t)};
            for (std::size_t k = 0; k < 2; ++k) {
                a1[k] = -2.0 * pole * std::cos(twoPi * centreHz[k] / kSampleRateHz);
                a2[k] = pole * pole;
            }
        }
        const double pitchHz =
            150.0 + 50.0 * std::sin(twoPi * 0.3 * t) + 8.0 * std::sin(twoPi * 5.0 * t);
        phase += twoPi * pitchHz / kSampleRateHz;
        if (phase > twoPi) phase -= twoPi;
        double voiced = 0.0;
        for (int h = 1; h <= 30 && pitchHz * h < 8000.0; ++h)
            voiced += std::sin(phase * h) / h;
        voiced += 0.05 * uniform(); // breath
        double x = voiced;
        for (std::size_t k = 0; k < 2; ++k) {
            const double y = b0 * x - a1[k] * y1[k] - a2[k] * y2[k];
            y2[k] = y1[k];
            y1[k] = y;
            x = y;
        }
        // A syllable every 250 ms (sine-squared envelope); one second in every four is a pause.
        const double syllable = std::fmod(t, 0.25) / 0.25;
        const bool pause = std::fmod(t, 4.0) >= 3.0;
        const double envelope = pause ? 0.0 : std::pow(std::sin(0.5 * twoPi * syllable), 2.0);
        speech[n] = x * envelope;
        // Paul Kellet's pink noise filter over white noise.
        const double w = uniform();
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        noise[n] = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
        b[6] = w * 0.115926;
    }
    double speechPower = 0.0, noisePower = 0.0;
    for (std::size_t n = 0; n < samples; ++n) {
        speechPower += speech[n] * speech[n];
        noisePower += noise[n] * noise[n];
    }
    const double noiseGain = std::sqrt(speechPower / (noisePower * std::pow(10.0, 0.5)));
    std::vector<double> mix(samples);
    double peak = 1e-12;
    for (std::size_t n = 0; n < samples; ++n) {
        mix[n] = speech[n] + noiseGain * noise[n];
        peak = std::max(peak, std::abs(mix[n]));
    }
    std::vector<float> out(samples);
    for (std::size_t n = 0; n < samples; ++n)
        out[n] = static_cast<float>(0.5 * mix[n] / peak);
    return out;
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown";
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double levelDb(const std::vector<float>& x) {
    double sum = 1e-20;
    for (const float v : x)
        sum += static_cast<double>(v) * static_cast<double>(v);
    return 10.0 * std::log10(sum / static_cast<double>(x.size()));
}

struct Stats {
    double best, median, worst;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    return {v.front(), median, v.back()};
}

std::optional<calmora::nn::WeightFormat> parseWeightFormat(const std::string& text) {
    using calmora::nn::WeightFormat;
    if (text == "float32") return WeightFormat::Float32;
    if (text == "float16") return WeightFormat::Float16;
    if (text == "int8") return WeightFormat::Int8;
    if (text == "int16") return WeightFormat::Int16;
    return std::nullopt;
}

const char* weightFormatName(calmora::nn::WeightFormat format) {
    switch (format) {
    case calmora::nn::WeightFormat::Float32:
        return "float32";
    case calmora::nn::WeightFormat::Float16:
        return "float16";
    case calmora::nn::WeightFormat::Int8:
        return "int8";
    case calmora::nn::WeightFormat::Int16:
        return "int16";
    }
    return "?";
}

bool parseNumber(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value);
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 30.0, passes = 7.0, evictMib = 8.0, limitDb = 100.0;
    bool flushDenormals = true;
    std::optional<calmora::nn::WeightFormat> weights, decoderWeights;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        double* target = arg == "--seconds"     ? &seconds
                         : arg == "--passes"    ? &passes
                         : arg == "--evict-mib" ? &evictMib
                         : arg == "--limit"     ? &limitDb
                                                : nullptr;
        if (target != nullptr) {
            if (i + 1 >= argc || !parseNumber(argv[i + 1], *target)) {
                std::fprintf(stderr, "%s needs a number.\n", arg.c_str());
                return 2;
            }
            ++i;
        } else if (arg == "--keep-denormals") {
            flushDenormals = false;
        } else if (arg == "--weights" || arg == "--decoder-weights") {
            const auto format = i + 1 < argc ? parseWeightFormat(argv[i + 1])
                                             : std::optional<calmora::nn::WeightFormat>();
            if (!format) {
                std::fprintf(stderr, "%s needs float32, float16, int8 or int16.\n", arg.c_str());
                return 2;
            }
            (arg == "--weights" ? weights : decoderWeights) = format;
            ++i;
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--passes N] [--evict-mib M] [--limit DB] "
                         "[--keep-denormals] [--weights F] [--decoder-weights F] [in.wav ...]\n",
                         argv[0]);
            return 2;
        } else {
            files.push_back(arg);
        }
    }
    if (seconds < 1.0 || passes < 1.0 || evictMib < 0.0) {
        std::fprintf(stderr, "The input must last at least 1 s and there must be a pass.\n");
        return 2;
    }
    const auto hops = static_cast<std::size_t>(seconds * kSampleRateHz) / kHop;
    const std::size_t samples = hops * kHop;

    std::vector<float> input;
    if (files.empty()) {
        input = syntheticMixture(samples);
    } else {
        for (const auto& path : files) {
            std::string error;
            const auto wav = calmora::bench::readWav(path, error);
            if (!wav) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            if (wav->sampleRateHz != 48000 || wav->channels != 1) {
                std::fprintf(stderr, "%s is %u Hz with %u channels; 48000 Hz mono is needed.\n",
                             path.c_str(), wav->sampleRateHz, unsigned{wav->channels});
                return 1;
            }
            input.insert(input.end(), wav->samples.begin(), wav->samples.end());
        }
        if (input.size() < samples) {
            std::fprintf(stderr, "The files hold %.1f s; %.1f s are needed.\n",
                         static_cast<double>(input.size()) / kSampleRateHz, seconds);
            return 1;
        }
        input.resize(samples);
    }

    if (flushDenormals) _mm_setcsr(_mm_getcsr() | 0x8040u); // FTZ | DAZ, as the DSP thread

    Ours engineOurs(static_cast<float>(limitDb));
    OursWithWeights chosenOurs(static_cast<float>(limitDb), weights, decoderWeights);
    const bool chosen = weights || decoderWeights;
    Rnnoise rnnoise;
    std::array<System*, 2> systems = {chosen ? static_cast<System*>(&chosenOurs) : &engineOurs,
                                      &rnnoise};
    std::array<std::vector<float>, 2> outputs = {std::vector<float>(samples),
                                                 std::vector<float>(samples)};
    calmora::bench::CacheEvictor evictor(static_cast<std::size_t>(evictMib));
    const bool cold = evictMib > 0.0;

    std::printf("CPU %s, on core %d; load average %s\n", cpuModel().c_str(), sched_getcpu(),
                loadAverage().c_str());
    std::printf("input %.1f s (%zu hops of %zu samples) %s; limit %.0f dB; denormals %s; "
                "eviction %.0f MiB\n",
                static_cast<double>(samples) / kSampleRateHz, hops, kHop,
                files.empty() ? "synthetic" : "from files", limitDb,
                flushDenormals ? "flushed" : "kept", evictMib);
    // Without --weights or --decoder-weights this record holds the engine's own formats.
    const calmora::df::RuntimeParams& runtime = chosenOurs.runtime();
    const auto encoder = runtime.weight_format;
    const auto erbDecoder = runtime.decoder_weight_format.value_or(encoder);
    const auto dfDecoder = runtime.df_decoder_weight_format.value_or(erbDecoder);
    std::printf("our weights: encoder %s, ERB decoder %s, deep-filter decoder %s%s\n",
                weightFormatName(encoder), weightFormatName(erbDecoder),
                weightFormatName(dfDecoder), chosen ? "" : " (the engine's, through cdsp_create)");

    auto startBoth = [&systems]() {
        for (System* system : systems) {
            if (!system->start()) {
                std::fprintf(stderr, "%s could not be created.\n", system->name());
                return false;
            }
        }
        return true;
    };
    auto stopBoth = [&systems]() {
        for (System* system : systems)
            system->stop();
    };

    // One untimed pass: code, tables and allocator warm; output levels for a sanity check.
    if (!startBoth()) return 1;
    runWarm(systems, input, outputs, kBlockHops);
    stopBoth();
    const double inputLevelDb = levelDb(input);
    std::printf("output level against input: ours %+.1f dB, RNNoise %+.1f dB\n",
                levelDb(outputs[0]) - inputLevelDb, levelDb(outputs[1]) - inputLevelDb);

    // results[system][mode]: mode 0 warm wall, 1 warm CPU, 2 cold wall; ratios[mode] per pass.
    std::array<std::array<std::vector<double>, 3>, 2> results;
    std::array<std::vector<double>, 3> ratios;
    std::printf("\nus per hop   ours warm (cpu)   RNNoise warm (cpu)   ours cold   RNNoise cold\n");
    const auto passCount = static_cast<int>(passes);
    for (int p = 0; p < passCount; ++p) {
        if (!startBoth()) return 1;
        const PassTimes warm = runWarm(systems, input, outputs, kBlockHops);
        stopBoth();
        PassTimes coldTimes;
        if (cold) {
            if (!startBoth()) return 1;
            coldTimes = runCold(systems, input, outputs, evictor);
            stopBoth();
        }
        for (std::size_t s = 0; s < 2; ++s) {
            results[s][0].push_back(warm.wallUs[s]);
            results[s][1].push_back(warm.cpuUs[s]);
            results[s][2].push_back(coldTimes.wallUs[s]);
        }
        ratios[0].push_back(warm.wallUs[0] / warm.wallUs[1]);
        ratios[1].push_back(warm.cpuUs[0] / warm.cpuUs[1]);
        if (cold) ratios[2].push_back(coldTimes.wallUs[0] / coldTimes.wallUs[1]);
        std::printf("pass %-2d     %7.1f (%6.1f)   %7.1f (%6.1f)      %9.1f   %12.1f\n", p + 1,
                    warm.wallUs[0], warm.cpuUs[0], warm.wallUs[1], warm.cpuUs[1],
                    coldTimes.wallUs[0], coldTimes.wallUs[1]);
    }

    const double hopUs = 1e6 * static_cast<double>(kHop) / kSampleRateHz;
    std::printf("\n%-24s %8s %8s %8s   %s\n", "us per 10 ms hop", "best", "median", "worst",
                "share of one core (median)");
    const char* modeNames[3] = {"warm", "warm, CPU time", "cold"};
    for (std::size_t m = 0; m < 3; ++m) {
        if (m == 2 && !cold) break;
        std::array<Stats, 2> st = {stats(results[0][m]), stats(results[1][m])};
        for (std::size_t s = 0; s < 2; ++s) {
            const std::string label = std::string(systems[s]->name()) + " " + modeNames[m];
            std::printf("%-24s %8.1f %8.1f %8.1f   %.4f\n", label.c_str(), st[s].best, st[s].median,
                        st[s].worst, st[s].median / hopUs);
        }
        // Best against best, median against median, and the spread of the passes' own ratios.
        const Stats paired = stats(ratios[m]);
        std::printf("%-24s %8.2f %8.2f            per pass %.2f (%.2f-%.2f)\n", "  ours/RNNoise",
                    st[0].best / st[1].best, st[0].median / st[1].median, paired.median,
                    paired.best, paired.worst);
    }
    std::printf("load average at the end %s\n", loadAverage().c_str());
    return 0;
}
