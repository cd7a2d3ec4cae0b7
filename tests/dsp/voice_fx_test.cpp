// Behaviour of the voice-effects chain through its C interface (and, where a test needs to see
// the handover state, through VoiceFx).
#include "dsp/cfx.h"
#include "dsp/voice_fx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr float kCeiling = 0.8912509f; // -1 dBFS
constexpr double kPi = std::numbers::pi;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Signal = std::vector<float>;

CalmoraVoiceParams voice(bool enabled, float bass = 0, float warmth = 0, float clarity = 0,
                         float air = 0, float deess = 0, float leveler = 0, float loudness = 0) {
    return CalmoraVoiceParams{enabled, bass, warmth, clarity, air, deess, leveler, loudness};
}

const CalmoraVoiceParams kAllOn = voice(true, 0.6f, 0.4f, 0.7f, 0.5f, 0.8f, 0.7f, 0.6f);
const CalmoraVoiceParams kAllMax = voice(true, 1, 1, 1, 1, 1, 1, 1);
// Every stage active, yet quiet enough on the tests' signals to keep the limiter out of play.
const CalmoraVoiceParams kMild = voice(true, 0.3f, -0.2f, 0.4f, 0.2f, 0.5f, 0.3f, 0.2f);

// Owns a chain; runs signals through it in blocks.
class Chain {
public:
    explicit Chain(float sampleRateHz = 48000.0f) : m_fx(cfx_create(sampleRateHz)) {}
    ~Chain() { cfx_destroy(m_fx); }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    void post(const CalmoraVoiceParams& p) { cfx_set_params(m_fx, &p); }
    void reset() { cfx_reset(m_fx); }
    // Posts and resets: the chain starts fully shaped, without a fade-in.
    Chain& shaped(const CalmoraVoiceParams& p) {
        post(p);
        reset();
        return *this;
    }
    Signal run(Signal x, std::size_t block = 480) {
        for (std::size_t i = 0; i < x.size(); i += block) {
            cfx_process(m_fx, x.data() + i, static_cast<unsigned>(std::min(block, x.size() - i)));
        }
        return x;
    }

private:
    cfx_handle* m_fx;
};

Signal sine(double freqHz, double amplitude, double fs, std::size_t n) {
    Signal s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * freqHz * double(i) / fs));
    }
    return s;
}

Signal noise(std::size_t n, float amplitude, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    Signal s(n);
    for (float& v : s) {
        v = dist(rng);
    }
    return s;
}

Signal concat(std::initializer_list<Signal> parts) {
    Signal all;
    for (const Signal& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Amplitude of the freqHz component of y over [begin, begin + len), by projection on sine and
// cosine; exact for a steady sinusoid when the window holds whole cycles.
double amplitudeAt(const Signal& y, double freqHz, double fs, std::size_t begin, std::size_t len) {
    double si = 0.0, co = 0.0;
    for (std::size_t i = begin; i < begin + len; ++i) {
        const double ph = 2.0 * kPi * freqHz * double(i) / fs;
        si += y[i] * std::sin(ph);
        co += y[i] * std::cos(ph);
    }
    return 2.0 / double(len) * std::hypot(si, co);
}

double rms(const Signal& y, std::size_t begin, std::size_t len) {
    double acc = 0.0;
    for (std::size_t i = begin; i < begin + len; ++i) {
        acc += double(y[i]) * y[i];
    }
    return std::sqrt(acc / double(len));
}

double toDb(double gain) {
    return 20.0 * std::log10(gain);
}

float peak(const Signal& y, std::size_t begin = 0, std::size_t end = SIZE_MAX) {
    float m = 0.0f;
    for (std::size_t i = begin; i < std::min(end, y.size()); ++i) {
        m = std::max(m, std::fabs(y[i]));
    }
    return m;
}

bool bitEqual(const Signal& a, const Signal& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Analytic magnitude responses of the cookbook filters. The cookbook's digital filters are the
// bilinear transforms of analog prototypes, warped so that f0 maps onto itself; the digital
// response at f is the prototype's at the normalised analog frequency w below.
double warped(double f, double f0, double fs) {
    return std::tan(kPi * f / fs) / std::tan(kPi * f0 / fs);
}

double highPassMag(double f, double f0, double fs, double q) { // s^2 / (s^2 + s/Q + 1)
    const double w = warped(f, f0, fs);
    return w * w / std::hypot(1.0 - w * w, w / q);
}

double fourthOrderHighPassDb(double f, double fs) {
    return toDb(highPassMag(f, 80.0, fs, 0.541) * highPassMag(f, 80.0, fs, 1.307));
}

} // namespace

TEST(VoiceFx, NewOrSwitchedOffChainLeavesBlocksUntouched) {
    const Signal junk = concat({noise(500, 3.0f), {2.5f, -7.0f, 1e30f, kInf, -kInf, kNaN}});
    {
        SCOPED_TRACE("new chain");
        Chain chain;
        EXPECT_TRUE(bitEqual(chain.run(junk), junk));
    }
    {
        SCOPED_TRACE("posted off with every value set");
        Chain chain;
        CalmoraVoiceParams off = kAllMax;
        off.enabled = false;
        chain.post(off);
        EXPECT_TRUE(bitEqual(chain.run(junk), junk));
        chain.reset();
        EXPECT_TRUE(bitEqual(chain.run(junk), junk));
    }
}

// Sine bursts through a fully shaped chain, measured in steady state against the analog
// prototypes: the fourth-order high-pass alone, and each equaliser stage at its centre, where a
// bell reaches its whole gain and a shelf half of it.
TEST(VoiceFx, FrequencyResponseFollowsTheCookbookFilters) {
    constexpr double fs = 48000.0;
    struct Case {
        const char* what;
        CalmoraVoiceParams params;
        double freqHz;
        double stageDbAtFreq; // the stage's own response at freqHz; the high-pass adds to it
    };
    const Case cases[] = {
        {"high-pass far below", voice(true), 20.0, 0.0},
        {"high-pass below", voice(true), 40.0, 0.0},
        {"high-pass corner", voice(true), 80.0, 0.0},
        {"high-pass above", voice(true), 160.0, 0.0},
        {"pass band", voice(true), 1000.0, 0.0},
        {"pass band high", voice(true), 12000.0, 0.0},
        {"bass +1", voice(true, 1, 0, 0, 0), 120.0, 4.0},
        {"bass -1", voice(true, -1, 0, 0, 0), 120.0, -4.0},
        {"bass +0.5", voice(true, 0.5f, 0, 0, 0), 120.0, 2.0},
        {"warmth +1", voice(true, 0, 1, 0, 0), 250.0, 5.0},
        {"warmth -1", voice(true, 0, -1, 0, 0), 250.0, -5.0},
        {"clarity +1", voice(true, 0, 0, 1, 0), 3200.0, 7.0},
        {"clarity -1", voice(true, 0, 0, -1, 0), 3200.0, -7.0},
        {"air +1", voice(true, 0, 0, 0, 1), 10000.0, 3.5},
        {"air -1", voice(true, 0, 0, 0, -1), 10000.0, -3.5},
    };
    const auto n = static_cast<std::size_t>(1.5 * fs);
    const auto settle = static_cast<std::size_t>(0.5 * fs);
    const auto window = static_cast<std::size_t>(fs); // whole cycles for whole-Hz tones
    constexpr double kAmplitude = 0.25;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chain chain;
        const Signal y = chain.shaped(c.params).run(sine(c.freqHz, kAmplitude, fs, n));
        const double measuredDb = toDb(amplitudeAt(y, c.freqHz, fs, settle, window) / kAmplitude);
        EXPECT_NEAR(measuredDb, fourthOrderHighPassDb(c.freqHz, fs) + c.stageDbAtFreq, 0.02);
    }
    // The corner of the fourth-order Butterworth high-pass sits at -3 dB.
    EXPECT_NEAR(fourthOrderHighPassDb(80.0, fs), -3.01, 0.01);
}

// The high shelf sits at min(0.4 x rate, 10 kHz) and the de-esser band at min(0.4 x rate,
// 6.5 kHz); rates below 8 kHz (and NaN) are raised to 8 kHz, where both sit at 3.2 kHz.
TEST(VoiceFx, ShelfAndDeEsserFrequenciesFollowTheRate) {
    struct Case {
        float requestedHz;
        double effectiveHz, shelfHz, deessHz;
    };
    const Case cases[] = {{48000.0f, 48000.0, 10000.0, 6500.0}, {20000.0f, 20000.0, 8000.0, 6500.0},
                          {8000.0f, 8000.0, 3200.0, 3200.0},    {4000.0f, 8000.0, 3200.0, 3200.0},
                          {0.0f, 8000.0, 3200.0, 3200.0},       {kNaN, 8000.0, 3200.0, 3200.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestedHz);
        const double fs = c.effectiveHz;
        const auto n = static_cast<std::size_t>(1.5 * fs);
        const auto settle = static_cast<std::size_t>(0.5 * fs);
        const auto window = static_cast<std::size_t>(fs);

        // High shelf +7 dB: half of it at its corner.
        Chain air(c.requestedHz);
        const Signal shelfOut =
            air.shaped(voice(true, 0, 0, 0, 1)).run(sine(c.shelfHz, 0.25, fs, n));
        EXPECT_NEAR(toDb(amplitudeAt(shelfOut, c.shelfHz, fs, settle, window) / 0.25),
                    fourthOrderHighPassDb(c.shelfHz, fs) + 3.5, 0.02);

        // A loud tone at the de-esser band's centre, where the band is the whole signal, is cut by
        // the largest cut of full de-essing, 14 dB.
        const Signal tone = sine(c.deessHz, 0.5, fs, n);
        Chain plain(c.requestedHz), deessed(c.requestedHz);
        const Signal ref = plain.shaped(voice(true)).run(tone);
        const Signal cut = deessed.shaped(voice(true, 0, 0, 0, 0, 1)).run(tone);
        EXPECT_NEAR(toDb(amplitudeAt(cut, c.deessHz, fs, settle, window) /
                         amplitudeAt(ref, c.deessHz, fs, settle, window)),
                    -14.0, 0.05);
    }
}

// Switching on fades the shaped signal in linearly over 20 ms (960 samples at 48 kHz): the output
// is x + m (s - x) with m = (n + 1) / 960, s being what a fully shaped chain gives.
TEST(VoiceFx, SwitchingOnFadesInLinearlyOver20Ms) {
    const Signal x = noise(2400, 0.3f);
    Chain reference;
    const Signal s = reference.shaped(voice(true)).run(x);

    Chain chain;
    chain.post(voice(true));
    const Signal y = chain.run(x);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float m = std::min(1.0f, float(i + 1) / 960.0f);
        ASSERT_NEAR(y[i], x[i] + m * (s[i] - x[i]), 1e-4f) << "sample " << i;
    }
    EXPECT_TRUE(bitEqual(Signal(y.begin() + 1000, y.end()), Signal(s.begin() + 1000, s.end())));
}

// Switching off fades the shaped signal out over 20 ms while the chain still runs; afterwards
// blocks pass untouched and every state stays frozen until the chain is switched on again.
TEST(VoiceFx, SwitchingOffFadesOutThenFreezes) {
    const Signal history = noise(4800, 0.3f, 1);
    const Signal x = noise(2400, 0.3f, 2);
    const Signal later = noise(4800, 0.3f, 3);
    const Signal junk = concat({noise(1000, 4.0f, 4), {3.0f, -7.5f, 1e30f}});

    Chain reference, chain, twin;
    for (Chain* c : {&reference, &chain, &twin}) {
        c->shaped(kMild).run(history);
    }
    const Signal s = reference.run(x);
    ASSERT_LT(peak(s), 0.8f) << "the limiter must stay out of this comparison";
    CalmoraVoiceParams off = kMild;
    off.enabled = false;
    chain.post(off);
    twin.post(off);
    const Signal y = chain.run(x);
    twin.run(x);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float m = std::max(0.0f, 1.0f - float(i + 1) / 960.0f);
        ASSERT_NEAR(y[i], x[i] + m * (s[i] - x[i]), 1e-4f) << "sample " << i;
    }
    EXPECT_TRUE(bitEqual(Signal(y.begin() + 1000, y.end()), Signal(x.begin() + 1000, x.end())));

    // Faded out: untouched, even beyond full scale, and nothing moves inside.
    EXPECT_TRUE(bitEqual(chain.run(junk), junk));
    chain.post(kAllOn);
    twin.post(kAllOn);
    EXPECT_TRUE(bitEqual(chain.run(later), twin.run(later)));
}

// While the chain is on or fading, no output sample exceeds -1 dBFS; a full-scale square wave
// leaves at -1 dBFS peaks, and the first sample over the ceiling is already limited.
TEST(VoiceFx, LimiterHoldsTheCeilingWhileOnOrFading) {
    constexpr double fs = 48000.0;
    Signal square = sine(100.0, 1.0, fs, 24000);
    for (float& v : square) {
        v = v >= 0.0f ? 1.0f : -1.0f;
    }
    const Signal loud = noise(24000, 3.0f);
    struct Case {
        const char* what;
        CalmoraVoiceParams params;
        bool fadeIn; // fresh chain posted on, else reset straight to on
        const Signal* input;
    };
    const Case cases[] = {
        {"square, all values max, fading in", kAllMax, true, &square},
        {"square, all values max, on", kAllMax, false, &square},
        {"square, flat, on", voice(true), false, &square},
        {"loud noise, all values max, fading in", kAllMax, true, &loud},
        {"loud noise, flat, on", voice(true), false, &loud},
        {"loud noise, boost everything, on", voice(true, 1, 1, 1, 1, 0, 0, 1), false, &loud},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chain chain;
        chain.post(c.params);
        if (!c.fadeIn) {
            chain.reset();
        }
        const Signal y = chain.run(*c.input);
        EXPECT_LE(peak(y), kCeiling);
        EXPECT_GE(peak(y, y.size() / 2), kCeiling * (1.0f - 1e-6f)) << "peaks reach -1 dBFS";
        if (c.input == &square) {
            SCOPED_TRACE("fading out");
            CalmoraVoiceParams off = c.params;
            off.enabled = false;
            chain.post(off);
            const Signal z = chain.run(Signal(square.begin(), square.begin() + 960));
            EXPECT_LE(peak(z), kCeiling);
        }
    }

    Chain chain;
    chain.shaped(voice(true));
    Signal impulse(480, 0.0f);
    impulse[0] = 1.0f;
    const Signal y = chain.run(impulse);
    EXPECT_NEAR(std::fabs(y[0]), kCeiling, 1e-6f);
}

// The make-up gain reaches the signal whole once the level before it stays above -38 dBFS, and
// not at all below -50 dBFS, where the output equals that of a flat chain. Measured against a
// flat chain (or, for the compressed case, the same leveler without loudness) on steady 1 kHz
// tones; the gate's envelope of a steady tone sits about 0.4 dB under its peak.
TEST(VoiceFx, MakeUpGainIsGatedByLevel) {
    constexpr double fs = 48000.0;
    struct Case {
        const char* what;
        CalmoraVoiceParams params, reference;
        double toneDbfs;
        double expectedDb;
    };
    const Case cases[] = {
        {"loudness 1, loud tone", voice(true, 0, 0, 0, 0, 0, 0, 1), voice(true), -20.0, 9.0},
        {"leveler 1 and loudness 1, tone under the leveler's threshold",
         voice(true, 0, 0, 0, 0, 0, 1, 1), voice(true), -32.0, 19.5},
        {"leveler 1, loudness 1 against 0, compressed tone", voice(true, 0, 0, 0, 0, 0, 1, 1),
         voice(true, 0, 0, 0, 0, 0, 1, 0), -10.0, 9.0},
        {"loudness 1, tone just above -38 dBFS", voice(true, 0, 0, 0, 0, 0, 0, 1), voice(true),
         -37.0, 9.0},
        {"loudness 1, tone at -50 dBFS", voice(true, 0, 0, 0, 0, 0, 0, 1), voice(true), -50.0, 0.0},
        {"leveler 1 and loudness 1, quiet tone", voice(true, 0, 0, 0, 0, 0, 1, 1), voice(true),
         -60.0, 0.0},
    };
    const auto n = static_cast<std::size_t>(fs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Signal tone = sine(1000.0, std::pow(10.0, c.toneDbfs / 20.0), fs, n);
        Chain chain, reference;
        const Signal y = chain.shaped(c.params).run(tone);
        const Signal r = reference.shaped(c.reference).run(tone);
        const std::size_t half = n / 2;
        EXPECT_NEAR(toDb(rms(y, half, half) / rms(r, half, half)), c.expectedDb, 0.02);
        EXPECT_LT(peak(y, half), kCeiling) << "the limiter must stay out of this measurement";
    }
    EXPECT_NEAR(toDb(calmora::VoiceFx::makeupTargetFor(kAllMax)), 19.5, 1e-4);
}

// Static curves of the two dynamics stages, measured as the difference between the outputs for
// two levels of a steady tone, which the envelopes' ripple does not disturb (the followers scale
// with their input). Leveler amount L: threshold -14 - 14 L dBFS, ratio 1 + 5 L. De-esser amount
// d, on a tone at its band's centre: threshold -32 + 14 (1 - d) dBFS, a cut of 0.75 dB per dB
// over it, at most 2 + 12 d dB.
TEST(VoiceFx, DeEsserAndLevelerFollowTheirStaticCurves) {
    constexpr double fs = 48000.0;
    struct Case {
        const char* what;
        CalmoraVoiceParams params;
        double freqHz, louderDbfs, quieterDbfs, expectedDifferenceDb;
    };
    auto leveler = [](float l) { return voice(true, 0, 0, 0, 0, 0, l); };
    auto deess = [](float d) { return voice(true, 0, 0, 0, 0, d); };
    const Case cases[] = {
        {"leveler 0.25 above threshold", leveler(0.25f), 1000.0, -5.5, -11.5, 6.0 / 2.25},
        {"leveler 0.25 below threshold", leveler(0.25f), 1000.0, -19.5, -25.5, 6.0},
        {"leveler 0.5 above threshold", leveler(0.5f), 1000.0, -9.0, -15.0, 6.0 / 3.5},
        {"leveler 1 above threshold", leveler(1.0f), 1000.0, -16.0, -22.0, 6.0 / 6.0},
        {"leveler 1 below threshold", leveler(1.0f), 1000.0, -30.0, -36.0, 6.0},
        {"de-esser 0.5 below threshold", deess(0.5f), 6500.0, -28.0, -34.0, 6.0},
        {"de-esser 0.5 proportional cut", deess(0.5f), 6500.0, -17.0, -21.0, 4.0 * 0.25},
        {"de-esser 0.5 largest cut", deess(0.5f), 6500.0, -5.0, -11.0, 6.0},
        {"de-esser 1 proportional cut", deess(1.0f), 6500.0, -24.0, -28.0, 4.0 * 0.25},
        {"de-esser 1 largest cut", deess(1.0f), 6500.0, -6.0, -12.0, 6.0},
    };
    const auto n = static_cast<std::size_t>(fs);
    const std::size_t half = n / 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double outDb[2] = {};
        int i = 0;
        for (const double levelDbfs : {c.louderDbfs, c.quieterDbfs}) {
            Chain chain;
            const Signal y =
                chain.shaped(c.params).run(sine(c.freqHz, std::pow(10.0, levelDbfs / 20.0), fs, n));
            EXPECT_LT(peak(y, half), kCeiling) << "the limiter must stay out of this measurement";
            outDb[i++] = toDb(amplitudeAt(y, c.freqHz, fs, half, half));
        }
        EXPECT_NEAR(outDb[0] - outDb[1], c.expectedDifferenceDb, 0.02);
    }
}

// Values are clamped when posted: NaN and infinity count as 0, out-of-range values as the nearest
// bound, and only the lowest bit of the enabled byte counts.
TEST(VoiceFx, PostedValuesAreClamped) {
    auto withEnabledByte = [](CalmoraVoiceParams p, unsigned char byte) {
        std::memcpy(&p.enabled, &byte, 1);
        return p;
    };
    struct Case {
        const char* what;
        CalmoraVoiceParams raw, expected;
    };
    const Case cases[] = {
        {"above range", voice(true, 2, 1.5f, 9, 3, 2, 1.01f, 4), voice(true, 1, 1, 1, 1, 1, 1, 1)},
        {"below range", voice(true, -2, -1.5f, -9, -3, -0.5f, -1, -4),
         voice(true, -1, -1, -1, -1, 0, 0, 0)},
        {"NaN", voice(true, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN), voice(true)},
        {"infinities", voice(true, kInf, -kInf, kInf, kInf, -kInf, kInf, kInf), voice(true)},
        {"in range kept", kAllOn, kAllOn},
        {"enabled byte 2", withEnabledByte(kAllOn, 2),
         voice(false, 0.6f, 0.4f, 0.7f, 0.5f, 0.8f, 0.7f, 0.6f)},
        {"enabled byte 0xFF", withEnabledByte(voice(false, 0.5f), 0xFF), voice(true, 0.5f)},
    };
    const Signal x = concat({noise(4800, 0.5f), sine(6500.0, 0.5, 48000.0, 4800)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CalmoraVoiceParams got = calmora::VoiceFx::clamped(c.raw);
        EXPECT_EQ(got.enabled, c.expected.enabled);
        EXPECT_EQ(got.bass, c.expected.bass);
        EXPECT_EQ(got.warmth, c.expected.warmth);
        EXPECT_EQ(got.clarity, c.expected.clarity);
        EXPECT_EQ(got.air, c.expected.air);
        EXPECT_EQ(got.deess, c.expected.deess);
        EXPECT_EQ(got.leveler, c.expected.leveler);
        EXPECT_EQ(got.loudness, c.expected.loudness);

        Chain raw, expected;
        EXPECT_TRUE(bitEqual(raw.shaped(c.raw).run(x), expected.shaped(c.expected).run(x)));
    }
}

// A posted record waits for the next non-empty block (or a reset); an empty call leaves it
// pending, and a newer posting replaces an older unadopted one.
TEST(VoiceFx, PostedRecordWaitsForTheNextNonEmptyBlock) {
    calmora::VoiceFx fx(48000.0f);
    float block[7] = {};
    fx.setParams(voice(true, 0.1f));
    fx.setParams(voice(true, 0.2f, 0.3f));
    EXPECT_TRUE(fx.hasPendingParams());

    fx.process(block, 0);
    fx.process(nullptr, 7);
    EXPECT_TRUE(fx.hasPendingParams());
    EXPECT_FALSE(fx.params().enabled);

    fx.process(block, 7);
    EXPECT_FALSE(fx.hasPendingParams());
    EXPECT_TRUE(fx.params().enabled);
    EXPECT_EQ(fx.params().bass, 0.2f);
    EXPECT_EQ(fx.params().warmth, 0.3f);
}

// reset() adopts a pending record and leaves the chain exactly as a new chain given that record
// and reset: filters, envelopes, limiter, make-up gain and crossfade.
TEST(VoiceFx, ResetClearsAllStateAndSkipsTheFade) {
    const Signal loud = concat({noise(24000, 2.0f, 5), sine(6500.0, 0.8, 48000.0, 4800)});
    const Signal x = concat({noise(4800, 0.4f, 6), sine(200.0, 0.01, 48000.0, 4800)});
    const CalmoraVoiceParams next = voice(true, -0.3f, 0.2f, 0.9f, -0.4f, 0.5f, 0.9f, 1.0f);

    Chain used, fresh;
    used.post(kAllMax);
    used.run(loud);
    used.post(next);
    used.reset();
    fresh.shaped(next);
    EXPECT_TRUE(bitEqual(used.run(x), fresh.run(x)));
}

// Processing is per sample: any split of a signal into blocks gives the same output, bit for bit,
// including the fade-in at the start.
TEST(VoiceFx, BlockSizeDoesNotChangeTheOutput) {
    const Signal x =
        concat({noise(9600, 0.05f, 8), noise(9600, 1.5f, 9), sine(6000.0, 0.6, 48000.0, 9600),
                Signal(4800, 0.0f), sine(150.0, 0.002, 48000.0, 9600), noise(9600, 0.3f, 10)});
    Chain whole;
    whole.post(kAllOn);
    const Signal expected = whole.run(x, x.size());
    for (const std::size_t block : {1u, 7u, 480u, 1024u}) {
        SCOPED_TRACE(block);
        Chain chain;
        chain.post(kAllOn);
        EXPECT_TRUE(bitEqual(chain.run(x, block), expected));
    }
}

// A NaN or an infinity from a broken source used to stay in the filters until the next reset,
// and the final clamp let NaN through. While the chain runs (shaped, or fading in or out), each
// such sample now counts as 0 and an absurd magnitude as the 1e6 limit: the output is finite and
// the same, bit for bit, as with the stand-in value, so the chain's state keeps no trace of it.
TEST(VoiceFx, BrokenSamplesCountAsZeroOrTheLimitWhileRunning) {
    const Signal base = concat({noise(9600, 0.3f, 11), sine(3000.0, 0.5, 48000.0, 14400)});
    const std::size_t positions[] = {100, 4801, 4802, 9599, 15000};
    const auto withAt = [&](float value) {
        Signal x = base;
        for (const std::size_t p : positions)
            x[p] = value;
        return x;
    };
    struct Case {
        const char* name;
        float bad;
        float standIn;
    };
    struct Start {
        const char* name;
        CalmoraVoiceParams params;
        bool reset;
    };
    for (const Start start : {Start{"shaped", kAllOn, true},
                              {"at full strength", kAllMax, true},
                              {"fading in", kAllOn, false}}) {
        for (const Case c : {Case{"NaN", kNaN, 0.0f},
                             {"+infinity", kInf, 0.0f},
                             {"-infinity", -kInf, 0.0f},
                             {"1e30", 1e30f, 1e6f},
                             {"-FLT_MAX", -std::numeric_limits<float>::max(), -1e6f}}) {
            SCOPED_TRACE(testing::Message() << start.name << ", " << c.name);
            Chain broken, reference;
            for (Chain* chain : {&broken, &reference}) {
                chain->post(start.params);
                if (start.reset) chain->reset();
            }
            const Signal out = broken.run(withAt(c.bad));
            EXPECT_TRUE(
                std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
            EXPECT_TRUE(bitEqual(out, reference.run(withAt(c.standIn))));
        }
    }
}

TEST(VoiceFx, NullHandlesAndPointersAreIgnored) {
    const CalmoraVoiceParams p = kAllOn;
    float samples[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    cfx_set_params(nullptr, &p);
    cfx_process(nullptr, samples, 4);
    cfx_reset(nullptr);
    cfx_destroy(nullptr);
    EXPECT_EQ(samples[3], 0.4f);

    cfx_handle* handle = cfx_create(48000.0f);
    cfx_set_params(handle, nullptr);
    cfx_process(handle, samples, 4);
    EXPECT_EQ(samples[3], 0.4f) << "nothing was posted, so the chain is still off";
    cfx_destroy(handle);
}
