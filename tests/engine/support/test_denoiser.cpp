/*
 * Provides a predictable denoiser to the engine through a table of functions: a delay line with a
 * gain in place of real noise suppression. The scoped object resets the shared controls and
 * installs the table, and the functions then read their settings from those controls and report
 * back through them.
 */
#include "support/test_denoiser.h"
#include "engine/engine_denoiser.h"

#include <algorithm>
#include <array>

namespace calmora::testing {
namespace {

constexpr std::size_t kHop = 480;
constexpr std::size_t kLatency = 1440;

// Holds exactly three hops (1440 / 480) and starts zeroed, so the first three hops come out
// silent.
struct DelayDenoiser {
    std::array<float, kLatency> line{};
    std::size_t position = 0;
};

void* create(float attenLimDb) {
    // A forced failure returns before the limit and the live count are touched.
    if (testDenoiser().failCreate.load()) {
        return nullptr;
    }
    testDenoiser().lastAttenLimDb.store(attenLimDb);
    testDenoiser().live.fetch_add(1);
    return new DelayDenoiser();
}
void destroy(void* d) {
    if (d != nullptr) {
        testDenoiser().live.fetch_sub(1);
    }
    delete static_cast<DelayDenoiser*>(d);
}
std::size_t frameLength(const void* d) {
    return d != nullptr ? kHop : 0;
}
std::size_t latency(const void* d) {
    return d != nullptr ? kLatency : 0;
}
float process(void* d, const float* in, float* out) {
    auto* s = static_cast<DelayDenoiser*>(d);
    const float gain = testDenoiser().gain.load(std::memory_order_relaxed);
    std::array<float, kHop> copy{};
    std::copy_n(in, kHop, copy.begin()); // in and out may be the same buffer
    for (std::size_t i = 0; i < kHop; ++i) {
        // The slot is read before it is overwritten, which gives the full delay: a sample stored
        // at position 0 in hop 0 comes out at the start of hop 3.
        out[i] = gain * s->line[s->position];
        s->line[s->position] = copy[i];
        s->position = (s->position + 1) % kLatency;
    }
    testDenoiser().hops.fetch_add(1, std::memory_order_relaxed);
    return 0.0f;
}
void setAttenLim(void* d, float attenLimDb) {
    if (d != nullptr) {
        testDenoiser().lastAttenLimDb.store(attenLimDb);
    }
}

constexpr EngineDenoiserApi kApi{create, destroy, frameLength, latency, process, setAttenLim};

} // namespace

TestDenoiserControl& testDenoiser() {
    static TestDenoiserControl control;
    return control;
}

const EngineDenoiserApi& testDenoiserApi() {
    return kApi;
}

// The live count is not reset, since instances from earlier scopes would later push it below zero.
ScopedTestDenoiser::ScopedTestDenoiser() {
    testDenoiser().gain.store(1.0f);
    testDenoiser().hops.store(0);
    testDenoiser().lastAttenLimDb.store(-1.0f);
    testDenoiser().failCreate.store(false);
    setEngineDenoiserApi(&kApi);
}

ScopedTestDenoiser::~ScopedTestDenoiser() {
    setEngineDenoiserApi(nullptr);
}

} // namespace calmora::testing
