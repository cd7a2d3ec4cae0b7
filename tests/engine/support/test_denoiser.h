// A stand-in for the noise suppressor, for engine tests: hops of 480 samples, output = input
// delayed by 1,440 samples and multiplied by a gain (1 = a suppressor that removes nothing).
#pragma once

#include "engine/engine_denoiser.h"

#include <atomic>
#include <cstdint>

namespace calmora::testing {

struct TestDenoiserControl {
    std::atomic<float> gain{1.0f};
    std::atomic<std::uint64_t> hops{0};       // frames processed by all instances
    std::atomic<float> lastAttenLimDb{-1.0f}; // last posted limit
    std::atomic<int> live{0};                 // instances not yet destroyed
    std::atomic<bool> failCreate{false};
};

TestDenoiserControl& testDenoiser();
const EngineDenoiserApi& testDenoiserApi();

// Installs the stand-in for engines created while it lives (and resets its control values).
class ScopedTestDenoiser {
public:
    ScopedTestDenoiser();
    ~ScopedTestDenoiser();
    ScopedTestDenoiser(const ScopedTestDenoiser&) = delete;
    ScopedTestDenoiser& operator=(const ScopedTestDenoiser&) = delete;
};

} // namespace calmora::testing
