// Noise suppressor: C interface.
//
// A denoiser processes mono 48 kHz audio one hop (cdsp_frame_length samples, 480) per call and
// delays it by cdsp_latency_samples (1,440). It is built from the model archive embedded in the
// program. After its first run-time failure it passes audio through unchanged (without delay) and
// every result is 0. Every function accepts a null handle and then returns its neutral value.
//
// Threads: cdsp_process_frame runs on one thread at a time; cdsp_set_atten_lim may run on any
// thread at any time; cdsp_destroy must not overlap any other call on the same handle.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cdsp_handle cdsp_handle;

// Builds a denoiser with the given attenuation limit in dB (100 = no limit, 0 = no noise
// reduction). Slow (unpacks and prepares the networks): never call it on a real-time thread.
// Returns null on any failure; the reason is not reported.
cdsp_handle* cdsp_create(float attenLimDb);

void cdsp_destroy(cdsp_handle* denoiser);

// Samples per hop (480); 0 for null.
size_t cdsp_frame_length(const cdsp_handle* denoiser);

// Delay of the output behind the input in samples (1,440); 0 for null.
size_t cdsp_latency_samples(const cdsp_handle* denoiser);

// [RT] Reads one hop from input and writes one hop to output (they may be the same buffer).
// Returns the hop's local signal-to-noise estimate in dB; 0 (and nothing written) when any
// pointer is null. An input sample that is not finite counts as 0 and one beyond +-1e6 as +-1e6,
// so the output stays finite and such a sample leaves no trace in later hops.
float cdsp_process_frame(cdsp_handle* denoiser, const float* input, float* output);

// [any thread] Clamps the limit into 0..100 dB (NaN -> 0) and posts it; it takes effect at the
// start of the next processed hop. Lock-free.
void cdsp_set_atten_lim(cdsp_handle* denoiser, float attenLimDb);

#ifdef __cplusplus
}
#endif
