/*
 * Routes denoiser calls through a table of plain functions, chosen by one process-wide atomic
 * pointer. The wrappers cast the opaque pointer back to the handle type and forward, so a denoiser
 * made by one table's create must go only to that same table's functions. While the pointer is
 * null the built-in table is used.
 */
#include "engine/engine_denoiser.h"

#include "dsp/cdsp.h"

#include <atomic>

namespace calmora {
namespace {

void* createCdsp(float attenLimDb) {
    return cdsp_create(attenLimDb);
}
void destroyCdsp(void* d) {
    cdsp_destroy(static_cast<cdsp_handle*>(d));
}
std::size_t frameLengthCdsp(const void* d) {
    return cdsp_frame_length(static_cast<const cdsp_handle*>(d));
}
std::size_t latencyCdsp(const void* d) {
    return cdsp_latency_samples(static_cast<const cdsp_handle*>(d));
}
float processCdsp(void* d, const float* in, float* out) {
    return cdsp_process_frame(static_cast<cdsp_handle*>(d), in, out);
}
void setAttenLimCdsp(void* d, float attenLimDb) {
    cdsp_set_atten_lim(static_cast<cdsp_handle*>(d), attenLimDb);
}

constexpr EngineDenoiserApi kCdspApi{createCdsp,  destroyCdsp, frameLengthCdsp,
                                     latencyCdsp, processCdsp, setAttenLimCdsp};

std::atomic<const EngineDenoiserApi*> gApi{nullptr};

} // namespace

const EngineDenoiserApi& cdspDenoiserApi() noexcept {
    return kCdspApi;
}

const EngineDenoiserApi& engineDenoiserApi() noexcept {
    // Acquire pairs with the release store in setEngineDenoiserApi, so a table filled in before it
    // was installed is seen complete.
    const EngineDenoiserApi* api = gApi.load(std::memory_order_acquire);
    return api != nullptr ? *api : kCdspApi;
}

void setEngineDenoiserApi(const EngineDenoiserApi* api) noexcept {
    gApi.store(api, std::memory_order_release);
}

} // namespace calmora
