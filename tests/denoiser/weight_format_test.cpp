// The suppressor with its networks' matrix-vector weights stored in reduced precision, against
// the float weights, on real speech in real street noise (tests/data/denoiser/make_speech_clip.py).
#include "denoiser/df_model.h"
#include "nn/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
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

// The output, and the local SNR of every hop when `lsnrDb` is given.
std::vector<float> denoise(const RuntimeParams& runtime, const std::vector<float>& input,
                           std::vector<float>* lsnrDb = nullptr) {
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
        if (lsnrDb != nullptr && r.ok()) lsnrDb->push_back(r.value());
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

RuntimeParams withWeights(nn::WeightFormat encoder, std::optional<nn::WeightFormat> decoders,
                          std::optional<nn::WeightFormat> dfDecoder = std::nullopt) {
    RuntimeParams runtime;
    runtime.weight_format = encoder;
    runtime.decoder_weight_format = decoders;
    runtime.df_decoder_weight_format = dfDecoder;
    return runtime;
}

TEST(DfWeightFormat, ReducedWeightsAndTheDefaultStayWithin40DbOfFloatOnSpeechInNoise) {
    const std::vector<float> input = speechInNoise();
    ASSERT_EQ(input.size(), 144000u);
    std::vector<float> floatLsnrDb;
    const std::vector<float> reference =
        denoise(withWeights(nn::WeightFormat::Float32, std::nullopt), input, &floatLsnrDb);
    ASSERT_FALSE(reference.empty());
    // The suppressor does its work on this clip (the comparison is not between two silences).
    double inEnergy = 0.0, outEnergy = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        inEnergy += double{input[i]} * input[i];
        outEnergy += double{reference[i + 1440]} * reference[i + 1440];
    }
    EXPECT_LT(outEnergy, 0.7 * inEnergy);
    EXPECT_GT(outEnergy, 0.05 * inEnergy);

    // A float encoder gives the float path's local SNR to the bit, hence its gate decisions,
    // whatever the decoders store.
    struct Case {
        const char* name;
        RuntimeParams runtime;
        bool floatEncoder;
    };
    const Case cases[] = {
        {"half floats", withWeights(nn::WeightFormat::Float16, std::nullopt), false},
        {"float encoder, half-float decoders",
         withWeights(nn::WeightFormat::Float32, nn::WeightFormat::Float16), true},
        {"default", RuntimeParams{}, true},
        {"float encoder, half-float ERB decoder, float deep-filter decoder",
         withWeights(nn::WeightFormat::Float32, nn::WeightFormat::Float16,
                     nn::WeightFormat::Float32),
         true},
        {"float encoder, half-float ERB decoder, 16-bit deep-filter decoder",
         withWeights(nn::WeightFormat::Float32, nn::WeightFormat::Float16,
                     nn::WeightFormat::Int16),
         true},
    };
    std::vector<std::vector<float>> outputs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> lsnrDb;
        const std::vector<float> reduced = denoise(c.runtime, input, &lsnrDb);
        ASSERT_EQ(reduced.size(), reference.size());
        const double score = siSdr(reference, reduced);
        EXPECT_GE(score, 40.0);
        if (c.floatEncoder) {
            EXPECT_EQ(lsnrDb, floatLsnrDb);
        }
        // Where half floats are converted in hardware the decoders do store them: the output is
        // not the float path's (elsewhere a plan keeps float weights).
        if (nn::kernels::halfInHardware()) {
            EXPECT_TRUE(std::isfinite(score));
        }
        outputs.push_back(reduced);
    }
    // The deep-filter decoder's own format is honoured: keeping it on floats changes the output
    // of half-float decoders.
    if (nn::kernels::halfInHardware()) {
        EXPECT_NE(outputs[3], outputs[1]);
    }
}

} // namespace
} // namespace calmora::df
