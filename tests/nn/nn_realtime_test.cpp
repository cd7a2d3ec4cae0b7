// A call of a prepared network allocates nothing: every buffer is laid out when the state is made.
#include "nn_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
} // namespace

// Counting replacements of the global allocation functions (this test binary only).
void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// GCC cannot see that the replaced operator new above is malloc-based.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace calmora::nn::test {
namespace {

TEST(NnRealTime, RunningTheProductNetworksAllocatesNothing) {
    // The counter itself sees an allocation.
    g_counting = true;
    int* volatile probe = new int(1);
    g_counting = false;
    delete probe;
    ASSERT_EQ(g_allocations.load(), 1);
    for (const char* name :
         {"kestrin_enc", "kestrin_erb_dec", "kestrin_df_dec", "conv_stack", "lookahead"}) {
        for (WeightFormat format : {WeightFormat::Float32, WeightFormat::Float16,
                                    WeightFormat::Int8, WeightFormat::Int16}) {
            SCOPED_TRACE(std::string(name) + " format " + std::to_string(static_cast<int>(format)));
            const Fixture fx = loadFixture(name);
            Model model = preparedModel(name, fx, true);
            PlanOptions options;
            options.matrixWeights = format;
            auto plan = model.plan(options);
            ASSERT_TRUE(plan.ok());
            State state = (*plan)->makeState();
            std::vector<std::vector<float>> frames;
            std::vector<TensorView> in;
            for (std::size_t i = 0; i < fx.inputs.size(); ++i)
                frames.push_back(fx.inputs[i].frame(0));
            for (std::size_t i = 0; i < fx.inputs.size(); ++i)
                in.push_back({frames[i].data(), (*plan)->inputShape(i)});
            std::vector<TensorView> out(fx.outputs.size());
            g_allocations = 0;
            g_counting = true;
            bool ok = true;
            for (int call = 0; call < 5; ++call)
                ok = ok && state.run(in, out);
            state.reset();
            ok = ok && state.runInPlace(out);
            g_counting = false;
            EXPECT_TRUE(ok);
            EXPECT_EQ(g_allocations.load(), 0);
        }
    }
}

} // namespace
} // namespace calmora::nn::test
