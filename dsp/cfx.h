// Voice-effects chain: C interface.
//
// A chain shapes mono 32-bit float audio after noise removal: a fixed fourth-order 80 Hz
// high-pass, a four-band equaliser, a de-esser, a leveler, a loudness make-up gain held back in
// silence, a 20 ms crossfade between the dry and the shaped signal when the chain is switched on or
// off, and a peak limiter at -1 dBFS.
//
// Threads: cfx_process and cfx_reset run on one thread at a time (the processing thread);
// cfx_set_params may run on one other thread at any moment. Every function accepts a null handle
// and then does nothing.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// The seven voice values and the on/off switch. Values are clamped when posted: NaN or infinity
// becomes 0; bass, warmth, clarity and air into -1..1; deess, leveler and loudness into 0..1.
typedef struct CalmoraVoiceParams {
    bool enabled;   // chain on or off (the lowest bit of the byte is read)
    float bass;     // low shelf at 120 Hz, 8 dB per unit
    float warmth;   // bell at 250 Hz, 5 dB per unit
    float clarity;  // bell at 3.2 kHz, 7 dB per unit
    float air;      // high shelf at min(0.4 x rate, 10 kHz), 7 dB per unit
    float deess;    // de-esser amount
    float leveler;  // leveler amount (also part of the make-up gain)
    float loudness; // make-up gain, 9 dB per unit
} CalmoraVoiceParams;

typedef struct cfx_handle cfx_handle;

// A chain for max(sampleRate, 8000) Hz (NaN gives 8000), switched off, all values 0. Never null.
// Not real-time safe.
cfx_handle* cfx_create(float sampleRate);

// Frees the chain. Must not overlap any other call on the same handle.
void cfx_destroy(cfx_handle* fx);

// [any one thread] Clamps *params and posts it; the chain adopts the whole record at the start of
// its next cfx_process or cfx_reset. A record posted before the previous one was adopted replaces
// it. Lock-free; never waits. Null params are ignored.
void cfx_set_params(cfx_handle* fx, const CalmoraVoiceParams* params);

// [RT, processing thread] Runs the chain in place over count samples. Null samples or a count of 0
// do nothing (a posted record then stays pending). Off and faded out, the block is left untouched;
// otherwise an input sample that is not finite counts as 0 and one beyond +-1e6 as +-1e6, so the
// output stays finite and such a sample leaves no trace in the chain's state.
void cfx_process(cfx_handle* fx, float* samples, unsigned count);

// [processing thread] Adopts a posted record, clears all filter and detector state and jumps the
// crossfade and the make-up gain to their targets.
void cfx_reset(cfx_handle* fx);

#ifdef __cplusplus
}
#endif
