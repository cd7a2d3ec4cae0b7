// Voice-effects chain: the C++ object behind the cfx_ handle, and its filter section.
//
// VoiceFx shapes mono 32-bit float audio after noise removal, in this order per sample: a fixed
// fourth-order high-pass at 80 Hz, a low shelf (120 Hz), two bells (250 Hz, 3.2 kHz), a high shelf
// (min(0.4 x rate, 10 kHz)), a de-esser, a leveler, a loudness make-up gain that is held back in
// silence, a 20 ms linear crossfade between the dry and the shaped signal, and a peak limiter at
// -1 dBFS. Filters are designed in double precision from the RBJ audio-EQ cookbook and run in
// 32-bit floats.
//
// Threads: process(), reset() and params() belong to one processing thread at a time;
// setParams() may run on one other thread at any moment. Nothing on the processing path
// allocates, locks, logs or waits.
#pragma once

#include "dsp/cfx.h"
#include "dsp/triple_buffer.h"

#include <array>
#include <cstddef>

namespace calmora {

// Biquad coefficients normalised so that a0 = 1. The default passes the signal unchanged.
struct BiquadCoefficients {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
};

// One second-order section in transposed direct form II.
class Biquad {
public:
    void setCoefficients(const BiquadCoefficients& c) noexcept { m_c = c; }
    const BiquadCoefficients& coefficients() const noexcept { return m_c; }
    void reset() noexcept { m_s1 = m_s2 = 0.0f; }
    float process(float x) noexcept { // [RT]
        const float y = m_c.b0 * x + m_s1;
        m_s1 = m_c.b1 * x - m_c.a1 * y + m_s2;
        m_s2 = m_c.b2 * x - m_c.a2 * y;
        return y;
    }

private:
    BiquadCoefficients m_c{};
    float m_s1 = 0.0f, m_s2 = 0.0f;
};

// RBJ audio-EQ cookbook designs, computed in double precision and rounded to float.
// `twoQ` is 2 Q (alpha = sin(w0) / twoQ); shelves use shelf slope 1. Gains in dB.
namespace rbj {
BiquadCoefficients highPass(double sampleRateHz, double freqHz, double twoQ);
BiquadCoefficients bandPass(double sampleRateHz, double freqHz, double twoQ); // 0 dB peak
BiquadCoefficients peaking(double sampleRateHz, double freqHz, double twoQ, double gainDb);
BiquadCoefficients lowShelf(double sampleRateHz, double freqHz, double gainDb);
BiquadCoefficients highShelf(double sampleRateHz, double freqHz, double gainDb);
} // namespace rbj

class VoiceFx {
public:
    // A chain for max(sampleRateHz, 8000) Hz (NaN gives 8000), switched off, all values 0, with
    // its filters designed. Create it off the real-time path.
    explicit VoiceFx(float sampleRateHz) noexcept;

    VoiceFx(const VoiceFx&) = delete;
    VoiceFx& operator=(const VoiceFx&) = delete;

    // NaN or infinity -> 0; bass, warmth, clarity, air into -1..1; deess, leveler, loudness into
    // 0..1; `enabled` from the lowest bit of its byte (so any byte value is safe to pass).
    static CalmoraVoiceParams clamped(const CalmoraVoiceParams& raw) noexcept;

    // [one posting thread] Clamps and posts a record; the chain adopts it whole at the start of
    // its next process() with a non-empty block, or at reset(). A newer posting replaces an
    // unadopted one. Lock-free, never waits.
    void setParams(const CalmoraVoiceParams& raw) noexcept;

    // Largest input magnitude the running chain takes in (120 dB above full scale); beyond it
    // the filters could overflow and keep an infinite state.
    static constexpr float kMaxSampleMagnitude = 1e6f;

    // [RT, processing thread] Runs the chain in place. Null samples or a count of 0 do nothing
    // (a posted record stays pending). Off and fully faded out: the block is left untouched and
    // no state moves. Otherwise an input sample that is not finite counts as 0 and one beyond
    // +-kMaxSampleMagnitude as that limit, so the output stays finite and such a sample leaves no
    // trace in the chain's state.
    void process(float* samples, std::size_t count) noexcept;

    // [processing thread] Adopts a posted record, clears all filter and detector state, sets the
    // limiter gain to 1 and jumps the crossfade and the make-up gain to their targets.
    void reset() noexcept;

    // [processing thread] The active values, those the filters were designed from.
    const CalmoraVoiceParams& params() const noexcept { return m_params; }
    // [any thread] True while a posted record waits to be adopted.
    bool hasPendingParams() const noexcept { return m_pending.pending(); }
    float sampleRateHz() const noexcept { return m_sampleRateHz; }

    // Linear make-up gain for a set of values: 9 dB per unit of loudness plus, when leveler > 0,
    // 45 % of the gain reduction the leveler applies to a full-scale signal, at most 12 dB.
    static float makeupTargetFor(const CalmoraVoiceParams& p) noexcept;

private:
    enum Stage { kHighPass1, kHighPass2, kLowShelf, kWarmthBell, kClarityBell, kHighShelf };

    bool adoptPending() noexcept;
    void design() noexcept;

    CalmoraVoiceParams m_params{};
    float m_sampleRateHz;
    TripleBuffer<CalmoraVoiceParams> m_pending; // posted, clamped, not yet adopted

    std::array<Biquad, 6> m_eq{}; // indexed by Stage, in processing order
    Biquad m_deessBand;

    // Smoothing coefficients k(T) = exp(-1 / (T fs)); they depend on the rate alone.
    float m_deessAttack, m_deessRelease;
    float m_levelAttack, m_levelRelease;
    float m_gateAttack, m_gateRelease;
    float m_makeupSmoothing;
    float m_limiterRelease;
    float m_crossfadeStep; // 20 ms from 0 to 1

    // Linear envelopes at or under which a detector surely stays idle (de-esser, leveler, closed
    // gate) or the gate is surely fully open; the dB comparison decides between them.
    float m_gateClosedEnv, m_gateOpenEnv;
    float m_deessThresholdDb = 0.0f, m_levelThresholdDb = 0.0f;
    float m_deessOnsetEnv = 0.0f, m_levelOnsetEnv = 0.0f;

    float m_deessEnv = 0.0f;
    float m_levelEnv = 0.0f;
    float m_gateEnv = 0.0f;
    float m_limiterGain = 1.0f;
    float m_makeupGain = 1.0f;
    float m_makeupTarget = 1.0f;
    float m_mix = 0.0f; // share of the shaped signal in the output
};

} // namespace calmora
