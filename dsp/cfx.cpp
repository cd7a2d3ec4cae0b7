// The cfx_ functions: a thin C boundary over calmora::VoiceFx. Nothing here throws.
#include "dsp/cfx.h"

#include "dsp/voice_fx.h"

#include <cstdlib>
#include <new>

struct cfx_handle {
    explicit cfx_handle(float sampleRateHz) noexcept : fx(sampleRateHz) {}
    calmora::VoiceFx fx;
};

extern "C" {

cfx_handle* cfx_create(float sampleRate) {
    auto* handle = new (std::nothrow) cfx_handle(sampleRate);
    if (handle == nullptr) {
        std::abort(); // the contract is "never null": running out of memory ends the process
    }
    return handle;
}

void cfx_destroy(cfx_handle* fx) {
    delete fx;
}

void cfx_set_params(cfx_handle* fx, const CalmoraVoiceParams* params) {
    if (fx != nullptr && params != nullptr) {
        fx->fx.setParams(*params);
    }
}

void cfx_process(cfx_handle* fx, float* samples, unsigned count) {
    if (fx != nullptr) {
        fx->fx.process(samples, count);
    }
}

void cfx_reset(cfx_handle* fx) {
    if (fx != nullptr) {
        fx->fx.reset();
    }
}

} // extern "C"
