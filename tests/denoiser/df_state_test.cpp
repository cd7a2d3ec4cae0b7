/*
 * Drives DFState hop by hop and compares its band layout, window, transforms and features with
 * values worked out in the tests. Each hop of samples goes through frame_analysis into a spectrum,
 * from which feat_erb and feat_cplx make features and frame_synthesis makes samples again. The
 * object carries overlap and running averages from one hop to the next, so results depend on the
 * order of calls, and tests that compare two runs use two objects. The averages stay empty until
 * their init methods run. The global operator new is replaced to count allocations during the hop
 * loop.
 */
#include "denoiser/df_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <new>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "denoiser/df_error.h"

// Counts heap allocations made through operator new while a test has armed the counter, to show
// that the per-hop methods allocate nothing.
namespace {
// Counting is off by default because the test framework and the setup code allocate through the
// same operator.
std::atomic<bool> g_countAllocations{false};
std::atomic<int> g_allocations{0};
}  // namespace

// Out of line, so that the compiler does not pair an inlined free() with operator new.
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (g_countAllocations.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    // malloc(0) may return null, but operator new must return a usable pointer even for size 0, so
    // one byte is requested.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both the plain and the sized delete
// have to hand it to free.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace calmora::df {
namespace {

using Spectrum = std::vector<std::complex<float>>;

// A fixed seed gives the same samples on each call within a build, spread over -1 to 1.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// A state ready for both feature methods: one running mean for each of the 32 bands and one
// running magnitude for each of the 96 low bins.
DFState shippedState() {
    DFState state(48000, 960, 480, 32, 2);
    state.init_mean_norm_state();
    state.init_unit_norm_state(96);
    return state;
}

TEST(ErbBands, ShippedConfigurationHasTheListedWidths) {
    const DFState state(48000, 960, 480, 32, 2);
    EXPECT_EQ(state.n_freqs(), 481u);
    EXPECT_EQ(state.window_norm(), 1.0f / 960.0f);
    // The widths add up to 481, one for each bin. The first 13 bands take 2 bins each, so band 13
    // starts at bin 26, which the energy test below depends on.
    const std::vector<std::size_t> expected = {2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,
                                               2,  2,  5,  5,  7,  7,  8,  10, 12, 13, 15,
                                               18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
    const auto widths = state.erb_widths();
    EXPECT_EQ(std::vector<std::size_t>(widths.begin(), widths.end()), expected);
}

TEST(ErbBands, AlwaysCoverTheWholeSpectrum) {
    struct Case {
        std::uint64_t sr;
        std::size_t fftSize, bands, minWidth;
    };
    for (const Case c : {Case{48000, 960, 32, 0}, {48000, 960, 32, 1}, {48000, 960, 32, 5},
                         {16000, 320, 32, 1}, {48000, 1024, 24, 2}, {44100, 882, 40, 3},
                         {48000, 960, 1, 2}, {8000, 64, 16, 2}}) {
        SCOPED_TRACE(testing::Message() << c.sr << " Hz, fft " << c.fftSize << ", " << c.bands
                                        << " bands, min " << c.minWidth);
        const auto widths = erb_fb(c.sr, c.fftSize, c.bands, c.minWidth);
        ASSERT_EQ(widths.size(), c.bands);
        EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), std::size_t{0}),
                  c.fftSize / 2 + 1);
        // The last band is left out, so it alone may be narrower than the minimum. With a single
        // band the loop does not run, and the sum above already fixes its width.
        for (std::size_t b = 0; b + 1 < widths.size(); ++b) EXPECT_GE(widths[b], c.minWidth);
    }
}

TEST(ErbBands, MinimumWidthsThatCannotFitAreFatal) {
    // 32 bands of at least 20 bins would need 640, but a 960-point frame has 481.
    EXPECT_THROW(erb_fb(48000, 960, 32, 20), FatalError);
}

TEST(DFStateCreation, HopLongerThanHalfTheFrameIsFatal) {
    try {
        // 2 * 481 = 962 exceeds 960, so this is the smallest hop that must be refused.
        DFState state(48000, 960, 481, 32, 2);
        FAIL() << "no fatal failure";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "assertion failed: hop_size * 2 <= fft_size");
    }
}

TEST(DFStateCreation, WindowIsSymmetricAndPowerComplementary) {
    const DFState state(48000, 960, 480, 32, 2);
    const auto w = state.window();
    ASSERT_EQ(w.size(), 960u);
    EXPECT_NEAR(w[0], 4.2055e-6f, 1e-9f);
    EXPECT_NEAR(w[480], 1.0f, 1e-7f);
    for (std::size_t i = 0; i < 480; ++i) {
        // Exact equality: mirrored samples must be the same float, not merely close.
        EXPECT_EQ(w[i], w[959 - i]) << i;
        // Samples one hop apart overlap in the output. When a frame is windowed both before and
        // after the transforms, they are weighted by these squares, and a sum of 1 restores the
        // signal at its original level.
        EXPECT_NEAR(w[i] * w[i] + w[i + 480] * w[i + 480], 1.0f, 1e-6f) << i;
    }
}

TEST(DFStateCreation, NormalisationStatesStartAsRamps) {
    DFState state(48000, 960, 480, 32, 2);
    EXPECT_TRUE(state.mean_norm_state().empty());
    EXPECT_TRUE(state.unit_norm_state().empty());
    state.init_mean_norm_state();
    state.init_unit_norm_state(96);
    const auto mean = state.mean_norm_state();
    const auto unit = state.unit_norm_state();
    ASSERT_EQ(mean.size(), 32u);
    ASSERT_EQ(unit.size(), 96u);
    EXPECT_EQ(mean[0], -60.0f);
    // The ramp runs from -60 to -90 over 31 steps, so each step is -30 / 31 = -0.967742.
    EXPECT_FLOAT_EQ(mean[1], -60.967742f);
    EXPECT_FLOAT_EQ(mean[31], -90.0f);
    EXPECT_EQ(unit[0], 0.001f);
    // 95 steps lead from 0.001 down to 0.0001, each about 9.4737e-6.
    EXPECT_FLOAT_EQ(unit[1], 0.00099052633f);
    EXPECT_NEAR(unit[95], 0.0001f, 1e-10f);
}

TEST(FrameAnalysis, IsTheUnscaledTransformOfTheWindowedFrameTimesWindowNorm) {
    // Two hops: the second frame is [hop 1, hop 2] under the window.
    const std::size_t fft = 960, hop = 480;
    DFState state(48000, fft, hop, 32, 2);
    const auto x = noise(2 * hop, 7);
    Spectrum spectrum(state.n_freqs());
    // This result is overwritten by the next call; the call is made to load the first hop into the
    // state's history.
    state.frame_analysis({x.data(), hop}, spectrum);
    state.frame_analysis({x.data() + hop, hop}, spectrum);

    const auto w = state.window();
    double maxError = 0.0;
    // Every seventh bin is enough of a sample, as the direct sum costs 960 terms per bin.
    for (std::size_t k = 0; k < state.n_freqs(); k += 7) {
        std::complex<double> sum = 0.0;
        for (std::size_t n = 0; n < fft; ++n) {
            // Reducing k * n modulo the frame size in integers keeps the angle within one turn
            // without changing its value, so no precision is lost to large phases.
            const double phase = -2.0 * std::numbers::pi * static_cast<double>(k * n % fft) /
                                 static_cast<double>(fft);
            sum += static_cast<double>(x[n] * w[n]) * std::polar(1.0, phase);
        }
        sum /= 960.0;  // window_norm
        maxError = std::max(maxError, std::abs(sum - std::complex<double>(spectrum[k])));
    }
    EXPECT_LT(maxError, 1e-5);
}

TEST(FrameAnalysis, SynthesisReturnsTheSignalDelayedByTheOverlap) {
    struct Case {
        std::size_t fft, hop;
    };
    for (const Case c : {Case{960, 480}, Case{512, 256}, Case{20, 10}}) {
        SCOPED_TRACE(testing::Message() << "fft " << c.fft << ", hop " << c.hop);
        // Four bands rather than 32, because the 20-point frame has only 11 bins to share out.
        DFState state(48000, c.fft, c.hop, 4, 1);
        const std::size_t hops = 12;
        const auto x = noise(hops * c.hop, 3);
        std::vector<float> y(x.size());
        Spectrum spectrum(state.n_freqs());
        for (std::size_t h = 0; h < hops; ++h) {
            state.frame_analysis({x.data() + h * c.hop, c.hop}, spectrum);
            state.frame_synthesis(spectrum, {y.data() + h * c.hop, c.hop});
        }
        // A sample is complete only once the next frame has been added over it. With 960 and 480
        // the first 480 outputs are silence and y[480] matches x[0].
        const std::size_t delay = c.fft - c.hop;
        for (std::size_t i = 0; i < delay; ++i) ASSERT_NEAR(y[i], 0.0f, 1e-6f) << i;
        for (std::size_t i = delay; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - delay], 2e-6f) << i;
    }
}

TEST(FrameAnalysis, SilenceStaysSilent) {
    DFState state(48000, 960, 480, 32, 2);
    const std::vector<float> zeros(480, 0.0f);
    // Starts at nonzero values, like the output buffer below, so a method that wrote nothing would
    // fail the test.
    Spectrum spectrum(481, {1.0f, 1.0f});
    state.frame_analysis(zeros, spectrum);
    for (const auto& bin : spectrum) ASSERT_EQ(bin, std::complex<float>(0.0f, 0.0f));
    std::vector<float> out(480, 1.0f);
    state.frame_synthesis(spectrum, out);
    for (const float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(FrameSynthesis, IgnoresImaginaryPartsOfTheOuterBins) {
    DFState plain(48000, 960, 480, 32, 2);
    DFState skewed(48000, 960, 480, 32, 2);
    const auto x = noise(2 * 481, 11);
    Spectrum spectrum(481);
    for (std::size_t k = 0; k < 481; ++k) spectrum[k] = {x[2 * k], x[2 * k + 1]};
    // The first and last bins of a real signal's spectrum have no imaginary part, so the reference
    // run gets zeros there.
    spectrum[0].imag(0.0f);
    spectrum[480].imag(0.0f);
    Spectrum withImag = spectrum;
    withImag[0].imag(0.75f);
    withImag[480].imag(-3.0f);
    std::vector<float> a(480), b(480);
    // The second hop also contains the overlap kept from the first, so an imaginary part that
    // leaked into the carried state would show up here.
    for (int hop = 0; hop < 2; ++hop) {
        plain.frame_synthesis(spectrum, a);
        skewed.frame_synthesis(withImag, b);
        EXPECT_EQ(a, b);
    }
    EXPECT_EQ(withImag[0].imag(), 0.75f) << "the input spectrum is not changed";
}

TEST(FrameAnalysis, WrongBufferSizesAreFatal) {
    DFState state(48000, 960, 480, 32, 2);
    std::vector<float> hop(480), shortHop(479);
    Spectrum spectrum(481), shortSpectrum(480);
    try {
        state.frame_analysis(hop, shortSpectrum);
        FAIL() << "no fatal failure";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "FFT forward failed");
    }
    EXPECT_THROW(state.frame_analysis(shortHop, spectrum), FatalError);
    try {
        state.frame_synthesis(shortSpectrum, hop);
        FAIL() << "no fatal failure";
    } catch (const FatalError& e) {
        // rfind with position 0 tests for a prefix; the rest of the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Error during fft_inverse: ", 0), 0u) << e.what();
    }
    std::vector<float> features(32);
    EXPECT_THROW(state.feat_erb(shortSpectrum, 0.99f, features), FatalError);
}

TEST(Features, SilenceGivesMinus099InTheLowestBandOnTheFirstHop) {
    DFState state = shippedState();
    // Copied because feat_erb updates the running means in place, and the expected values need the
    // old ones.
    const auto initial = std::vector<float>(state.mean_norm_state().begin(),
                                            state.mean_norm_state().end());
    Spectrum spectrum(481);
    state.frame_analysis(std::vector<float>(480, 0.0f), spectrum);
    std::vector<float> features(32);
    state.feat_erb(spectrum, 0.99f, features);
    // Zero power plus 1e-10 is -100 dB. The mean moves to -60 * 0.99 - 100 * 0.01 = -60.4, and
    // (-100 + 60.4) / 40 = -0.99.
    EXPECT_FLOAT_EQ(features[0], -0.99f);
    EXPECT_FLOAT_EQ(state.mean_norm_state()[0], -60.4f);
    for (std::size_t b = 0; b < 32; ++b) {
        // The mean is updated before it is subtracted, so the current hop already counts in its
        // own normalisation.
        const float s = initial[b] * 0.99f + 0.01f * -100.0f;
        EXPECT_FLOAT_EQ(features[b], (-100.0f - s) / 40.0f) << b;
    }
}

TEST(Features, EnergyIsTheBandMeanPowerInDbAgainstTheRunningMean) {
    DFState state = shippedState();
    // Band 13 spans bins 26..30 (five bins); power 4 in one of them gives a mean power of 0.8.
    Spectrum spectrum(481);
    spectrum[28] = {0.0f, 2.0f};
    std::vector<float> features(32);
    const float before = state.mean_norm_state()[13];
    // With 0.9 the mean goes from about -72.58 to -65.42; the band level is about -0.97 dB, so the
    // feature is near 1.61.
    state.feat_erb(spectrum, 0.9f, features);
    const float db = 10.0f * std::log10(0.8f + 1e-10f);
    const float s = before * 0.9f + 0.1f * db;
    EXPECT_FLOAT_EQ(state.mean_norm_state()[13], s);
    EXPECT_FLOAT_EQ(features[13], (db - s) / 40.0f);
}

TEST(Features, ExtraFeatureSlotsHoldTheSilenceLevelWithoutNormalisation) {
    DFState state(48000, 960, 480, 4, 2);
    state.init_mean_norm_state();
    Spectrum spectrum(481);
    // Six slots for four bands. The filler value 5 proves that the two spare slots are written,
    // and they get the plain -100 dB with no mean subtracted and no division by 40.
    std::vector<float> features(6, 5.0f);
    state.feat_erb(spectrum, 0.99f, features);
    EXPECT_FLOAT_EQ(features[4], -100.0f);
    EXPECT_FLOAT_EQ(features[5], -100.0f);
}

TEST(Features, LowBinsAreDividedByTheRootOfTheirRunningMagnitude) {
    DFState state = shippedState();
    Spectrum bins(96);
    bins[0] = {3.0f, 4.0f};   // magnitude 5
    // The square of 1e30 is beyond the range of float, so a magnitude taken from a plain sum of
    // squares would be infinite.
    bins[95] = {0.0f, -1e30f};  // large values do not overflow the magnitude
    state.feat_cplx(bins, 0.99f);
    // 0.00099 + 0.05 = 0.05099, whose root is about 0.2258, so the bin 3 + 4i becomes roughly
    // 13.29 + 17.71i. The state is updated first and the division uses the new value.
    const float s0 = 0.001f * 0.99f + 5.0f * (1.0f - 0.99f);
    EXPECT_FLOAT_EQ(state.unit_norm_state()[0], s0);
    EXPECT_FLOAT_EQ(bins[0].real(), 3.0f / std::sqrt(s0));
    EXPECT_FLOAT_EQ(bins[0].imag(), 4.0f / std::sqrt(s0));
    const float s1 = 0.00099052633f * 0.99f;  // a zero bin only decays the state
    EXPECT_FLOAT_EQ(state.unit_norm_state()[1], s1);
    EXPECT_EQ(bins[1], std::complex<float>(0.0f, 0.0f));
    EXPECT_TRUE(std::isfinite(state.unit_norm_state()[95]));
    EXPECT_FLOAT_EQ(state.unit_norm_state()[95], 0.0001f * 0.99f + 1e30f * (1.0f - 0.99f));
}

TEST(Features, PerHopMethodsDoNotAllocate) {
    DFState state = shippedState();
    const auto x = noise(480, 5);
    Spectrum spectrum(481);
    Spectrum low(96);
    std::vector<float> features(32);
    std::vector<float> out(480);
    // All buffers exist by this point, so only what the methods themselves allocate can be
    // counted.
    g_allocations = 0;
    g_countAllocations = true;
    // Several hops, so that an allocation on a later call is caught as well as one on the first.
    for (int hop = 0; hop < 3; ++hop) {
        state.frame_analysis(x, spectrum);
        state.feat_erb(spectrum, 0.99f, features);
        // feat_cplx normalises its bins in place, so it works on a copy and frame_synthesis still
        // gets the unchanged spectrum.
        std::copy(spectrum.begin(), spectrum.begin() + 96, low.begin());
        state.feat_cplx(low, 0.99f);
        state.frame_synthesis(spectrum, out);
    }
    // Switched off before the check, since the framework may allocate while it evaluates or
    // reports.
    g_countAllocations = false;
    EXPECT_EQ(g_allocations.load(), 0);
}

TEST(ComplexView, SharesTheInterleavedStorage) {
    std::vector<float> interleaved = {1.0f, 2.0f, 3.0f, 4.0f};
    const auto view = asComplex(std::span<float>(interleaved));
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(view[1], std::complex<float>(3.0f, 4.0f));
    // Writing through the view changes the floats beneath it: the imaginary part of element 0 is
    // interleaved[1]. The view owns nothing, so the vector must outlive it and must not
    // reallocate.
    view[0] = {5.0f, 6.0f};
    EXPECT_EQ(interleaved[1], 6.0f);
    // Three floats cannot form whole real and imaginary pairs, so an odd length is refused rather
    // than rounded down.
    EXPECT_THROW(asComplex(std::span<float>(interleaved.data(), 3)), FatalError);
}

}  // namespace
}  // namespace calmora::df
