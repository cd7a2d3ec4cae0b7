// Failures of preparing a network: each is an Error naming what failed.
#include "nn_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace calmora::nn::test {
namespace {

using ::testing::HasSubstr;

TEST(NnErrors, BytesThatAreNotOnnxAreRejected) {
    const std::string texts[] = {"", "this is not an ONNX model",
                                 std::string("\x08\x07\x3a\xff\xff\xff\x0f", 7)};
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        auto m = Model::fromBytes(t.data(), t.size());
        ASSERT_FALSE(m.ok());
        EXPECT_THAT(m.error().message(), HasSubstr("not a readable ONNX model"));
    }
    // A real model cut short.
    auto bytes = fixtureOnnx("recurrent");
    // Half of a genuine file keeps a valid start, so the refusal must come from the missing
    // remainder and not from the first bytes.
    bytes.resize(bytes.size() / 2);
    auto cut = Model::fromBytes(bytes);
    ASSERT_FALSE(cut.ok());
    EXPECT_THAT(cut.error().message(), HasSubstr("not a readable ONNX model"));
}

TEST(NnErrors, UnknownNamesAreRejected) {
    auto m = Model::fromBytes(fixtureOnnx("recurrent"));
    ASSERT_TRUE(m.ok());
    // The message must quote 'nope', the name that failed, and not the "x" listed before it.
    const Status in = m->selectInputs({"x", "nope"});
    ASSERT_FALSE(in.ok());
    EXPECT_THAT(in.error().message(), HasSubstr("'nope'"));
    // The call above raised no complaint about "x", so what is refused here is the repetition.
    EXPECT_FALSE(m->selectInputs({"x", "x"}).ok());
    const Status out = m->selectOutputs({"missing"});
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.error().message(), HasSubstr("'missing'"));
    // No declareSymbol() call was made on this model, so "T" is an unknown symbol. The fixed sizes
    // 1 and 12 are the ones the recurrent network takes in a later test.
    const Status fact = m->setInputFact(0, {1, "T", 12});
    ASSERT_FALSE(fact.ok());
    EXPECT_THAT(fact.error().message(), HasSubstr("'T'"));
}

TEST(NnErrors, UnsupportedOperatorNamesTheNode) {
    auto m = Model::fromBytes(fixtureOnnx("unsupported"));
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->declareSymbol("S").ok());
    ASSERT_TRUE(m->setInputFact(0, {1, 1, "S", 4}).ok());
    // Reading the file succeeds even with an operator the engine lacks; the refusal comes from
    // inference, which needs the symbol and the input fact first.
    const Status s = m->inferAndSimplify();
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), HasSubstr("(Softmax)"));
    EXPECT_THAT(s.error().message(), HasSubstr("not supported"));
}

TEST(NnErrors, GraphsThatReadAcrossTimeCannotStream) {
    struct Case {
        const char* name;
        const char* op;
        const char* reason;
    };
    // Both graphs are valid over a whole batch, so they must pass inference and fail in pulse(),
    // where one frame per call is asked for.
    for (const Case c : {Case{"mean_over_time", "(ReduceMean)", "reduces over the streaming axis"},
                         Case{"time_stride", "(Conv)", "strides over the streaming axis"}}) {
        SCOPED_TRACE(c.name);
        auto m = Model::fromBytes(fixtureOnnx(c.name));
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(m->declareSymbol("S").ok());
        // The two networks differ in the size of axis 1 (1 or 2); time is axis 2 in both.
        const InputFact fact = std::string(c.name) == "time_stride" ? InputFact{1, 1, "S", 4}
                                                                    : InputFact{1, 2, "S", 4};
        ASSERT_TRUE(m->setInputFact(0, fact).ok());
        ASSERT_TRUE(m->inferAndSimplify().ok());
        const Status s = m->pulse("S", 1);
        ASSERT_FALSE(s.ok());
        EXPECT_THAT(s.error().message(), HasSubstr(c.op));
        EXPECT_THAT(s.error().message(), HasSubstr(c.reason));
    }
}

TEST(NnErrors, TheFinalStateOfARecurrentLayerCannotBeAStreamingOutput) {
    auto m = Model::fromBytes(fixtureOnnx("recurrent"));
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->declareSymbol("S").ok());
    ASSERT_TRUE(m->setInputFact(0, {1, "S", 12}).ok());
    ASSERT_TRUE(m->selectOutputs({"y", "/gru/GRU_output_1"}).ok());
    ASSERT_TRUE(m->inferAndSimplify().ok());
    // Inference accepts the final state as an output. Streaming refuses it, and the message must
    // name that output and not "y", which was selected with it.
    const Status s = m->pulse("S", 1);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), HasSubstr("'/gru/GRU_output_1'"));
    EXPECT_THAT(s.error().message(), HasSubstr("no streaming axis"));
}

TEST(NnErrors, MisuseIsReportedNotCrashed) {
    const Fixture fx = loadFixture("conv_stack");
    auto m = Model::fromBytes(fixtureOnnx("conv_stack"));
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->plan().ok());             // before typing and streaming
    EXPECT_FALSE(m->inferAndSimplify().ok()); // no input fact declared
    // Unoptimised on purpose: optimize() closes the graph, and the calls below need one that can
    // still be edited.
    Model model = preparedModel("conv_stack", fx, false);
    // "mask" is laid out as [1, 3, time, 16], so axis 2 is the streaming axis and cannot be
    // reduced.
    const Status overTime = model.addReduce("r", ReduceOp::Sum, "mask", {2});
    ASSERT_FALSE(overTime.ok());
    EXPECT_THAT(overTime.error().message(), HasSubstr("streaming axis"));
    EXPECT_FALSE(model.addConstant("mask", Tensor(Shape{1})).ok()); // name in use
    ASSERT_TRUE(model.optimize().ok());
    // Fusion may have folded values into their producers: the graph is closed once optimised.
    EXPECT_FALSE(model.selectOutputs({"up"}).ok());
    // Axis 1 is a legal axis to reduce on "mask", so this refusal is due to the earlier optimize()
    // and not to the arguments.
    EXPECT_FALSE(model.addReduce("late", ReduceOp::Max, "mask", {1}).ok());
    auto plan = model.plan();
    ASSERT_TRUE(plan.ok());
    State state = (*plan)->makeState();
    std::vector<float> small(3);
    // Three values of rank 1, where the network takes a rank 4 frame.
    const TensorView wrong{small.data(), Shape{3}};
    // Sized for the network's two outputs, so that the inputs are the sole mistake in both runs
    // below.
    std::vector<TensorView> outs(2);
    EXPECT_FALSE(state.run({&wrong, 1}, outs));
    EXPECT_FALSE(state.run({}, outs));
}

} // namespace
} // namespace calmora::nn::test

namespace calmora::nn::test {
namespace {

// Damaged copies of a real network (one byte changed at a time, across the whole file) are either
// refused with an error or prepared and run; never a crash or an out-of-bounds access (the
// sanitizer build runs this too).
TEST(NnErrors, DamagedModelsAreRefusedOrRunSafely) {
    const auto original = fixtureOnnx("conv_stack");
    const Fixture fx = loadFixture("conv_stack");
    int refused = 0, ran = 0;
    // The step is odd, so offsets alternate between even and odd and both kinds of damage occur:
    // byte 0 is inverted, byte 13 has its lowest bit flipped, byte 26 is inverted again.
    for (std::size_t at = 0; at < original.size(); at += 13) {
        auto bytes = original;
        bytes[at] ^= static_cast<std::byte>(at % 2 ? 0x01 : 0xff); // a low bit, or the whole byte
        auto m = Model::fromBytes(bytes);
        bool ok = m.ok();
        if (ok) {
            // The steps are called directly because preparedModel() throws on an error, which is
            // an accepted answer here. The chain stops at the first failure, so no later step
            // works on a model that an earlier one refused.
            ok = m->declareSymbol("S").ok() && m->setInputFact(0, {1, 2, "S", 16}).ok() &&
                 m->inferAndSimplify().ok() && m->pulse("S", 1).ok() && m->optimize().ok();
        }
        if (ok) {
            auto plan = m->plan();
            ok = plan.ok();
            if (ok) {
                State state = (*plan)->makeState();
                std::vector<TensorView> outs((*plan)->outputCount());
                // The view below points into this vector, which therefore has to outlive the calls
                // to run().
                const auto frame = fx.inputs[0].frame(0);
                const TensorView in{frame.data(), (*plan)->inputShape(0)};
                // Repeated calls on one state also exercise what it carries from call to call. The
                // result is dropped, since an error from run() is as acceptable as an output.
                for (int call = 0; call < 3; ++call)
                    (void)state.run({&in, 1}, outs);
            }
        }
        // A model counts as run once its plan exists, whatever run() answered.
        ++(ok ? ran : refused);
    }
    // Most single-byte changes hit weights (and run); the rest are refused.
    EXPECT_GT(ran, 0);
    // With both counts above zero, the loop is known to have reached both outcomes; otherwise it
    // could pass while testing just one.
    EXPECT_GT(refused, 0);
}

} // namespace
} // namespace calmora::nn::test
