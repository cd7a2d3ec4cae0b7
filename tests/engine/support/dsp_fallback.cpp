// Stand-ins for DSP functions that are not part of this build yet, so that engine tests link:
// a denoiser that cannot be built (the tests install their own) and a voice chain that leaves
// every sample untouched (as the real one does while it is switched off).
#include "dsp/cdsp.h"
#include "dsp/cfx.h"

#if !CALMORA_TEST_HAVE_CDSP
extern "C" {
cdsp_handle* cdsp_create(float) {
    return nullptr;
}
void cdsp_destroy(cdsp_handle*) {}
size_t cdsp_frame_length(const cdsp_handle*) {
    return 0;
}
size_t cdsp_latency_samples(const cdsp_handle*) {
    return 0;
}
float cdsp_process_frame(cdsp_handle*, const float*, float*) {
    return 0.0f;
}
void cdsp_set_atten_lim(cdsp_handle*, float) {}
}
#endif

#if !CALMORA_TEST_HAVE_CFX
struct cfx_handle {
    CalmoraVoiceParams params;
};
extern "C" {
cfx_handle* cfx_create(float) {
    return new cfx_handle{};
}
void cfx_destroy(cfx_handle* fx) {
    delete fx;
}
void cfx_set_params(cfx_handle* fx, const CalmoraVoiceParams* params) {
    if (fx != nullptr && params != nullptr) {
        fx->params = *params;
    }
}
void cfx_process(cfx_handle*, float*, unsigned) {}
void cfx_reset(cfx_handle*) {}
}
#endif
