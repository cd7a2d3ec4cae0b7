// The denoiser: the one object through which the rest of the system uses the noise suppressor.
//
// A `Denoiser` wraps a `DfModel` built from the model archive embedded in the program with fixed
// settings (one channel, post filter off, local-SNR thresholds -15 / 35 / 35 dB, mask reduced by
// maximum) and the caller's attenuation limit. It processes one hop of mono 48 kHz audio per
// call, accepts a new limit from any thread without a lock (a one-value mailbox taken at the
// start of the next hop; the newest value wins), and never lets a failure reach the caller: the
// first failure of a hop, error or fatal, latches it into passing audio through unchanged and
// without delay for the rest of its life, every result then being 0.
//
// The `cdsp_*` functions (dsp/cdsp.h) are its C face; `process` is their boundary and catches
// every fatal failure of the suppressor.
//
// Threads: `process` on one thread at a time [RT: no allocation, lock or wait]; `post_atten_lim`
// [any thread]; construction and destruction are slow and never on a real-time thread.
#pragma once

#include <cstddef>
#include <span>

#include "denoiser/df_error.h"
#include "denoiser/df_model.h"
#include "denoiser/df_params.h"
#include "denoiser/runtime_params.h"
#include "dsp/atten_lim_mailbox.h"

namespace calmora {

class Denoiser {
public:
    // Longest hop that `process` handles; a model with a longer hop produces no output.
    static constexpr std::size_t kMaxHop = 1024;
    // Largest input magnitude the suppressor sees (120 dB above full scale): far beyond any sound,
    // and far below what would overflow its 32-bit spectra and band powers, which would leave its
    // normalisation state infinite and its output silent or non-finite for good.
    static constexpr float kMaxSampleMagnitude = 1e6f;

    // The fixed settings with the given limit in dB (passed on unchanged).
    static df::RuntimeParams runtimeParams(float attenLimDb);

    // Builds the suppressor from the embedded archive. An error carries the reason; a fatal
    // failure (unreadable archive, incomplete configuration) propagates as `df::FatalError`.
    static df::Result<df::DfModel> buildModel(float attenLimDb);
    // The same from other model data (tests and tools that try another archive).
    static df::Result<df::DfModel> buildModel(df::DfParams params, float attenLimDb);

    explicit Denoiser(df::DfModel model);
    Denoiser(const Denoiser&) = delete;
    Denoiser& operator=(const Denoiser&) = delete;

    // Samples per hop (480 with the embedded model).
    std::size_t hop() const noexcept { return m_hop; }
    // Delay of the output behind the input: fft_size - hop + hop x lookahead samples.
    std::size_t latency_samples() const noexcept { return m_latency; }

    // [RT] One hop: reads `hop()` samples from `input`, writes `hop()` samples to `output` (the
    // two may be the same buffer) and returns the hop's local SNR in dB. Returns 0 and writes
    // nothing when the hop exceeds kMaxHop. While bypassed: output = input, result 0.
    // Input samples that are not finite (a broken microphone or file) are taken as 0, and larger
    // magnitudes than kMaxSampleMagnitude as that limit, before anything else, bypass included:
    // such a sample costs only itself, the output stays finite, and the next hops are processed
    // as if it had been 0 (or the limit).
    float process(const float* input, float* output) noexcept;

    // [any thread] Clamps the limit into 0..100 dB (NaN -> 0) and posts it for the next hop.
    void post_atten_lim(float attenLimDb) noexcept;

    // True once a hop has failed (never cleared).
    bool bypassed() const noexcept { return m_bypass; }

private:
    // [RT] The input rule of `process`, in place.
    static void sanitise(std::span<float> samples) noexcept;

    df::DfModel m_model;
    std::size_t m_hop = 0;
    std::size_t m_latency = 0;
    AttenLimMailbox m_pendingAttenLim;
    bool m_bypass = false;
};

} // namespace calmora
