// The denoiser and voice-chain functions that a rendering run calls, gathered so that a caller
// can put test doubles in their place. Each member has the contract of the cdsp_/cfx_ function of
// the same name (dsp/cdsp.h, dsp/cfx.h).
#pragma once

#include "dsp/cdsp.h"
#include "dsp/cfx.h"

namespace calmora {

struct DenoiserApi {
    cdsp_handle* (*create)(float attenLimDb);
    void (*destroy)(cdsp_handle*);
    size_t (*frameLength)(const cdsp_handle*);
    size_t (*latencySamples)(const cdsp_handle*);
    float (*processFrame)(cdsp_handle*, const float* input, float* output);
};

struct VoiceFxApi {
    cfx_handle* (*create)(float sampleRate);
    void (*destroy)(cfx_handle*);
    void (*setParams)(cfx_handle*, const CalmoraVoiceParams*);
    void (*process)(cfx_handle*, float* samples, unsigned count);
    void (*reset)(cfx_handle*);
};

struct DspApi {
    DenoiserApi denoiser;
    VoiceFxApi voice;
};

// The real functions of calmora_dsp. Referencing this links them in.
DspApi realDspApi();

} // namespace calmora
