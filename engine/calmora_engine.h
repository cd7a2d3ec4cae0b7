// The live noise-removal engine: C interface.
//
// An engine captures one microphone, turns its audio into mono 48 kHz, removes noise and shapes
// the voice on its own DSP thread ("Calmora DSP"), and plays the result into the bridge output
// device from which the virtual microphone "Calmora Microphone" is fed.
//
// Every function accepts a null handle, does nothing and returns its neutral value (-1 from
// calmora_engine_start, 0 from counts and the latency, -120 dB from the levels).
//
// Threads: calmora_engine_start, calmora_engine_stop and calmora_engine_destroy run on the
// application's engine queue (they exclude each other through the engine's mutex; destroy must
// not overlap any other call); the setters and queries may run on any thread at any time (the
// application calls them on the main thread) and never wait.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "dsp/cfx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CalmoraEngine CalmoraEngine;

// Creates an idle engine: builds its denoiser (100 dB limit, slow: it prepares the networks) and
// its voice chain at 48 kHz. Null when the denoiser cannot be built or the wake-up semaphore
// cannot be created; the reason is not reported. Never on a real-time thread.
CalmoraEngine* calmora_engine_create(void);

// Stops the engine and frees it with its denoiser and voice chain.
void calmora_engine_destroy(CalmoraEngine* engine);

// Stops the engine if it runs, then starts it from the input device `input` into the output
// device `bridge` (device ids of the audio layer). Returns 0 on success; otherwise -1 or the
// audio system's status, with an English message written into `message` (truncated to `size`
// bytes including the NUL; nothing written when `message` is null or `size` <= 0). A successful
// start writes nothing. Every failure leaves the engine idle with all partial work undone.
int calmora_engine_start(CalmoraEngine* engine, uint32_t input, uint32_t bridge, char* message,
                         int size);

// Stops capture and playback, ends the DSP thread and releases every stream. Harmless when idle.
void calmora_engine_stop(CalmoraEngine* engine);

// Noise removal on or off; the DSP thread crossfades to the new choice over the next hop.
void calmora_engine_set_denoise(CalmoraEngine* engine, bool enabled);

// Posts the denoiser's attenuation limit in dB (clamped to 0..100); takes effect at the next hop.
void calmora_engine_set_attenuation_db(CalmoraEngine* engine, float attenLimDb);

// Posts the voice values; the chain adopts the whole record at its next hop.
void calmora_engine_set_voice(CalmoraEngine* engine, CalmoraVoiceParams params);

// Microphone and output peak levels in dBFS while running (they fall by 24 dB/s), else -120.
float calmora_engine_input_level_db(CalmoraEngine* engine);
float calmora_engine_output_level_db(CalmoraEngine* engine);

// Capture callbacks since creation (never reset, also readable while stopped).
uint64_t calmora_engine_input_callbacks(CalmoraEngine* engine);

// Estimated delay the engine adds, in ms, while running (else 0):
// (hop + 256 + denoiser latency + bridge buffering + 512) / 48,000 x 1,000, rounded.
int calmora_engine_latency_ms(CalmoraEngine* engine);

#ifdef __cplusplus
}
#endif
