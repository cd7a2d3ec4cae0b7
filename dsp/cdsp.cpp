// The C face of the denoiser. Nothing throws across this boundary: building failures become a
// null handle, and a failing hop is handled inside Denoiser::process.
#include "dsp/cdsp.h"

#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "dsp/denoiser.h"

struct cdsp_handle {
    explicit cdsp_handle(calmora::df::DfModel model) : denoiser(std::move(model)) {}
    calmora::Denoiser denoiser;
};

extern "C" {

cdsp_handle* cdsp_create(float attenLimDb) {
    std::optional<calmora::df::DfModel> model;
    try {
        auto built = calmora::Denoiser::buildModel(attenLimDb);
        if (!built) return nullptr; // the reason is not reported
        model.emplace(std::move(built).value());
    } catch (...) {
        return nullptr; // a fatal failure: unreadable archive, incomplete configuration, ...
    }
    try {
        return new cdsp_handle(std::move(*model));
    } catch (...) {
        std::terminate(); // only failing to allocate the object itself ends the process
    }
}

void cdsp_destroy(cdsp_handle* denoiser) {
    delete denoiser;
}

size_t cdsp_frame_length(const cdsp_handle* denoiser) {
    return denoiser ? denoiser->denoiser.hop() : 0;
}

size_t cdsp_latency_samples(const cdsp_handle* denoiser) {
    return denoiser ? denoiser->denoiser.latency_samples() : 0;
}

float cdsp_process_frame(cdsp_handle* denoiser, const float* input, float* output) {
    if (denoiser == nullptr || input == nullptr || output == nullptr) return 0.0f;
    return denoiser->denoiser.process(input, output);
}

void cdsp_set_atten_lim(cdsp_handle* denoiser, float attenLimDb) {
    if (denoiser != nullptr) denoiser->denoiser.post_atten_lim(attenLimDb);
}

} // extern "C"
