// How the engine reaches its denoiser: through a small table of functions, so that tests can run
// the engine with a stand-in (the real suppressor needs its networks). Production uses the cdsp_
// functions.
#pragma once

#include <cstddef>

namespace calmora {

struct EngineDenoiserApi {
    void* (*create)(float attenLimDb); // null on failure
    void (*destroy)(void* denoiser);
    std::size_t (*frameLength)(const void* denoiser);                   // samples per hop
    std::size_t (*latencySamples)(const void* denoiser);                // output delay
    float (*processFrame)(void* denoiser, const float* in, float* out); // [RT] one hop
    void (*setAttenLim)(void* denoiser, float attenLimDb);              // [any thread]
};

// The cdsp_ functions.
const EngineDenoiserApi& cdspDenoiserApi() noexcept;

// The table that engines created from now on use. [any thread]
const EngineDenoiserApi& engineDenoiserApi() noexcept;

// Makes engines created from now on use `api` (which must outlive them); null restores the cdsp_
// functions. For tests.
void setEngineDenoiserApi(const EngineDenoiserApi* api) noexcept;

} // namespace calmora
