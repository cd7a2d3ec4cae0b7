// Matrix-vector products with half-float and 8-bit weights: the conversions, the kernels of both
// instruction sets against a double-precision reference, and whole networks against PyTorch.
#include "nn_fixture.h"

#include "nn/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace calmora::nn::test {
namespace {

using kernels::WeightMatrix;

// Each case pins one edge of the 16-bit half format. For example, 65520 lies midway between 65504,
// the largest finite half, and 65536, so plain rounding would give infinity; the expected 0x7bff
// shows that the conversion clamps instead, and it does the same to an infinite input.
TEST(NnWeightFormat, HalfConversionRoundsToNearestEvenAndSaturates) {
    struct Case {
        float in;
        std::uint16_t half;
    };
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3c00},
        {-2.5f, 0xc100},
        {65504.0f, 0x7bff},
        {65519.0f, 0x7bff}, // rounds down to the largest half
        {65520.0f, 0x7bff}, // would round to infinity: saturates
        {1e9f, 0x7bff},
        {-std::numeric_limits<float>::infinity(), 0xfbff},
        {0x1p-14f, 0x0400},        // smallest normal
        {0x1p-24f, 0x0001},        // smallest subnormal
        {0x1p-25f, 0x0000},        // half of it: ties to even (zero)
        {0x1.8p-25f, 0x0001},      // above the tie
        {1.0f + 0x1p-11f, 0x3c00}, // tie between 1 and 1 + 2^-10: to even
        {1.0f + 0x1.8p-11f, 0x3c01},
        {1.0f + 0x3p-11f, 0x3c02}, // tie between 1 + 2^-10 and 1 + 2^-9: to even
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(kernels::floatToHalf(c.in), c.half);
    }
    // Only the five exponent bits and the top mantissa bit are compared, which marks a quiet NaN;
    // the sign and the remaining payload bits may take any value.
    EXPECT_EQ(kernels::floatToHalf(std::numeric_limits<float>::quiet_NaN()) & 0x7e00, 0x7e00);
    // Every finite half converts to a float and back unchanged.
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        // An exponent of all ones means infinity or NaN. Infinity cannot make the round trip
        // because floatToHalf saturates it to 0x7bff or 0xfbff, so these 2048 patterns are left
        // out and 63488 are checked.
        if ((h & 0x7c00) == 0x7c00) continue;
        const float f = kernels::halfToFloat(static_cast<std::uint16_t>(h));
        ASSERT_EQ(kernels::floatToHalf(f), h) << h;
    }
    EXPECT_EQ(kernels::halfToFloat(0x0001), 0x1p-24f);
    EXPECT_EQ(kernels::halfToFloat(0xfbff), -65504.0f);
    // The way back still understands infinity, although floatToHalf never produces it from a
    // number.
    EXPECT_TRUE(std::isinf(kernels::halfToFloat(0x7c00)));
}

// The weight the format stores for w (what the product must compute with).
float stored(const WeightMatrix& m, float w, std::int64_t column) {
    switch (m.format) {
    case WeightFormat::Float16: {
        const std::uint16_t h = kernels::floatToHalf(w);
        // Zero exponent bits mean zero or a subnormal half, and the product counts both as 0. The
        // test weight 3e-6 is below 2^-14 (about 6.1e-5), so it adds nothing to the reference sum.
        return (h & 0x7c00) == 0 ? 0.0f : kernels::halfToFloat(h);
    }
    case WeightFormat::Int8:
    case WeightFormat::Int16: {
        const float top = m.format == WeightFormat::Int8 ? 127.0f : 32767.0f;
        // Integer formats keep one scale per output, so `column` is the output index and not the
        // input index.
        const float s = m.scale[static_cast<std::size_t>(column)];
        // The weight becomes a whole number of steps, limited to the symmetric range, and is then
        // scaled back. With a scale of 0.01, 0.126 is 12.6 steps, rounds to 13 and is used as
        // 0.13. A scale of 0 yields 0 without dividing by it.
        return s > 0.0f ? std::clamp(std::nearbyint(w / s), -top, top) * s : 0.0f;
    }
    case WeightFormat::Float32:
        break;
    }
    return w;
}

TEST(NnWeightFormat, ProductsComputeWithTheStoredWeightsOnBothInstructionSets) {
    // The fixed seed repeats the same weights on each run, so a failing shape can be reproduced.
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    // Pairs of {inputs k, outputs n}. The output counts fall just below, on and just above
    // multiples of 16 (15, 16, 17 and 63, 64, 65), where code that works in vector-sized blocks
    // has to handle leftover columns.
    const std::int64_t shapes[][2] = {{1, 1},    {7, 15},  {3, 16},   {64, 17},
                                      {300, 63}, {64, 64}, {129, 65}, {256, 200}};
    for (bool avx2 : {true, false}) {
        kernels::useAvx2(avx2);
        for (WeightFormat format : {WeightFormat::Float32, WeightFormat::Float16,
                                    WeightFormat::Int8, WeightFormat::Int16}) {
            for (const auto& shape : shapes) {
                const std::int64_t k = shape[0], n = shape[1];
                // With stride 3 the product must read x[0], x[3], x[6] and so on. The entries
                // between them are random too, so reading x without the stride changes the sums.
                for (const std::int64_t xStride : {1, 3}) {
                    SCOPED_TRACE(testing::Message()
                                 << (avx2 ? "avx2 " : "baseline ") << static_cast<int>(format)
                                 << " k " << k << " n " << n << " stride " << xStride);
                    // Weights as a PyTorch linear layer stores them: [n][k], row = one output;
                    // one tiny weight (a half subnormal) and one beyond the half range.
                    std::vector<float> w(static_cast<std::size_t>(n * k));
                    for (float& v : w)
                        v = dist(rng);
                    w[0] = 3e-6f;
                    // As a half float this saturates to 65504, and stored() gives the reference
                    // that same value. For the 1 by 1 shape it overwrites the tiny weight, since
                    // both are the same element.
                    if (format != WeightFormat::Int8) w.back() = 7e4f;
                    std::vector<float> x(static_cast<std::size_t>(k * xStride)),
                        bias(static_cast<std::size_t>(n));
                    for (float& v : x)
                        v = dist(rng);
                    for (float& v : bias)
                        v = dist(rng);
                    // The last two numbers are the steps through w: 1 between the inputs of one
                    // output and k between outputs, matching the index c * k + r used for the
                    // reference below.
                    const WeightMatrix m = WeightMatrix::pack(w.data(), k, n, 1, k, format);
                    // The 0.5 is there to be added to: with accumulate set, the result must
                    // include what y already held, which is why the reference also starts from
                    // 0.5.
                    std::vector<float> y(static_cast<std::size_t>(n) + 1, 0.5f);
                    y.back() = 123.0f; // past the end: untouched
                    kernels::matvec(x.data(), xStride, m, bias.data(), y.data(), kernels::Act::None,
                                    /*accumulate=*/true);
                    EXPECT_EQ(y.back(), 123.0f);
                    for (std::int64_t c = 0; c < n; ++c) {
                        // `mag` sums the absolute terms, so the tolerance follows the size of what
                        // was added and not a result in which large terms may have cancelled.
                        // Starting at 1.0 keeps the tolerance at 2e-6 or more; terms adding up to
                        // 20 allow 4.2e-5.
                        double ref = 0.5 + bias[static_cast<std::size_t>(c)], mag = 1.0;
                        for (std::int64_t r = 0; r < k; ++r) {
                            const double p = double{x[static_cast<std::size_t>(r * xStride)]} *
                                             stored(m, w[static_cast<std::size_t>(c * k + r)], c);
                            ref += p;
                            mag += std::fabs(p);
                        }
                        ASSERT_NEAR(y[static_cast<std::size_t>(c)], ref, 2e-6 * mag) << c;
                    }
                }
            }
        }
    }
    // The instruction set is a process-wide choice and the loop ends with it off, so it is
    // switched on again for the tests that follow.
    kernels::useAvx2(true);
}

TEST(NnWeightFormat, ActivationAndStorageFollowTheFormat) {
    // [2 outputs][2 inputs], exact in every format (int8 scales of 1)
    const std::vector<float> w = {1.0f, -127.0f, 2.0f, 127.0f};
    const std::vector<float> x = {1.0f, 1.0f};
    for (WeightFormat format : {WeightFormat::Float32, WeightFormat::Float16, WeightFormat::Int8}) {
        SCOPED_TRACE(static_cast<int>(format));
        const WeightMatrix m = WeightMatrix::pack(w.data(), 2, 2, 1, 2, format);
        float y[2] = {};
        kernels::matvec(x.data(), 1, m, nullptr, y, kernels::Act::Relu);
        EXPECT_EQ(y[0], 0.0f); // 1 - 127, through the ReLU
        EXPECT_EQ(y[1], 129.0f);
    }
    const std::vector<float> big(256 * 256, 0.25f);
    const auto bytes = [&](WeightFormat f) {
        return WeightMatrix::pack(big.data(), 256, 256, 256, 1, f).bytes();
    };
    // Float formats need only the weights, while integer formats add one 4-byte scale for each of
    // the 256 outputs: Int8 takes 65536 + 1024 = 66560 bytes.
    EXPECT_EQ(bytes(WeightFormat::Float32), 256u * 256u * 4u);
    EXPECT_EQ(bytes(WeightFormat::Float16), 256u * 256u * 2u);
    EXPECT_EQ(bytes(WeightFormat::Int8), 256u * 256u + 256u * 4u);
    EXPECT_EQ(bytes(WeightFormat::Int16), 256u * 256u * 2u + 256u * 4u);
}

// Largest |streamed - batch| over every output and frame, relative to the largest |batch| value.
double relativeError(const Plan& plan, const Fixture& fx) {
    // A fresh state carries no history from an earlier run, which the comparison with the batch
    // result from frame 0 relies on.
    State state = plan.makeState();
    const std::int64_t frames = fx.inputs[0].frames();
    std::vector<TensorView> outs(fx.outputs.size());
    double err = 0.0, peak = 0.0;
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<std::vector<float>> in;
        std::vector<TensorView> views;
        for (std::size_t i = 0; i < fx.inputs.size(); ++i)
            in.push_back(fx.inputs[i].frame(t));
        // The views point into the vectors held by `in`, so they are built once it is complete,
        // and `in` must live until run() returns.
        for (std::size_t i = 0; i < fx.inputs.size(); ++i)
            views.push_back({in[i].data(), plan.inputShape(i)});
        // EXPECT is needed here because the ASSERT macros return without a value, which a function
        // returning double cannot do.
        EXPECT_TRUE(state.run(views, outs));
        for (std::size_t k = 0; k < outs.size(); ++k) {
            const std::int64_t delay = plan.outputDelay(k);
            // A delayed output lags the batch result. With a delay of 2, calls 0 and 1 have
            // nothing to compare and call 5 is checked against frame 3; the last two batch frames
            // are not reached.
            if (t < delay) continue;
            const auto expected = fx.outputs[k].frame(t - delay);
            const auto got = outs[k].values();
            for (std::size_t i = 0; i < expected.size(); ++i) {
                err = std::max(err, double{std::fabs(got[i] - expected[i])});
                peak = std::max(peak, double{std::fabs(expected[i])});
            }
        }
    }
    // Error and peak are each taken over all outputs together, so an output with small values is
    // judged against the largest value of any output.
    return err / peak;
}

TEST(NnWeightFormat, NetworksWithReducedWeightsStayCloseToPyTorch) {
    // Networks with fully connected or recurrent layers. Measured: at most 3.2e-4 with half
    // floats, 7.9e-3 with 8-bit and 1.8e-5 with 16-bit weights (float: 4e-7); the bounds leave a
    // margin of ten.
    for (const char* name :
         {"recurrent", "conv_to_gru", "kestrin_enc", "kestrin_erb_dec", "kestrin_df_dec"}) {
        const Fixture fx = loadFixture(name);
        const Model model = preparedModel(name, fx, true);
        auto floats = model.plan();
        ASSERT_TRUE(floats.ok()) << floats.error().message();
        for (WeightFormat format :
             {WeightFormat::Float16, WeightFormat::Int8, WeightFormat::Int16}) {
            SCOPED_TRACE(std::string(name) + " format " + std::to_string(static_cast<int>(format)));
            PlanOptions options;
            options.matrixWeights = format;
            auto reduced = model.plan(options);
            ASSERT_TRUE(reduced.ok()) << reduced.error().message();
            // The strict comparison also proves that the reduced format was really used: a plan
            // that fell back to float would have the same size.
            EXPECT_LT((*reduced)->weightBytes(), (*floats)->weightBytes());
            // The last branch catches every other format, so a format added to the loop gets the
            // tight 16-bit bound unless it is given its own.
            const double bound = format == WeightFormat::Float16 ? 3e-3
                                 : format == WeightFormat::Int8  ? 8e-2
                                                                 : 2e-4;
            EXPECT_LT(relativeError(**reduced, fx), bound);
        }
    }
}

TEST(NnWeightFormat, HalfFloatsFallBackToFloatWithoutHardwareConversion) {
    const Fixture fx = loadFixture("recurrent");
    const Model model = preparedModel("recurrent", fx, true);
    PlanOptions options;
    options.matrixWeights = WeightFormat::Float16;
    // The switch must be off before plan() is called, because the storage format is settled there.
    kernels::useAvx2(false);
    auto plan = model.plan(options);
    auto floats = model.plan();
    // Restored ahead of the ASSERT, which leaves the test at once when it fails.
    kernels::useAvx2(true);
    ASSERT_TRUE(plan.ok() && floats.ok());
    // Equal sizes show the fallback, since half-float matrices would take two bytes per weight
    // instead of four.
    EXPECT_EQ((*plan)->weightBytes(), (*floats)->weightBytes());
}

} // namespace
} // namespace calmora::nn::test
