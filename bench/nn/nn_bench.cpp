// Time per call of each network of the embedded model, one frame per call, single thread, and
// of all three together as a fraction of a 10 ms hop. Reports the achieved multiply-accumulate
// throughput as GFLOP/s (2 FLOP per MAC). The argument of each benchmark is the weight format of
// the matrix-vector products (0 float, 1 half float, 2 8-bit, 3 16-bit; nn/weight_format.h).
//
// BM_AllThreeCold runs the three networks once per iteration after walking an eviction buffer
// of the second argument's size in MiB, so the weights come from further out, as they do for a
// real-time thread that sleeps between hops while other work runs: 8 MiB clears the core's own
// caches (L1, L2), 256 MiB the shared cache as well. Only the networks' time is counted.
//
//   build-*/bench/nn/nn_bench [--benchmark_repetitions=5]
#include "bench/cache_evictor.h"
#include "denoiser/df_params.h"
#include "nn/kernels.h"
#include "nn/model.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace {

using namespace calmora;

struct Network {
    std::shared_ptr<const nn::Plan> plan;
    std::vector<std::vector<float>> inputs;
};

void check(const nn::Status& s) {
    if (!s) throw std::runtime_error(s.error().message());
}

Network prepare(const std::vector<std::uint8_t>& bytes, const std::vector<nn::InputFact>& facts,
                const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                nn::WeightFormat format) {
    auto loaded = nn::Model::fromBytes(bytes.data(), bytes.size());
    if (!loaded) throw std::runtime_error(loaded.error().message());
    nn::Model m = std::move(loaded).value();
    check(m.declareSymbol("S"));
    for (std::size_t i = 0; i < facts.size(); ++i)
        check(m.setInputFact(i, facts[i]));
    check(m.selectInputs(inputs));
    if (!outputs.empty()) check(m.selectOutputs(outputs));
    check(m.inferAndSimplify());
    check(m.pulse("S", 1));
    check(m.optimize());
    nn::PlanOptions options;
    options.matrixWeights = format;
    auto plan = m.plan(options);
    if (!plan) throw std::runtime_error(plan.error().message());
    Network n{*plan, {}};
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.5f);
    for (std::size_t i = 0; i < n.plan->inputCount(); ++i) {
        std::vector<float> v(static_cast<std::size_t>(n.plan->inputShape(i).elementCount()));
        for (float& x : v)
            x = dist(rng);
        n.inputs.push_back(std::move(v));
    }
    return n;
}

struct Model {
    Network enc, erb, df;
};

Model build(nn::WeightFormat format) {
    {
        const df::DfParams p = df::DfParams::default_();
        Model r;
        r.enc = prepare(p.enc, {{1, 1, "S", 32}, {1, 2, "S", 96}}, {"feat_erb", "feat_spec"},
                        {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}, format);
        // The decoders read the encoder's outputs: their facts follow the encoder's shapes
        // (which depend on the model's channel count), with time as the streaming axis.
        auto fact = [&](std::size_t out, int timeAxis) {
            nn::InputFact f;
            const nn::Shape& s = r.enc.plan->outputShape(out);
            for (int a = 0; a < s.rank(); ++a) {
                if (a == timeAxis)
                    f.emplace_back("S");
                else
                    f.emplace_back(s[a]);
            }
            return f;
        };
        enum { e0, e1, e2, e3, emb, c0 };
        r.erb =
            prepare(p.erb_dec, {fact(emb, 1), fact(e3, 2), fact(e2, 2), fact(e1, 2), fact(e0, 2)},
                    {"emb", "e3", "e2", "e1", "e0"}, {}, format);
        r.df = prepare(p.df_dec, {fact(emb, 1), fact(c0, 2)}, {"emb", "c0"}, {"coefs"}, format);
        return r;
    }
}

const Model& model(std::int64_t format) {
    static const Model models[] = {build(nn::WeightFormat::Float32),
                                   build(nn::WeightFormat::Float16), build(nn::WeightFormat::Int8),
                                   build(nn::WeightFormat::Int16)};
    return models[format];
}

// Wall time per call as a fraction of one 10 ms hop.
double hopFraction(std::chrono::steady_clock::duration elapsed, benchmark::IterationCount calls) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return calls > 0 ? seconds / static_cast<double>(calls) / 0.010 : 0.0;
}

void runNetwork(benchmark::State& st, const Network& n) {
    nn::State state = n.plan->makeState();
    std::vector<nn::TensorView> in, out(n.plan->outputCount());
    for (std::size_t i = 0; i < n.inputs.size(); ++i)
        in.push_back({n.inputs[i].data(), n.plan->inputShape(i)});
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : st) {
        if (!state.run(in, out)) st.SkipWithError("run refused its inputs");
        benchmark::DoNotOptimize(out[0].data);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    st.counters["MAC/call"] = static_cast<double>(n.plan->macsPerCall());
    st.counters["weight_bytes"] = static_cast<double>(n.plan->weightBytes());
    st.counters["state_bytes"] = static_cast<double>(n.plan->stateBytes());
    st.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * static_cast<double>(n.plan->macsPerCall()) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate);
    st.counters["hop_fraction"] = hopFraction(elapsed, st.iterations());
}

void BM_Encoder(benchmark::State& st) {
    runNetwork(st, model(st.range(0)).enc);
}
void BM_ErbDecoder(benchmark::State& st) {
    runNetwork(st, model(st.range(0)).erb);
}
void BM_DfDecoder(benchmark::State& st) {
    runNetwork(st, model(st.range(0)).df);
}

// The three networks of one hop with their states and views.
struct Hop {
    std::vector<const Network*> nets;
    std::vector<nn::State> states;
    std::vector<std::vector<nn::TensorView>> ins, outs;
    std::int64_t macs = 0;
    std::size_t weightBytes = 0;

    explicit Hop(const Model& m) : nets{&m.enc, &m.erb, &m.df}, ins(3), outs(3) {
        for (std::size_t k = 0; k < 3; ++k) {
            states.push_back(nets[k]->plan->makeState());
            for (std::size_t i = 0; i < nets[k]->inputs.size(); ++i)
                ins[k].push_back({nets[k]->inputs[i].data(), nets[k]->plan->inputShape(i)});
            outs[k].resize(nets[k]->plan->outputCount());
            macs += nets[k]->plan->macsPerCall();
            weightBytes += nets[k]->plan->weightBytes();
        }
    }
    bool run() {
        bool ok = true;
        for (std::size_t k = 0; k < 3; ++k)
            ok = states[k].run(ins[k], outs[k]) && ok;
        benchmark::DoNotOptimize(outs[2][0].data);
        return ok;
    }
    void report(benchmark::State& st, std::chrono::steady_clock::duration elapsed) const {
        st.counters["MAC/call"] = static_cast<double>(macs);
        st.counters["weight_bytes"] = static_cast<double>(weightBytes);
        st.counters["hop_fraction"] = hopFraction(elapsed, st.iterations());
    }
};

// The three networks of one hop, as the suppressor runs them when both stages run.
void BM_AllThree(benchmark::State& st) {
    Hop hop(model(st.range(0)));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : st) {
        if (!hop.run()) st.SkipWithError("run refused its inputs");
    }
    hop.report(st, std::chrono::steady_clock::now() - start);
    st.counters["GFLOP/s"] = benchmark::Counter(2.0 * static_cast<double>(hop.macs) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// The same with the caches cleared between hops (see the top of this file).
void BM_AllThreeCold(benchmark::State& st) {
    Hop hop(model(st.range(0)));
    bench::CacheEvictor evictor(static_cast<std::size_t>(st.range(1)));
    std::chrono::steady_clock::duration total{};
    for (auto _ : st) {
        evictor.walk();
        const auto start = std::chrono::steady_clock::now();
        if (!hop.run()) st.SkipWithError("run refused its inputs");
        const auto spent = std::chrono::steady_clock::now() - start;
        total += spent;
        st.SetIterationTime(std::chrono::duration<double>(spent).count());
    }
    hop.report(st, total);
}

void formats(benchmark::internal::Benchmark* b) {
    b->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_Encoder)->Apply(formats);
BENCHMARK(BM_ErbDecoder)->Apply(formats);
BENCHMARK(BM_DfDecoder)->Apply(formats);
BENCHMARK(BM_AllThree)->Apply(formats);
BENCHMARK(BM_AllThreeCold)
    ->ArgsProduct({{0, 1, 2, 3}, {8, 256}})
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// The same with the baseline x86-64 kernels (CPUs without AVX2/FMA/F16C).
void BM_AllThreeBaseline(benchmark::State& st) {
    nn::kernels::useAvx2(false);
    BM_AllThree(st);
    nn::kernels::useAvx2(true);
}
BENCHMARK(BM_AllThreeBaseline)->Apply(formats);

} // namespace

BENCHMARK_MAIN();
