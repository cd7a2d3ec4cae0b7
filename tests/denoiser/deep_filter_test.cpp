// The spectral steps of a hop on hand-made spectra: band gains, the deep filter, the post filter,
// the frame queue, and the two small rules of the suppressor's settings.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "denoiser/deep_filter.h"
#include "denoiser/df_model.h"
#include "denoiser/frame_queue.h"
#include "denoiser/runtime_params.h"

namespace calmora::df {
namespace {

// Frame i of the queue holds, in channel c and bin f, the value (i + 1) + (c + 1) * 0.1i + f *
// 0.01, so that every value says where it came from.
FrameQueue numberedFrames(std::size_t frames, std::size_t channels, std::size_t bins) {
    FrameQueue queue;
    queue.reserve(frames, channels, bins);
    // One buffer is refilled for every frame, which works because pushCopy takes the values and
    // not a reference to the buffer.
    std::vector<Complex> frame(channels * bins);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t f = 0; f < bins; ++f) {
                // For example frame 2, channel 0, bin 3 holds 3.03 + 0.1i. Channels lie one after
                // another, each with all its bins.
                frame[c * bins + f] = {static_cast<float>(i + 1) + 0.01f * static_cast<float>(f),
                                       0.1f * static_cast<float>(c + 1)};
            }
        }
        queue.pushCopy(frame);
    }
    return queue;
}

// A coefficient of 1 on a single tap and 0 on the others makes the filter return that tap's frame
// unchanged, so exact equality shows which frame each tap reads.
TEST(DeepFilter, EachTapReadsItsFrameOldestFirst) {
    constexpr std::size_t kBins = 9, kNbDf = 4, kOrder = 5;
    const FrameQueue frames = numberedFrames(kOrder, 1, kBins);
    for (std::size_t tap = 0; tap < kOrder; ++tap) {
        SCOPED_TRACE(tap);
        // Coefficients run by bin, then tap, then real and imaginary part. Bin 2, tap 3 has its
        // real part at (2 * 5 + 3) * 2 = 26 and its imaginary part at 27, which stays 0.
        std::vector<float> coefs(kNbDf * kOrder * 2, 0.0f);
        for (std::size_t f = 0; f < kNbDf; ++f)
            coefs[(f * kOrder + tap) * 2] = 1.0f;
        // The filler value shows that bins from kNbDf upwards are left as they were.
        std::vector<Complex> spec(kBins, Complex{-7.0f, -7.0f});
        ASSERT_TRUE(df(frames, coefs, kNbDf, kOrder, kBins, spec).ok());
        for (std::size_t f = 0; f < kNbDf; ++f)
            EXPECT_EQ(spec[f], frames.at(tap)[f]);
        for (std::size_t f = kNbDf; f < kBins; ++f)
            EXPECT_EQ(spec[f], Complex(-7.0f, -7.0f));
    }
}

// Bin 0 worked through: (1 + 0.1i)(0.5 - 2i) = 0.7 - 1.95i and (2 + 0.1i)(1i) = -0.1 + 2i,
// together 0.6 + 0.05i. A conjugated coefficient or swapped taps would give another sum.
TEST(DeepFilter, SumsComplexProductsOverTaps) {
    constexpr std::size_t kBins = 6, kNbDf = 3, kOrder = 2;
    const FrameQueue frames = numberedFrames(kOrder, 1, kBins);
    // Tap 0: (0.5 - 2i), tap 1: (0 + 1i) on every bin.
    std::vector<float> coefs;
    for (std::size_t f = 0; f < kNbDf; ++f)
        coefs.insert(coefs.end(), {0.5f, -2.0f, 0.0f, 1.0f});
    std::vector<Complex> spec(kBins);
    ASSERT_TRUE(df(frames, coefs, kNbDf, kOrder, kBins, spec).ok());
    for (std::size_t f = 0; f < kNbDf; ++f) {
        // The expected value is computed in double, so the tolerance only has to cover the
        // filter's float rounding.
        const std::complex<double> x0(frames.at(0)[f]), x1(frames.at(1)[f]);
        const std::complex<double> expected =
            x0 * std::complex<double>(0.5, -2.0) + x1 * std::complex<double>(0.0, 1.0);
        EXPECT_NEAR(spec[f].real(), expected.real(), 1e-5);
        EXPECT_NEAR(spec[f].imag(), expected.imag(), 1e-5);
    }
}

TEST(DeepFilter, ChannelsWithoutTapsAreZeroInTheLowBins) {
    constexpr std::size_t kBins = 5, kNbDf = 2, kOrder = 1;
    const FrameQueue frames = numberedFrames(kOrder, 2, kBins);
    const std::vector<float> coefs(kNbDf * kOrder * 2, 1.0f); // taps for one channel only
    // Channel 0 takes indices 0 to 4 and channel 1 takes 5 to 9. With no taps for channel 1, its
    // low bins 5 and 6 become zero, while bin 7 lies above the filtered range and keeps its 3 +
    // 3i.
    std::vector<Complex> spec(2 * kBins, Complex{3.0f, 3.0f});
    ASSERT_TRUE(df(frames, coefs, kNbDf, kOrder, kBins, spec).ok());
    EXPECT_NE(spec[0], Complex{});
    EXPECT_EQ(spec[kBins], Complex{});
    EXPECT_EQ(spec[kBins + 1], Complex{});
    EXPECT_EQ(spec[kBins + 2], Complex(3.0f, 3.0f));
}

TEST(DeepFilter, CoefficientsThatDoNotFitAreAnError) {
    const FrameQueue frames = numberedFrames(5, 1, 8);
    std::vector<Complex> spec(8);
    // The 42 values form 21 whole pairs, one more than the 20 that 4 bins of 5 taps use. The
    // mismatch comes back as an error status and not as an exception.
    const std::vector<float> coefs(4 * 5 * 2 + 2, 0.0f);
    const auto status = df(frames, coefs, 4, 5, 8, spec);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message().find("cannot be viewed as complex"), std::string::npos);
}

TEST(BandGains, ScaleEachBandsBinsLowestBandFirst) {
    std::vector<Complex> spectrum(8, Complex{1.0f, -1.0f});
    const std::vector<std::size_t> widths{2, 1, 3, 2};
    // The widths cover bins 0-1, 2, 3-5 and 6-7. A band without a gain keeps its bins, so the last
    // two stay at 1 - 1i.
    const std::vector<float> gains{0.5f, 2.0f, 0.0f}; // the fourth band has no gain
    apply_band_gains(spectrum, gains, widths);
    const std::vector<float> expected{0.5f, 0.5f, 2.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f};
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(spectrum[k], Complex(expected[k], -expected[k]));
    }
}

TEST(PostFilter, FollowsItsGainCurveInWholeGroupsOfFour) {
    // 481 is 4 * 120 + 1, so exactly one bin is left over after the groups of four.
    constexpr std::size_t kBins = 481;
    std::vector<Complex> noisy(kBins), enhanced(kBins);
    for (std::size_t k = 0; k < kBins; ++k) {
        const float phase = 0.37f * static_cast<float>(k);
        noisy[k] = std::polar(1.0f + 0.01f * static_cast<float>(k), phase);
        // Gains from about 0.05 up to 1 (and beyond 1, which the curve clamps).
        enhanced[k] = noisy[k] * (0.05f + 0.002f * static_cast<float>(k));
    }
    for (const float beta : {0.0f, 0.02f, 0.3f}) {
        SCOPED_TRACE(beta);
        std::vector<Complex> out = enhanced;
        post_filter(noisy, out, beta);
        for (std::size_t k = 0; k + 1 < kBins; ++k) {
            // The gain is recovered from the magnitudes before filtering. The lower bound keeps
            // the divisions below away from zero; the upper bound makes the factor 1 for gains
            // above 1, so those bins keep their value.
            const double g = std::clamp(std::abs(std::complex<double>(enhanced[k])) /
                                            (std::abs(std::complex<double>(noisy[k])) + 1e-12),
                                        1e-12, 1.0);
            const double gSin = g * std::sin(g * M_PI / 2);
            // Dividing by g gives the factor on the already enhanced bin. With beta 0.02, a gain
            // of 0.5 has (g / gSin)^2 = 2 and gives 1.02 / 1.04, about 0.98; a gain of 0.05 gives
            // about 0.24, and a gain of 1 gives exactly 1. Weak bins are therefore lowered the
            // most.
            const double pf = ((beta + 1) * g / (1 + beta * (g / gSin) * (g / gSin))) / g;
            EXPECT_NEAR(out[k].real(), enhanced[k].real() * pf, 2e-6) << k;
            EXPECT_NEAR(out[k].imag(), enhanced[k].imag() * pf, 2e-6) << k;
        }
        EXPECT_EQ(out[kBins - 1], enhanced[kBins - 1]) << "the bin after the last group of four";
        // With beta 0 the factor is 1 everywhere, and the output must equal the input exactly, not
        // just within the tolerance.
        if (beta == 0.0f) {
            EXPECT_EQ(out, enhanced);
        }
    }
}

TEST(FrameQueue, RotatesWithoutGrowingAndKeepsOrder) {
    FrameQueue queue;
    queue.reserve(3, 1, 2);
    for (int i = 0; i < 3; ++i)
        queue.pushZero();
    // Popping before pushing keeps the size at three, so the reserved room is enough. After seven
    // hops the zeros and frames 1 to 4 are gone, leaving 5, 6 and 7 with the oldest at index 0.
    for (int hop = 1; hop <= 7; ++hop) {
        queue.popFront();
        const std::vector<Complex> frame(2, Complex(static_cast<float>(hop), 0.0f));
        queue.pushCopy(frame);
    }
    EXPECT_EQ(queue.capacity(), 3u);
    ASSERT_EQ(queue.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(queue.at(i)[0].real(), 5.0f + static_cast<float>(i));

    // Beyond its reserved room it grows and still keeps the order.
    queue.pushCopy(std::vector<Complex>(2, Complex(8.0f, 0.0f)));
    // Pushing without a pop keeps frame 5 at the front and puts 8 at the end.
    ASSERT_EQ(queue.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(queue.at(i)[1].real(), 5.0f + static_cast<float>(i));
}

// A strength above 0 turns the filter on. A strength of 0 is stored but moves the switch neither
// way, so it is tried from both states.
TEST(RuntimeParams, WithPostFilterSetsStrengthAndSwitch) {
    RuntimeParams off;
    off.post_filter_on = false;
    EXPECT_FALSE(off.with_post_filter(0.0f).post_filter_on);
    EXPECT_EQ(off.with_post_filter(0.0f).post_filter_beta, 0.0f);
    EXPECT_TRUE(off.with_post_filter(0.02f).post_filter_on);
    EXPECT_EQ(off.with_post_filter(0.02f).post_filter_beta, 0.02f);
    RuntimeParams on = off.with_post_filter(0.02f);
    EXPECT_TRUE(on.with_post_filter(0.0f).post_filter_on) << "0 leaves the switch as it was";
}

TEST(RuntimeParams, NegativeOrNanPostFilterStrengthIsFatal) {
    // NaN fails beta >= 0 just as a negative number does; a test written as beta < 0 would let it
    // through.
    for (const float beta : {-0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(beta);
        try {
            (void)RuntimeParams{}.with_post_filter(beta);
            FAIL() << "no fatal failure";
        } catch (const FatalError& e) {
            EXPECT_STREQ(e.what(), "assertion failed: beta >= 0.");
        }
    }
}

TEST(AttenuationRule, MapsDecibelsToTheNoisyGain) {
    struct Case {
        float db;
        std::optional<float> gain;
    };
    // The gain is 10^(-|dB| / 20), so 6 and -6 both give 10^-0.3 = 0.5011872. From 100 dB in
    // either direction there is no gain at all, and values as close to 0 as 0.005 count as exactly
    // 1.
    for (const Case c : {Case{100.0f, std::nullopt},
                         {150.0f, std::nullopt},
                         {-150.0f, std::nullopt},
                         {0.0f, 1.0f},
                         {0.005f, 1.0f},
                         {-0.005f, 1.0f},
                         {6.0f, 0.5011872f},
                         {-6.0f, 0.5011872f},
                         {30.0f, 0.031622775f},
                         {99.99f, std::pow(10.0f, -4.9995f)}}) {
        SCOPED_TRACE(c.db);
        const auto gain = attenuation_gain(c.db);
        ASSERT_EQ(gain.has_value(), c.gain.has_value());
        if (gain) {
            // The tolerance scales with the gain because the values reach down to about 1e-5,
            // where a fixed one suited to 1 would be too loose.
            EXPECT_NEAR(*gain, *c.gain, *c.gain * 1e-6f);
        }
    }
    // Comparisons with NaN are false, so it is caught neither by the 100 dB limit nor by the
    // near-zero rule and comes out as a NaN gain.
    const auto nan = attenuation_gain(std::numeric_limits<float>::quiet_NaN());
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

} // namespace
} // namespace calmora::df
