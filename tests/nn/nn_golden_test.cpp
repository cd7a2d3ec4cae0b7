// Streamed outputs of the engine, frame by frame, against PyTorch's batch outputs.
#include "nn_fixture.h"

#include "nn/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace calmora::nn::test {
namespace {

constexpr float kTolerance = 2e-5f;

struct Streamed {
    std::vector<std::vector<std::vector<float>>> outputs; // [output][call] -> frame
};

Streamed stream(State& state, const Fixture& fx) {
    Streamed s;
    s.outputs.resize(fx.outputs.size());
    const std::int64_t frames = fx.inputs[0].frames();
    std::vector<TensorView> outs(fx.outputs.size());
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<std::vector<float>> in;
        std::vector<TensorView> views;
        for (std::size_t i = 0; i < fx.inputs.size(); ++i)
            in.push_back(fx.inputs[i].frame(t));
        for (std::size_t i = 0; i < fx.inputs.size(); ++i)
            views.push_back({in[i].data(), state.plan().inputShape(i)});
        EXPECT_TRUE(state.run(views, outs));
        for (std::size_t k = 0; k < outs.size(); ++k) {
            const auto v = outs[k].values();
            s.outputs[k].emplace_back(v.begin(), v.end());
        }
    }
    return s;
}

// Largest |streamed - batch| over every frame the stream has produced, with the output of call t
// compared to batch frame t - delay.
float maxError(const Streamed& s, const Fixture& fx, const Plan& plan, std::size_t k) {
    const std::int64_t delay = plan.outputDelay(k);
    float err = 0.0f;
    for (std::int64_t t = delay; t < static_cast<std::int64_t>(s.outputs[k].size()); ++t) {
        const auto expected = fx.outputs[k].frame(t - delay);
        const auto& got = s.outputs[k][static_cast<std::size_t>(t)];
        EXPECT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
            err = std::max(err, std::fabs(got[i] - expected[i]));
        }
    }
    return err;
}

struct Case {
    const char* name;
    std::vector<std::int64_t> delays;
};

const Case kCases[] = {
    {"conv_stack", {0, 0}},  // causal 3x3, batch norm, depthwise kernel 2 with stride 2, transposed
    {"lookahead", {2, 2}},   // symmetric time padding (lookahead 1) aligned with a 2-frame shift
    {"recurrent", {0}},      // linear, grouped linear (batched MatMul), GRU, residual
    {"conv_to_gru", {0, 0}}, // conv -> permute/reshape -> GRU -> concat with a second input
    {"conv1d_gemm", {0}},    // dilated causal 1-D conv, time on the rows of a Gemm
    {"misc", {0, 0, 0, 0}},  // split, expand, div, clip, mean, gather, flatten, constant x runtime
    // The product's own three networks (small width, random weights, the product's export).
    {"kestrin_enc", {0, 0, 0, 0, 0, 0, 0}},
    {"kestrin_erb_dec", {0}},
    {"kestrin_df_dec", {0}},
};

TEST(NnGolden, StreamedOutputsMatchBatchOutputsShiftedByTheirDelay) {
    for (const Case& c : kCases) {
        // As converted (every node as the exporter wrote it), optimised with the fastest kernels
        // of this CPU, and optimised with the baseline x86-64 kernels.
        for (int variant = 0; variant < 3; ++variant) {
            const bool optimise = variant > 0;
            kernels::useAvx2(variant != 2);
            SCOPED_TRACE(std::string(c.name) + (variant == 0   ? " as converted"
                                                : variant == 1 ? " optimised"
                                                               : " optimised, baseline kernels"));
            const Fixture fx = loadFixture(c.name);
            Model model = preparedModel(c.name, fx, optimise);
            auto plan = model.plan();
            ASSERT_TRUE(plan.ok()) << plan.error().message();
            State state = (*plan)->makeState();
            const Streamed s = stream(state, fx);
            for (std::size_t k = 0; k < fx.outputs.size(); ++k) {
                SCOPED_TRACE(fx.outputs[k].name);
                EXPECT_EQ((*plan)->outputDelay(k), c.delays[k]);
                EXPECT_EQ(model.outputDelay(k), c.delays[k]);
                EXPECT_LT(maxError(s, fx, **plan, k), kTolerance);
            }
        }
    }
    kernels::useAvx2(true);
}

TEST(NnGolden, ResetStartsAFreshStreamAndStatesOfOnePlanAreIndependent) {
    const Fixture fx = loadFixture("conv_to_gru");
    Model model = preparedModel("conv_to_gru", fx, true);
    auto plan = model.plan();
    ASSERT_TRUE(plan.ok());
    State a = (*plan)->makeState();
    State b = (*plan)->makeState();
    const Streamed first = stream(a, fx);
    // b runs a different stream in between; a, after reset, must repeat itself exactly.
    Fixture other = fx;
    for (auto& in : other.inputs)
        for (float& v : in.data)
            v = -v;
    stream(b, other);
    a.reset();
    const Streamed again = stream(a, fx);
    EXPECT_EQ(first.outputs, again.outputs);
    EXPECT_LT(maxError(again, fx, **plan, 1), kTolerance);
}

TEST(NnGolden, InputsWrittenInPlaceRunLikeCopiedInputs) {
    const Fixture fx = loadFixture("recurrent");
    Model model = preparedModel("recurrent", fx, true);
    auto plan = model.plan();
    ASSERT_TRUE(plan.ok());
    State state = (*plan)->makeState();
    std::vector<TensorView> outs(1);
    float err = 0.0f;
    for (std::int64_t t = 0; t < fx.inputs[0].frames(); ++t) {
        const auto frame = fx.inputs[0].frame(t);
        TensorViewMut in = state.input(0);
        ASSERT_EQ(in.values().size(), frame.size());
        std::copy(frame.begin(), frame.end(), in.data);
        ASSERT_TRUE(state.runInPlace(outs));
        const auto expected = fx.outputs[0].frame(t);
        for (std::size_t i = 0; i < expected.size(); ++i)
            err = std::max(err, std::fabs(outs[0].data[i] - expected[i]));
    }
    EXPECT_LT(err, kTolerance);
}

TEST(NnGolden, AddedReductionProductAndConstantNodesStream) {
    const Fixture fx = loadFixture("conv_stack");
    Model model = preparedModel("conv_stack", fx, false);
    ASSERT_TRUE(model.addReduce("mask_max", ReduceOp::Max, "mask", {1}).ok());
    ASSERT_TRUE(model.addReduce("mask_sum", ReduceOp::Sum, "mask", {-3}).ok());
    ASSERT_TRUE(model.addConstant("third", Tensor(Shape{1, 1, 1, 1}, {1.0f / 3.0f})).ok());
    ASSERT_TRUE(model.addBinary("mask_mean", BinaryOp::Mul, "mask_sum", "third").ok());
    ASSERT_TRUE(model.selectOutputs({"mask_max", "mask_mean"}).ok());
    EXPECT_EQ(model.outputShape(0), (Shape{1, 1, 1, 16}));
    ASSERT_TRUE(model.optimize().ok());
    auto plan = model.plan();
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    State state = (*plan)->makeState();
    const FixtureTensor& in = fx.inputs[0];
    const FixtureTensor& mask = fx.outputs[0]; // [1, 3, T, 16]
    std::vector<TensorView> outs(2);
    for (std::int64_t t = 0; t < in.frames(); ++t) {
        const auto frame = in.frame(t);
        const TensorView view{frame.data(), (*plan)->inputShape(0)};
        ASSERT_TRUE(state.run({&view, 1}, outs));
        const auto m = mask.frame(t); // [3][16]
        for (std::size_t f = 0; f < 16; ++f) {
            const float mx = std::max({m[f], m[16 + f], m[32 + f]});
            const float mean = (m[f] + m[16 + f] + m[32 + f]) / 3.0f;
            EXPECT_NEAR(outs[0].data[f], mx, kTolerance);
            EXPECT_NEAR(outs[1].data[f], mean, kTolerance);
        }
    }
}

} // namespace
} // namespace calmora::nn::test
