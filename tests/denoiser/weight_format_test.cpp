// The suppressor with its networks' matrix-vector weights stored in reduced precision, against
// the float weights, on real speech in real street noise (tests/data/denoiser/make_speech_clip.py).
#include "denoiser/df_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace calmora::df {
namespace {

std::vector<float> speechInNoise() {
    std::ifstream f(std::string(CALMORA_DENOISER_TEST_DATA) + "/speech_street_0db.s16",
                    std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
        const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        samples[i] = static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f;
    }
    return samples;
}

std::vector<float> denoise(const RuntimeParams& runtime, const std::vector<float>& input) {
    auto built = DfModel::new_(DfParams::default_(), runtime);
    EXPECT_TRUE(built.ok()) << built.error().message();
    if (!built.ok()) return {};
    DfModel model = std::move(built).value();
    const std::size_t hop = model.hop_size();
    // The whole input comes out: it lags by 1,440 samples (three hops).
    const std::size_t hops = input.size() / hop + 3;
    std::vector<float> in(hops * hop, 0.0f), out(hops * hop, 0.0f);
    std::copy(input.begin(), input.end(), in.begin());
    for (std::size_t h = 0; h < hops; ++h) {
        auto r =
            model.process({in.data() + h * hop, 1, hop, hop}, {out.data() + h * hop, 1, hop, hop});
        EXPECT_TRUE(r.ok());
    }
    return out;
}

// Scale-invariant signal-to-distortion ratio of `estimate` against `reference`, in dB.
double siSdr(const std::vector<float>& reference, const std::vector<float>& estimate) {
    double rr = 0.0, re = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        rr += double{reference[i]} * reference[i];
        re += double{reference[i]} * estimate[i];
    }
    const double alpha = re / rr;
    double target = 0.0, noise = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double t = alpha * reference[i];
        target += t * t;
        noise += (estimate[i] - t) * (estimate[i] - t);
    }
    return 10.0 * std::log10(target / noise);
}

TEST(DfWeightFormat, HalfFloatWeightsAndTheDefaultStayWithin40DbOfFloatOnSpeechInNoise) {
    const std::vector<float> input = speechInNoise();
    ASSERT_EQ(input.size(), 144000u);
    RuntimeParams floats;
    floats.weight_format = nn::WeightFormat::Float32;
    const std::vector<float> reference = denoise(floats, input);
    ASSERT_FALSE(reference.empty());
    // The suppressor does its work on this clip (the comparison is not between two silences).
    double inEnergy = 0.0, outEnergy = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        inEnergy += double{input[i]} * input[i];
        outEnergy += double{reference[i + 1440]} * reference[i + 1440];
    }
    EXPECT_LT(outEnergy, 0.7 * inEnergy);
    EXPECT_GT(outEnergy, 0.05 * inEnergy);

    RuntimeParams halves;
    halves.weight_format = nn::WeightFormat::Float16;
    const RuntimeParams defaults;
    for (const auto& [name, runtime] :
         {std::pair{"half floats", halves}, std::pair{"default", defaults}}) {
        SCOPED_TRACE(name);
        const std::vector<float> reduced = denoise(runtime, input);
        ASSERT_EQ(reduced.size(), reference.size());
        EXPECT_GE(siSdr(reference, reduced), 40.0);
    }
}

} // namespace
} // namespace calmora::df
