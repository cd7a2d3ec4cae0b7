#include "dsp/voice_fx.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace calmora {

namespace {

constexpr float kMinSampleRateHz = 8000.0f;
constexpr float kCeiling = 0.8912509f; // -1 dBFS

// Fixed part of the design. Each "2 Q" is the cookbook's 2 Q: the two high-pass sections are the
// Q = 0.541 and Q = 1.307 pair of a fourth-order Butterworth.
constexpr double kHighPassHz = 80.0;
constexpr double kHighPass1TwoQ = 1.082;
constexpr double kHighPass2TwoQ = 2.614;
constexpr double kLowShelfHz = 120.0;
constexpr double kWarmthHz = 250.0;
constexpr double kClarityHz = 3200.0;
constexpr double kBellTwoQ = 1.8;
constexpr double kHighShelfMaxHz = 10000.0;
constexpr double kDeessMaxHz = 6500.0;
constexpr double kDeessTwoQ = 2.8;
constexpr double kMaxFreqOfRate = 0.4; // shelf and de-esser stay well below Nyquist

// Gain per unit of each voice value, dB.
constexpr double kBassDb = 8.0;
constexpr double kWarmthDb = 5.0;
constexpr double kClarityDb = 7.0;
constexpr double kAirDb = 7.0;
constexpr double kLoudnessDb = 9.0;

// Time constants, seconds.
constexpr float kDeessAttackS = 0.001f, kDeessReleaseS = 0.060f;
constexpr float kLevelAttackS = 0.008f, kLevelReleaseS = 0.160f;
constexpr float kGateAttackS = 0.005f, kGateReleaseS = 0.300f;
constexpr float kMakeupSmoothingS = 0.020f;
constexpr float kLimiterReleaseS = 0.060f;
constexpr float kCrossfadeS = 0.020f;

float smoothing(float timeS, float fs) {
    return std::exp(-1.0f / (timeS * fs));
}

// Envelope follower: attack while the input rises above the envelope, release otherwise.
inline float follow(float env, float magnitude, float attack, float release) {
    const float k = magnitude > env ? attack : release;
    return (1.0f - k) * magnitude + k * env;
}

// 20 log10(x) and 10^(dB / 20) through the natural logarithm and exponential, which the C library
// computes several times faster than log10f and powf; both run per sample.
constexpr float kDbPerNeper = 8.6858896f; // 20 / ln 10
inline float levelDb(float env) {
    return kDbPerNeper * std::log(std::max(env, 1e-9f));
}
inline float dbToGain(float db) {
    return std::exp(db / kDbPerNeper);
}

// Most samples sit well clear of a detector's threshold, where the level in dB changes nothing;
// comparing the linear envelope first skips the logarithm there. Each bound lies about 0.001 dB
// on the far side of its threshold, hundreds of times the rounding of levelDb(), so the dB
// comparison still decides every sample near a threshold and the output stays the same to the bit.
constexpr double kBoundMargin = 1e-4;
float envelopeBelow(double thresholdDb) {
    return static_cast<float>(std::pow(10.0, thresholdDb / 20.0) * (1.0 - kBoundMargin));
}
float envelopeAbove(double thresholdDb) {
    return static_cast<float>(std::pow(10.0, thresholdDb / 20.0) * (1.0 + kBoundMargin));
}

// The make-up gate opens from -50 dBFS and is fully open from -38 dBFS.
constexpr float kGateClosedDb = -50.0f;
constexpr float kGateRampDb = 12.0f;

float finiteOrZero(float v, float lo, float hi) {
    return std::isfinite(v) ? std::clamp(v, lo, hi) : 0.0f;
}

BiquadCoefficients normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
            static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
}

double omega(double sampleRateHz, double freqHz) {
    return 2.0 * std::numbers::pi * freqHz / sampleRateHz;
}

} // namespace

namespace rbj {

BiquadCoefficients highPass(double sampleRateHz, double freqHz, double twoQ) {
    const double w0 = omega(sampleRateHz, freqHz);
    const double cosw = std::cos(w0);
    const double alpha = std::sin(w0) / twoQ;
    return normalised((1.0 + cosw) / 2.0, -(1.0 + cosw), (1.0 + cosw) / 2.0, 1.0 + alpha,
                      -2.0 * cosw, 1.0 - alpha);
}

BiquadCoefficients bandPass(double sampleRateHz, double freqHz, double twoQ) {
    const double w0 = omega(sampleRateHz, freqHz);
    const double cosw = std::cos(w0);
    const double alpha = std::sin(w0) / twoQ;
    return normalised(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * cosw, 1.0 - alpha);
}

BiquadCoefficients peaking(double sampleRateHz, double freqHz, double twoQ, double gainDb) {
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = omega(sampleRateHz, freqHz);
    const double cosw = std::cos(w0);
    const double alpha = std::sin(w0) / twoQ;
    return normalised(1.0 + alpha * a, -2.0 * cosw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cosw,
                      1.0 - alpha / a);
}

// Shelf slope 1: alpha = sin(w0) / 2 x sqrt(2).
BiquadCoefficients lowShelf(double sampleRateHz, double freqHz, double gainDb) {
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = omega(sampleRateHz, freqHz);
    const double cosw = std::cos(w0);
    const double alpha = std::sin(w0) / 2.0 * std::numbers::sqrt2;
    const double twoSqrtAAlpha = 2.0 * std::sqrt(a) * alpha;
    return normalised(a * ((a + 1.0) - (a - 1.0) * cosw + twoSqrtAAlpha),
                      2.0 * a * ((a - 1.0) - (a + 1.0) * cosw),
                      a * ((a + 1.0) - (a - 1.0) * cosw - twoSqrtAAlpha),
                      (a + 1.0) + (a - 1.0) * cosw + twoSqrtAAlpha,
                      -2.0 * ((a - 1.0) + (a + 1.0) * cosw),
                      (a + 1.0) + (a - 1.0) * cosw - twoSqrtAAlpha);
}

BiquadCoefficients highShelf(double sampleRateHz, double freqHz, double gainDb) {
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = omega(sampleRateHz, freqHz);
    const double cosw = std::cos(w0);
    const double alpha = std::sin(w0) / 2.0 * std::numbers::sqrt2;
    const double twoSqrtAAlpha = 2.0 * std::sqrt(a) * alpha;
    return normalised(a * ((a + 1.0) + (a - 1.0) * cosw + twoSqrtAAlpha),
                      -2.0 * a * ((a - 1.0) + (a + 1.0) * cosw),
                      a * ((a + 1.0) + (a - 1.0) * cosw - twoSqrtAAlpha),
                      (a + 1.0) - (a - 1.0) * cosw + twoSqrtAAlpha,
                      2.0 * ((a - 1.0) - (a + 1.0) * cosw),
                      (a + 1.0) - (a - 1.0) * cosw - twoSqrtAAlpha);
}

} // namespace rbj

VoiceFx::VoiceFx(float sampleRateHz) noexcept
    // std::max(NaN, 8000) would keep the NaN; the comparison below does not.
    : m_sampleRateHz(sampleRateHz >= kMinSampleRateHz ? sampleRateHz : kMinSampleRateHz),
      m_deessAttack(smoothing(kDeessAttackS, m_sampleRateHz)),
      m_deessRelease(smoothing(kDeessReleaseS, m_sampleRateHz)),
      m_levelAttack(smoothing(kLevelAttackS, m_sampleRateHz)),
      m_levelRelease(smoothing(kLevelReleaseS, m_sampleRateHz)),
      m_gateAttack(smoothing(kGateAttackS, m_sampleRateHz)),
      m_gateRelease(smoothing(kGateReleaseS, m_sampleRateHz)),
      m_makeupSmoothing(smoothing(kMakeupSmoothingS, m_sampleRateHz)),
      m_limiterRelease(smoothing(kLimiterReleaseS, m_sampleRateHz)),
      m_crossfadeStep(1.0f / (kCrossfadeS * m_sampleRateHz)),
      m_gateClosedEnv(envelopeBelow(kGateClosedDb)),
      m_gateOpenEnv(envelopeAbove(kGateClosedDb + kGateRampDb)) {
    design();
}

CalmoraVoiceParams VoiceFx::clamped(const CalmoraVoiceParams& raw) noexcept {
    // The caller's bool may hold any byte (it can come from C or from a wider integer); reading it
    // as bool would be undefined for values other than 0 and 1, so read the byte.
    unsigned char enabledByte = 0;
    std::memcpy(&enabledByte, &raw.enabled, 1);

    CalmoraVoiceParams p{};
    p.enabled = (enabledByte & 1u) != 0;
    p.bass = finiteOrZero(raw.bass, -1.0f, 1.0f);
    p.warmth = finiteOrZero(raw.warmth, -1.0f, 1.0f);
    p.clarity = finiteOrZero(raw.clarity, -1.0f, 1.0f);
    p.air = finiteOrZero(raw.air, -1.0f, 1.0f);
    p.deess = finiteOrZero(raw.deess, 0.0f, 1.0f);
    p.leveler = finiteOrZero(raw.leveler, 0.0f, 1.0f);
    p.loudness = finiteOrZero(raw.loudness, 0.0f, 1.0f);
    return p;
}

float VoiceFx::makeupTargetFor(const CalmoraVoiceParams& p) noexcept {
    double db = kLoudnessDb * p.loudness;
    if (p.leveler > 0.0f) {
        const double leveler = p.leveler;
        // Gain reduction of a full-scale signal: (0 dBFS - threshold) x (1 - 1 / ratio).
        const double fullScaleReductionDb =
            (14.0 + 14.0 * leveler) * (1.0 - 1.0 / (1.0 + 5.0 * leveler));
        db += std::min(12.0, 0.45 * fullScaleReductionDb);
    }
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

void VoiceFx::setParams(const CalmoraVoiceParams& raw) noexcept {
    m_pending.post(clamped(raw));
}

bool VoiceFx::adoptPending() noexcept {
    if (!m_pending.take(m_params)) {
        return false;
    }
    design();
    return true;
}

void VoiceFx::design() noexcept {
    const double fs = m_sampleRateHz;
    const double highShelfHz = std::min(kMaxFreqOfRate * fs, kHighShelfMaxHz);
    const double deessHz = std::min(kMaxFreqOfRate * fs, kDeessMaxHz);
    m_eq[kHighPass1].setCoefficients(rbj::highPass(fs, kHighPassHz, kHighPass1TwoQ));
    m_eq[kHighPass2].setCoefficients(rbj::highPass(fs, kHighPassHz, kHighPass2TwoQ));
    m_eq[kLowShelf].setCoefficients(rbj::lowShelf(fs, kLowShelfHz, kBassDb * m_params.bass));
    m_eq[kWarmthBell].setCoefficients(
        rbj::peaking(fs, kWarmthHz, kBellTwoQ, kWarmthDb * m_params.warmth));
    m_eq[kClarityBell].setCoefficients(
        rbj::peaking(fs, kClarityHz, kBellTwoQ, kClarityDb * m_params.clarity));
    m_eq[kHighShelf].setCoefficients(rbj::highShelf(fs, highShelfHz, kAirDb * m_params.air));
    m_deessBand.setCoefficients(rbj::bandPass(fs, deessHz, kDeessTwoQ));
    m_makeupTarget = makeupTargetFor(m_params);
    m_deessThresholdDb = -32.0f + 14.0f * (1.0f - m_params.deess);
    m_levelThresholdDb = -14.0f - 14.0f * m_params.leveler;
    m_deessOnsetEnv = envelopeBelow(m_deessThresholdDb);
    m_levelOnsetEnv = envelopeBelow(m_levelThresholdDb);
}

void VoiceFx::reset() noexcept {
    adoptPending();
    for (Biquad& stage : m_eq) {
        stage.reset();
    }
    m_deessBand.reset();
    m_deessEnv = m_levelEnv = m_gateEnv = 0.0f;
    m_limiterGain = 1.0f;
    m_makeupGain = m_makeupTarget;
    m_mix = m_params.enabled ? 1.0f : 0.0f;
}

void VoiceFx::process(float* samples, std::size_t count) noexcept {
    if (samples == nullptr || count == 0) {
        return;
    }
    adoptPending();
    const float mixTarget = m_params.enabled ? 1.0f : 0.0f;
    if (!m_params.enabled && m_mix == 0.0f) {
        return; // off and faded out: untouched, every state frozen
    }

    const float deess = m_params.deess;
    const float leveler = m_params.leveler;
    const bool deessOn = deess > 0.0f;
    const bool levelerOn = leveler > 0.0f;
    const float deessThresholdDb = m_deessThresholdDb;
    const float deessMaxCutDb = 2.0f + 12.0f * deess;
    const float levelThresholdDb = m_levelThresholdDb;
    const float levelSlope = 1.0f - 1.0f / (1.0f + 5.0f * leveler); // 1 - 1 / ratio

    for (std::size_t i = 0; i < count; ++i) {
        // A NaN or an infinity would stay in the filters' state until the next reset.
        const float x = std::isfinite(samples[i])
                            ? std::clamp(samples[i], -kMaxSampleMagnitude, kMaxSampleMagnitude)
                            : 0.0f;

        float v = x;
        for (Biquad& stage : m_eq) {
            v = stage.process(v);
        }

        if (deessOn) {
            // Subtract part of the sibilant band: cuts the band alone, leaves the rest intact.
            const float band = m_deessBand.process(v);
            m_deessEnv = follow(m_deessEnv, std::fabs(band), m_deessAttack, m_deessRelease);
            if (m_deessEnv > m_deessOnsetEnv) {
                const float overDb = levelDb(m_deessEnv) - deessThresholdDb;
                if (overDb > 0.0f) {
                    const float cutDb = std::min(deessMaxCutDb, 0.75f * overDb);
                    v -= band * (1.0f - dbToGain(-cutDb));
                }
            }
        }

        if (levelerOn) {
            m_levelEnv = follow(m_levelEnv, std::fabs(v), m_levelAttack, m_levelRelease);
            if (m_levelEnv > m_levelOnsetEnv) {
                const float overDb = levelDb(m_levelEnv) - levelThresholdDb;
                if (overDb > 0.0f) {
                    v *= dbToGain(-overDb * levelSlope);
                }
            }
        }

        // Make-up gain, held back below -50 dBFS and fully applied from -38 dBFS so that silence
        // and room noise are not lifted; attenuation is never gated.
        m_gateEnv = follow(m_gateEnv, std::fabs(v), m_gateAttack, m_gateRelease);
        m_makeupGain =
            m_makeupGain * m_makeupSmoothing + (1.0f - m_makeupSmoothing) * m_makeupTarget;
        float applied = m_makeupGain;
        if (m_makeupGain > 1.0f) {
            // Closed and fully open give gate 0 and 1 exactly; only the ramp needs the level.
            if (m_gateEnv >= m_gateOpenEnv) {
                applied = 1.0f + (m_makeupGain - 1.0f);
            } else if (m_gateEnv <= m_gateClosedEnv) {
                applied = 1.0f;
            } else {
                const float gate = std::clamp(
                    (levelDb(m_gateEnv) - kGateClosedDb) / kGateRampDb, 0.0f, 1.0f);
                applied = 1.0f + (m_makeupGain - 1.0f) * gate;
            }
        }
        const float shaped = v * applied;

        if (m_mix < mixTarget) {
            m_mix = std::min(mixTarget, m_mix + m_crossfadeStep);
        } else if (m_mix > mixTarget) {
            m_mix = std::max(mixTarget, m_mix - m_crossfadeStep);
        }
        const float o = (1.0f - m_mix) * x + m_mix * shaped;

        // Peak limiter: instant attack, so the first sample above the ceiling is already limited.
        const float magnitude = std::fabs(o);
        const float needed = magnitude > kCeiling ? kCeiling / magnitude : 1.0f;
        if (m_limiterGain > needed) {
            m_limiterGain = needed;
        } else {
            m_limiterGain = std::min(1.0f, m_limiterGain * m_limiterRelease +
                                               needed * (1.0f - m_limiterRelease));
        }
        // The limited sample is at most the ceiling up to the rounding of ceiling / |o| x o; the
        // clamp removes that last bit, and with it keeps the output inside -1..1.
        samples[i] = std::clamp(o * m_limiterGain, -kCeiling, kCeiling);
    }
}

} // namespace calmora
