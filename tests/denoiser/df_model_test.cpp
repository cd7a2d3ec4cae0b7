// Building the suppressor and enhancing hop by hop, with tiny networks whose outputs are chosen
// constants (tests/data/denoiser/make_test_models.py): a fixed local-SNR estimate, a fixed ERB
// mask, fixed deep-filter taps. With those, every stage's effect on the output is known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "denoiser/df_model.h"
#include "denoiser/test_networks.h"

namespace calmora::df {
namespace {

using test::TestNetworks;
using test::testParams;

constexpr std::size_t kHop = 480;
// Three hops. This holds for the default sizes and a lookahead of 2; a test that changes the
// lookahead has to work out its own delay.
constexpr std::size_t kLatency = 1440; // 960 - 480 + 2 x 480

// The defaults describe the plainest suppressor: one channel, no attenuation limit (100 dB counts
// as none) and no post filter. The SNR thresholds keep the defaults of RuntimeParams unless a test
// changes them before building.
RuntimeParams runtime(float attenLimDb = 100.0f, std::uint8_t reduceMask = kReduceMaskMax,
                      std::uint64_t channels = 1) {
    RuntimeParams params;
    params.channel_count = channels;
    params.atten_lim_db = attenLimDb;
    params.reduce_mask = reduceMask;
    return params.with_post_filter(0.0f);
}

DfModel build(const TestNetworks& networks, const RuntimeParams& params) {
    // A returned error becomes an exception, so tests that expect success can use the model
    // directly. Tests of failing construction call new_ themselves, and a FatalError passes
    // through unchanged.
    auto model = DfModel::new_(testParams(networks), params);
    if (!model) throw std::runtime_error("DfModel::new_ failed: " + model.error().describe());
    return std::move(model).value();
}

// A deterministic broadband signal at about -20 dBFS: far above the silence threshold.
std::vector<float> noise(std::size_t samples, std::uint32_t seed = 1) {
    std::vector<float> x(samples);
    for (float& v : x) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined, so a seed gives the same
        // samples on every platform.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly; divided by 2^24 they lie in [0, 1), which makes
        // the samples range from -0.1 up to just under 0.1.
        v = 0.2f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    return x;
}

// The output holds whole channels one after another, not interleaved. There is one SNR value per
// hop, shared by the channels.
struct HopRun {
    std::vector<float> output;
    std::vector<float> lsnr;
};

// Processes `input` (one channel per row, whole hops) hop by hop.
HopRun runHops(DfModel& model, const std::vector<std::vector<float>>& input) {
    // At least one row is needed, and the others must be as long as the first. Samples after the
    // last whole hop are dropped. The model keeps its state between calls, so a second call on the
    // same model continues the stream.
    const std::size_t channels = input.size();
    const std::size_t hops = input[0].size() / kHop;
    HopRun run;
    run.output.resize(channels * hops * kHop);
    std::vector<float> in(channels * kHop), out(channels * kHop);
    for (std::size_t h = 0; h < hops; ++h) {
        for (std::size_t c = 0; c < channels; ++c) {
            // Inside a hop buffer, channel c starts at c x 480, so the two rows of a stereo hop
            // lie back to back.
            std::copy_n(input[c].begin() + static_cast<std::ptrdiff_t>(h * kHop), kHop,
                        in.begin() + static_cast<std::ptrdiff_t>(c * kHop));
        }
        auto lsnr =
            model.process({in.data(), channels, kHop, kHop}, {out.data(), channels, kHop, kHop});
        // A failed hop stops the run: its output buffer has no result to compare. Tests of failing
        // hops call process directly.
        if (!lsnr) throw std::runtime_error("hop failed: " + lsnr.error().describe());
        run.lsnr.push_back(lsnr.value());
        for (std::size_t c = 0; c < channels; ++c) {
            // The hop is placed within its channel's part of the full output. With 20 hops, hop 3
            // of channel 1 starts at 1 x 20 x 480 + 3 x 480 = 11040.
            std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(c * kHop), kHop,
                        run.output.begin() +
                            static_cast<std::ptrdiff_t>(c * hops * kHop + h * kHop));
        }
    }
    return run;
}
HopRun runHops(DfModel& model, const std::vector<float>& input) {
    return runHops(model, std::vector<std::vector<float>>{input});
}

// output[n] = gain * input[n - delay] (0 before the delay), within `tolerance`.
void expectDelayedCopy(std::span<const float> output, std::span<const float> input,
                       std::size_t delay, float gain, float tolerance = 2e-5f) {
    // Positions are compared one by one so that a wrong delay, a wrong gain and a single bad hop
    // all show up. The input must reach at least to output.size() - delay.
    std::size_t mismatches = 0;
    for (std::size_t n = 0; n < output.size(); ++n) {
        const float expected = n >= delay ? gain * input[n - delay] : 0.0f;
        // The counter advances only for samples out of tolerance, and the first five are printed.
        // The rest are just counted, which keeps a wholly wrong output from flooding the log.
        if (std::fabs(output[n] - expected) > tolerance && mismatches++ < 5) {
            ADD_FAILURE() << "sample " << n << ": " << output[n] << " instead of " << expected;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(DfModelNew, PrimesQueuesStatesAndTheSelectedMaskOutput) {
    struct Case {
        std::uint8_t reduceMask;
        const char* output;
    };
    // Mode 0 takes the decoder's own output, and modes 1 and 2 take a reduced one. The last row
    // shows that a number beyond the known modes is handled like 2 instead of failing.
    for (const Case c : {Case{0, "m"},
                         {1, "reduce_mask_max"},
                         {2, "reduce_mask_div_ch"},
                         {7, "reduce_mask_div_ch"}}) {
        SCOPED_TRACE(int{c.reduceMask});
        const DfModel model = build({}, runtime(100.0f, c.reduceMask));
        EXPECT_EQ(model.erb_output_name(), c.output);
        // The queues are full from the start, so the first hop can already address old frames.
        // Both hold zero frames, which is what makes the output before the latency exactly silent.
        EXPECT_EQ(model.target_frames().size(), 7u);
        EXPECT_EQ(model.noisy_frames().size(), 5u);
        for (const FrameQueue* queue : {&model.target_frames(), &model.noisy_frames()}) {
            EXPECT_EQ(queue->channels(), 1u);
            EXPECT_EQ(queue->bins(), 481u);
            for (std::size_t i = 0; i < queue->size(); ++i) {
                for (const auto bin : queue->at(i))
                    ASSERT_EQ(bin, std::complex<float>{});
            }
        }
        EXPECT_EQ(model.df_state_count(), 1u);
        EXPECT_FALSE(model.atten_lim().has_value());
        EXPECT_EQ(model.quiet_hops(), 0u);
        EXPECT_EQ(model.hop_size(), 480u);
        EXPECT_EQ(model.fft_size(), 960u);
        EXPECT_EQ(model.lookahead(), 2u);
    }
}

TEST(DfModelNew, LookaheadIsTheLargerOfTheTwoAndSizesTheQueues) {
    struct Case {
        const char *conv, *df;
        std::size_t lookahead, target, noisy;
    };
    // The rows fit two rules. The target queue holds 5 taps plus the convolution lookahead: 5 + 3
    // = 8, 5 + 2 = 7, 5 + 1 = 6. The noisy queue holds the larger of 5 and the overall lookahead,
    // so it grows only in the last row, to 7.
    for (const Case c : {Case{"3", "2", 3, 8, 5}, {"2", "3", 3, 7, 5}, {"1", "7", 7, 6, 7}}) {
        SCOPED_TRACE(std::string(c.conv) + "/" + c.df);
        const DfModel model = build(
            {.config = {{{"kestrin", "conv_lookahead"}, c.conv}, {{"df", "df_lookahead"}, c.df}}},
            runtime());
        EXPECT_EQ(model.lookahead(), c.lookahead);
        EXPECT_EQ(model.target_frames().size(), c.target);
        EXPECT_EQ(model.noisy_frames().size(), c.noisy);
    }
}

TEST(DfModelNew, TwoChannelsGetTwoStatesAndTwoChannelFrames) {
    // The decoder has one mask row per channel, matching the channel count of 2. Analysis state is
    // kept per channel, while a single queue frame holds both channels.
    const DfModel model = build({.erb_dec = "erb_dec_rows_0p2_0p6.onnx"}, runtime(100.0f, 2, 2));
    EXPECT_EQ(model.df_state_count(), 2u);
    EXPECT_EQ(model.target_frames().channels(), 2u);
}

TEST(DfModelNew, MissingOrBrokenNetworksAreErrors) {
    struct Case {
        const char* what;
        TestNetworks networks;
    };
    // These failures are returned, not thrown, so a caller can report a bad model and carry on.
    // The messages depend on the fault, so the test asks just for some text.
    const std::vector<Case> cases = {
        {"no ERB decoder", {.erb_dec = ""}},
        {"an empty ERB decoder", {.erb_dec = test::kEmptyMember}},
        {"no encoder", {.enc = ""}},
        {"no DF decoder", {.df_dec = ""}},
        {"a text where the encoder should be", {.enc = "make_test_models.py"}},
        // The networks are prepared for the configured sizes: nb_df 96 does not fit them.
        {"sizes that do not fit the networks", {.config = {{{"df", "nb_df"}, "96"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto model = DfModel::new_(testParams(c.networks), runtime());
        ASSERT_FALSE(model.ok());
        EXPECT_FALSE(model.error().message().empty());
    }
}

TEST(DfModelNew, ConfigurationFailuresKeepTheirKind) {
    // A bad value is the parser's error; a wrong model type its own message; a missing section
    // is fatal.
    const auto badValue =
        DfModel::new_(testParams({.config = {{{"df", "hop_size"}, "48x"}}}), runtime());
    ASSERT_FALSE(badValue.ok());
    EXPECT_EQ(badValue.error().message(), "invalid digit found in string");

    const auto kestrin2 =
        DfModel::new_(testParams({.config = {{{"train", "model"}, "kestrin2"}}}), runtime());
    ASSERT_FALSE(kestrin2.ok());
    EXPECT_EQ(kestrin2.error().message(),
              "Kestrin2 models are deprecated. Please use version v0.3.1 for these models.");

    // FatalError leaves new_ as an exception instead of being turned into a returned error, so
    // callers have to be ready for both.
    EXPECT_THROW((void)DfModel::new_(testParams({.config = {{{"kestrin", "conv_ch"}, ""},
                                                            {{"kestrin", "conv_lookahead"}, ""}}}),
                                     runtime()),
                 FatalError);
}

TEST(DfModelSettings, PostFilterStrengthSwitchesTheFilter) {
    DfModel model = build({}, runtime());
    EXPECT_FALSE(model.post_filter_on());
    // A positive strength both stores the value and turns the filter on.
    model.set_pf_beta(0.02f);
    EXPECT_TRUE(model.post_filter_on());
    EXPECT_EQ(model.post_filter_beta(), 0.02f);
    // Negative strengths are stored as 0, so the getter agrees with the switch.
    model.set_pf_beta(-1.0f);
    EXPECT_FALSE(model.post_filter_on());
    EXPECT_EQ(model.post_filter_beta(), 0.0f);
    // The filter is turned on again before NaN and before zero, so that each of them has to turn
    // it off; otherwise the earlier off state would make the checks pass.
    model.set_pf_beta(0.3f);
    model.set_pf_beta(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(model.post_filter_on());
    EXPECT_EQ(model.post_filter_beta(), 0.0f);
    model.set_pf_beta(0.3f);
    model.set_pf_beta(0.0f);
    EXPECT_FALSE(model.post_filter_on());
}

TEST(DfModelSettings, AttenuationLimitFollowsTheRule) {
    DfModel model = build({}, runtime(6.0f));
    ASSERT_TRUE(model.atten_lim().has_value());
    // 6 dB become the linear share of the noisy signal that is mixed back in: 10^(-6 / 20) =
    // 0.5011872.
    EXPECT_NEAR(*model.atten_lim(), 0.5011872f, 1e-6f);
    // Converted directly, -150 dB would be an enormous gain. It is taken as no limit instead, like
    // 100 dB.
    model.set_atten_lim(-150.0f);
    EXPECT_FALSE(model.atten_lim().has_value());
    // Values very close to zero count as exactly zero. The formula would give about 0.99942, but
    // the share must be exactly 1 to mean no reduction.
    model.set_atten_lim(0.005f);
    EXPECT_EQ(model.atten_lim(), std::optional<float>(1.0f));
}

TEST(DfModelGating, LocalSnrDecidesWhichStagesRun) {
    struct Case {
        const char* enc;
        // A zero mask and no mask are opposites: the first silences the frame, the second leaves
        // it as it is.
        enum { kNetworkMask, kZeroMask, kNoMask } mask;
        bool coefs;
    };
    // The bounds belong to the middle range: at exactly -15 and 35 dB both decoders still run,
    // while half a decibel beyond skips them. NaN also runs both, so the comparisons must be
    // written in a way that an unordered value does not fall into a skipping branch.
    for (const Case c : {Case{"enc_full_lsnr_m15.onnx", Case::kNetworkMask, true},
                         {"enc_full_lsnr_35.onnx", Case::kNetworkMask, true},
                         {"enc_full_lsnr_10.onnx", Case::kNetworkMask, true},
                         {"enc_full_lsnr_nan.onnx", Case::kNetworkMask, true},
                         {"enc_full_lsnr_35p5.onnx", Case::kNoMask, false},
                         {"enc_full_lsnr_40.onnx", Case::kNoMask, false},
                         {"enc_full_lsnr_m15p5.onnx", Case::kZeroMask, false}}) {
        SCOPED_TRACE(c.enc);
        DfModel model = build({.enc = c.enc, .erb_dec = "erb_dec_gain_0p5.onnx"}, runtime());
        // No audio is fed. The networks return constants, so the queued zero frames are enough to
        // see which stages ran.
        const auto raw = model.process_raw();
        ASSERT_TRUE(raw.ok()) << raw.error().describe();
        const RawOutput& out = raw.value();
        ASSERT_EQ(out.mask.has_value(), c.mask != Case::kNoMask);
        if (out.mask) {
            ASSERT_EQ(out.mask->size(), 32u);
            EXPECT_EQ(out.maskRows, 1u);
            const float gain = c.mask == Case::kZeroMask ? 0.0f : 0.5f;
            for (const float g : *out.mask)
                EXPECT_EQ(g, gain);
        }
        ASSERT_EQ(out.coefs.has_value(), c.coefs);
        if (out.coefs) {
            // 481 bins with 5 taps each, and two floats for every complex tap.
            EXPECT_EQ(out.coefs->size(), 481u * 5 * 2);
        }
    }
}

// The mask and the taps are gated separately: lowering just this ceiling drops the taps and leaves
// the mask. The reported estimate is the encoder's own value, not limited to the ceiling.
TEST(DfModelGating, DeepFilterCeilingIsSeparateFromTheMasks) {
    RuntimeParams params = runtime();
    params.lsnr_df_max_db = 5.0f; // the estimate of 10 dB is above it
    DfModel model = build({.enc = "enc_full_lsnr_10.onnx"}, params);
    const auto raw = model.process_raw();
    ASSERT_TRUE(raw.ok());
    EXPECT_TRUE(raw.value().mask.has_value());
    EXPECT_FALSE(raw.value().coefs.has_value());
    EXPECT_EQ(raw.value().lsnr, 10.0f);
}

TEST(DfModelGating, MaskBandsArriveInOrder) {
    // Constant masks would hide a shuffled or reversed band order. The ramp gives each band its
    // own gain, from 1/32 in band 0 to 1 in band 31.
    DfModel model = build({.erb_dec = "erb_dec_ramp.onnx"}, runtime());
    const auto raw = model.process_raw();
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.value().mask.has_value());
    const auto mask = *raw.value().mask;
    ASSERT_EQ(mask.size(), 32u);
    for (std::size_t b = 0; b < 32; ++b) {
        EXPECT_FLOAT_EQ(mask[b], static_cast<float>(b + 1) / 32.0f);
    }
}

TEST(DfModelMaskReduction, ModesReduceTwoChannelsAsConfigured) {
    // Channel 0's mask is 0.2, channel 1's is 0.6.
    struct Case {
        std::uint8_t mode;
        std::vector<float> rows;
    };
    // Mode 0 keeps both rows, mode 1 takes the larger gain per band, max(0.2, 0.6) = 0.6, and mode
    // 2 the mean, (0.2 + 0.6) / 2 = 0.4.
    for (const Case& c : {Case{0, {0.2f, 0.6f}}, Case{1, {0.6f}}, Case{2, {0.4f}}}) {
        SCOPED_TRACE(int{c.mode});
        DfModel model = build({.erb_dec = "erb_dec_rows_0p2_0p6.onnx"}, runtime(100.0f, c.mode, 2));
        const auto raw = model.process_raw();
        ASSERT_TRUE(raw.ok()) << raw.error().describe();
        ASSERT_TRUE(raw.value().mask.has_value());
        EXPECT_EQ(raw.value().maskRows, c.rows.size());
        const auto mask = *raw.value().mask;
        ASSERT_EQ(mask.size(), 32 * c.rows.size());
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            // Rows lie one after another, 32 bands each, so band b of row r is at r x 32 + b.
            for (std::size_t b = 0; b < 32; ++b)
                EXPECT_FLOAT_EQ(mask[r * 32 + b], c.rows[r]);
        }
    }
}

TEST(DfModelMaskReduction, OneRowScalesEveryChannelAndOneRowPerChannelScalesItsOwn) {
    // The deep filter stays off (ceiling below the estimate), so every bin carries the mask.
    struct Case {
        std::uint8_t mode;
        float gain0, gain1;
    };
    const auto input = noise(20 * kHop);
    // The second seed gives the channels different signals, so swapped or mixed channels would
    // fail even where both gains are equal.
    const auto input1 = noise(20 * kHop, 7);
    for (const Case c : {Case{0, 0.2f, 0.6f}, Case{1, 0.6f, 0.6f}, Case{2, 0.4f, 0.4f}}) {
        SCOPED_TRACE(int{c.mode});
        RuntimeParams params = runtime(100.0f, c.mode, 2);
        // This has to be set before building, since the model is constructed from these
        // parameters.
        params.lsnr_df_max_db = 5.0f;
        DfModel model = build({.erb_dec = "erb_dec_rows_0p2_0p6.onnx"}, params);
        const HopRun run = runHops(model, {input, input1});
        const std::span<const float> out(run.output);
        // The first half of the output is channel 0, the second half channel 1. With one row, both
        // are scaled alike; with mode 0, each by its own gain.
        expectDelayedCopy(out.first(input.size()), input, kLatency, c.gain0);
        expectDelayedCopy(out.subspan(input.size()), input1, kLatency, c.gain1);
    }
}

TEST(DfModelProcess, CleanFramesWithoutLimitComeOutDelayedUnchanged) {
    // 40 dB is above the ceiling of 35, so neither mask nor taps apply. The decoder that would
    // halve the signal is there to expose a mask applied by mistake.
    DfModel model = build({.enc = "enc_full_lsnr_40.onnx", .erb_dec = "erb_dec_gain_0p5.onnx"},
                          runtime(100.0f));
    const auto input = noise(30 * kHop);
    const HopRun run = runHops(model, input);
    expectDelayedCopy(run.output, input, kLatency, 1.0f);
    // The estimate is passed on as it is, without being cut to 35.
    for (const float l : run.lsnr)
        EXPECT_EQ(l, 40.0f);
}

TEST(DfModelProcess, NoiseOnlyFramesLeaveOnlyTheLimitedNoisySignal) {
    struct Case {
        float limitDb, gain;
    };
    const auto input = noise(20 * kHop);
    // The zero mask removes the enhanced signal, so the output is just the noisy share: nothing at
    // 100 dB, 10^(-6 / 20) at 6 dB and 10^(-30 / 20) = 0.0316 at 30 dB.
    for (const Case c : {Case{100.0f, 0.0f}, {6.0f, 0.5011872f}, {30.0f, 0.031622775f}}) {
        SCOPED_TRACE(c.limitDb);
        DfModel model = build({.enc = "enc_full_lsnr_m15p5.onnx"}, runtime(c.limitDb));
        const HopRun run = runHops(model, input);
        expectDelayedCopy(run.output, input, kLatency, c.gain);
        for (const float l : run.lsnr)
            EXPECT_EQ(l, -15.5f);
    }
}

TEST(DfModelProcess, TargetAndNoisyReferenceStayAlignedWithMoreLookahead) {
    // Three hops of convolution lookahead: the enhanced frame and the noisy reference of the mix
    // are both three hops old, so a noise-only estimate leaves a x noisy delayed by
    // 960 - 480 + 3 x 480 samples.
    for (const char* conv : {"2", "3"}) {
        SCOPED_TRACE(conv);
        DfModel model = build(
            {.enc = "enc_full_lsnr_m15p5.onnx", .config = {{{"kestrin", "conv_lookahead"}, conv}}},
            runtime(6.0f));
        // The delay follows the model's lookahead: 480 + 2 x 480 = 1440 samples, then 480 + 3 x
        // 480 = 1920. The first is the ordinary latency and serves as the control.
        const std::size_t delay = 480 + model.lookahead() * kHop;
        const auto input = noise(20 * kHop);
        expectDelayedCopy(runHops(model, input).output, input, delay, 0.5011872f);
    }
}

TEST(DfModelProcess, DeepFilterTapsSpanTwoFramesEitherSideOfTheEnhancedOne) {
    // Every bin is deep-filtered (nb_df = 481) with one tap of gain 1: the output is the input
    // delayed by the latency, shifted by one hop per tap away from the middle one. The mask of
    // 0.5 must not show: the filter reads the unmasked noisy frames.
    const auto input = noise(30 * kHop);
    for (std::size_t tap = 0; tap < 5; ++tap) {
        SCOPED_TRACE(tap);
        DfModel model = build({.enc = "enc_full_lsnr_10.onnx",
                               .erb_dec = "erb_dec_gain_0p5.onnx",
                               .df_dec = "df_dec_full_tap" + std::to_string(tap) + ".onnx"},
                              runtime());
        const HopRun run = runHops(model, input);
        // Tap 0 reads the oldest frame: 1440 + 2 x 480 = 2400 samples. Tap 2 gives 1440, and tap
        // 4, the newest, 480. For taps 3 and 4 the negative factor becomes a large unsigned
        // number, but the sum wraps modulo the size of std::size_t and comes out right: 1440 - 960
        // = 480.
        const std::size_t delay = kLatency + (2 - static_cast<std::ptrdiff_t>(tap)) * kHop;
        expectDelayedCopy(run.output, input, delay, 1.0f);
    }
}

TEST(DfModelProcess, AttenuationLimitMixesEnhancedAndNoisy) {
    // Enhanced = 0.25 x noisy on every bin (mask 0.25 above nb_df, a tap of 0.25 below it); the
    // mix E (1 - a) + N a gives 0.25 + 0.75 a.
    const auto input = noise(20 * kHop);
    for (const float limitDb : {100.0f, 30.0f, 6.0f}) {
        SCOPED_TRACE(limitDb);
        // Same rule as the model's: from 100 dB on there is no limit and the noisy share is 0,
        // otherwise it is 10^(-dB / 20).
        const float a = limitDb >= 100.0f ? 0.0f : std::pow(10.0f, -limitDb / 20.0f);
        // With nb_df at 481 the taps cover bins 0 to 480, the full spectrum, so the gain of 0.25
        // comes from the middle tap.
        for (const auto& [dfDec, nbDf] : {std::pair{"df_dec_full_tap2_0p25.onnx", "481"}}) {
            DfModel model = build({.enc = "enc_full_lsnr_10.onnx",
                                   .erb_dec = "erb_dec_gain_0p25.onnx",
                                   .df_dec = dfDec,
                                   .config = {{{"df", "nb_df"}, nbDf}}},
                                  runtime(limitDb));
            const HopRun run = runHops(model, input);
            // At 6 dB the gain is 0.25 x 0.4988 + 0.5012 = 0.626, at 30 dB about 0.274, and
            // without a limit 0.25. Both parts must have the same delay, or the sum would not be a
            // scaled copy of the input.
            expectDelayedCopy(run.output, input, kLatency, 0.25f * (1.0f - a) + a);
        }
    }
}

TEST(DfModelProcess, WithoutTapsTheLowBinsCarryTheMask) {
    RuntimeParams params = runtime();
    // The estimate of 10 dB exceeds this ceiling, so the taps are left out. Were they used, tap 0
    // would show at once, giving full gain and a delay of 2400 samples instead of half gain at
    // 1440.
    params.lsnr_df_max_db = 5.0f;
    DfModel model = build({.enc = "enc_full_lsnr_10.onnx",
                           .erb_dec = "erb_dec_gain_0p5.onnx",
                           .df_dec = "df_dec_full_tap0.onnx"},
                          params);
    const auto input = noise(20 * kHop);
    expectDelayedCopy(runHops(model, input).output, input, kLatency, 0.5f);
}

TEST(DfModelProcess, OnlyTheLowestBinsAreDeepFiltered) {
    // nb_df 96 (bins up to 4.75 kHz): the identity tap keeps a 1 kHz tone, the mask of 0.5 halves
    // a 12 kHz tone.
    DfModel model = build({.enc = "enc_df96_lsnr_10.onnx",
                           .erb_dec = "erb_dec_gain_0p5.onnx",
                           .df_dec = "df_dec_df96_tap2.onnx",
                           .config = {{{"df", "nb_df"}, "96"}}},
                          runtime());
    std::vector<float> low(40 * kHop), high(40 * kHop);
    for (std::size_t n = 0; n < low.size(); ++n) {
        low[n] = 0.3f * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(n) / 48000.0f);
        high[n] = 0.3f * std::sin(2.0f * 3.14159265f * 12000.0f * static_cast<float>(n) / 48000.0f);
    }
    std::vector<float> mixed(low.size());
    for (std::size_t n = 0; n < low.size(); ++n)
        mixed[n] = low[n] + high[n];
    const HopRun run = runHops(model, mixed);
    // The expected signal is built without delay, from the same two tones: the low one at full
    // level, the high one at half.
    std::vector<float> expected(low.size());
    for (std::size_t n = 0; n < low.size(); ++n)
        expected[n] = low[n] + 0.5f * high[n];
    // Past the start-up hops the tones are steady; window leakage across the band edge is tiny.
    const std::span<const float> out(run.output);
    // The delay is put into the offsets. Output sample 1920 belongs to expected sample 1920 - 1440
    // = 480, so the comparison itself uses a delay of 0. The wider tolerance leaves room for the
    // leakage.
    expectDelayedCopy(out.subspan(4 * kHop),
                      std::span<const float>(expected).subspan(4 * kHop - kLatency), 0, 1.0f,
                      2e-3f);
}

TEST(DfModelProcess, PostFilterLowersPartlyMaskedBins) {
    // Mask 0.5 without taps: g = 0.5 everywhere, and the post filter's gain at g = 0.5 with beta
    // 0.02 is 1.02 / 1.04.
    RuntimeParams params = runtime().with_post_filter(0.02f);
    // The taps must be off, otherwise they would set the level of the low bins and the mask gain
    // of 0.5 would not be what the post filter sees.
    params.lsnr_df_max_db = 5.0f;
    DfModel model =
        build({.enc = "enc_full_lsnr_10.onnx", .erb_dec = "erb_dec_gain_0p5.onnx"}, params);
    std::vector<float> tone(30 * kHop);
    for (std::size_t n = 0; n < tone.size(); ++n) {
        tone[n] = 0.3f * std::sin(2.0f * 3.14159265f * 3000.0f * static_cast<float>(n) / 48000.0f);
    }
    // The mask and post filter together give 0.5 x 1.02 / 1.04 = 0.4904. The tolerance of 1e-4 is
    // far smaller than the difference of about 0.003 from the unfiltered 0.5 at this tone's level
    // of 0.3, so a missing filter would fail.
    expectDelayedCopy(runHops(model, tone).output, tone, kLatency, 0.5f * 1.02f / 1.04f, 1e-4f);
}

TEST(DfModelSilence, ZerosWithoutMaskAreAnsweredWithZerosFromTheFourthHop) {
    // An estimate of 40 dB means no mask, which is the condition for the shortcut.
    DfModel model = build({.enc = "enc_full_lsnr_40.onnx"}, runtime());
    const HopRun run = runHops(model, std::vector<float>(8 * kHop, 0.0f));
    for (std::size_t h = 0; h < 8; ++h) {
        SCOPED_TRACE(h + 1);
        // The first three silent hops still go through the networks and report 40. From the fourth
        // on the hop is answered directly, and the SNR is a fixed -15 instead of an estimate.
        EXPECT_EQ(run.lsnr[h], h < 3 ? 40.0f : -15.0f);
    }
    for (const float x : run.output)
        ASSERT_EQ(x, 0.0f);
}

TEST(DfModelSilence, SignalAfterSilenceContinuesFromTheLastProcessedHop) {
    // Hops answered with zeros do not advance anything: a stream with extra silent hops in the
    // middle gives, after them, what the stream without them gives.
    const auto signal = noise(12 * kHop);
    // Both streams start with at least three silent hops, so both models reach the shortcut with
    // the same state. The long one has six more, hops 4 to 9, which must leave no trace.
    std::vector<float> shortStream(3 * kHop, 0.0f), longStream(9 * kHop, 0.0f);
    shortStream.insert(shortStream.end(), signal.begin(), signal.end());
    longStream.insert(longStream.end(), signal.begin(), signal.end());

    DfModel reference = build({.enc = "enc_full_lsnr_40.onnx"}, runtime());
    DfModel model = build({.enc = "enc_full_lsnr_40.onnx"}, runtime());
    const HopRun expected = runHops(reference, shortStream);
    const HopRun run = runHops(model, longStream);
    // Index 9 is the first hop with signal: the networks run again at once, with no hop lost to
    // waking up.
    EXPECT_EQ(run.lsnr[9], 40.0f);
    const std::span<const float> tail(run.output);
    const std::span<const float> expectedTail(expected.output);
    // Equality is exact, without tolerance: from here both models have the same state and get the
    // same samples, so any difference means that a skipped hop changed something.
    EXPECT_TRUE(std::equal(tail.begin() + 9 * kHop, tail.end(), expectedTail.begin() + 3 * kHop));
}

TEST(DfModelSilence, WithAMaskSilenceIsNeverAnsweredWithZeros) {
    // At 10 dB there is a mask, so silent hops do not lead to the shortcut. Ten hops go well past
    // the point where it starts in the maskless case, and the encoder's estimate is still reported
    // instead of -15.
    DfModel model = build({.enc = "enc_full_lsnr_10.onnx"}, runtime());
    const HopRun run = runHops(model, std::vector<float>(10 * kHop, 0.0f));
    for (const float l : run.lsnr)
        EXPECT_EQ(l, 10.0f);
}

TEST(DfModelNoReduction, LimitOfZeroPassesTheInputThroughOnTheSuppressorsDelay) {
    // A limit of 0 dB means that nothing may be removed, so the noisy signal comes out at full
    // level. It still has to wait for the usual latency, or switching the limit would shift the
    // audio in time.
    DfModel model = build({.enc = "enc_full_lsnr_10.onnx"}, runtime(0.0f));
    const auto input = noise(6 * kHop);
    const HopRun run = runHops(model, input);
    expectDelayedCopy(run.output, input, kLatency, 1.0f);
    // The reported value is a fixed 35, not the 10 dB of this encoder: its estimate plays no part
    // in this mode.
    for (const float l : run.lsnr)
        EXPECT_EQ(l, 35.0f);

    // Silent hops count once each here: the sixth in a row is answered with zeros.
    std::vector<float> silence(8 * kHop, 0.0f);
    // The same model continues, and the noise before it means that the count of silent hops starts
    // afresh. Five hops report 35 and the sixth reports -15, two hops later than on the path
    // through the networks.
    const HopRun quiet = runHops(model, silence);
    for (std::size_t h = 0; h < 8; ++h) {
        SCOPED_TRACE(h + 1);
        EXPECT_EQ(quiet.lsnr[h], h < 5 ? 35.0f : -15.0f);
    }
}

// Clean frames pass the networks untouched, so the output is the delayed input at any limit: a
// limit moving to and from 0 dB while the audio runs must leave it that, with no jump to the
// undelayed input and no hop that mixes the two.
TEST(DfModelNoReduction, LimitCrossingZeroWhileRunningKeepsTheOutputContinuous) {
    for (const float other : {100.0f, 6.0f}) {
        SCOPED_TRACE(other);
        DfModel model = build({.enc = "enc_full_lsnr_40.onnx"}, runtime(other));
        const auto input = noise(24 * kHop);
        std::vector<float> output;
        // One hop is fed per call so that the limit can change in between; the model carries the
        // stream across the calls. Hops 8 to 15 run at 0 dB, with eight hops of the other limit
        // before and after them.
        for (std::size_t h = 0; h < 24; ++h) {
            // The switch happens just before a hop, while the queues still hold older audio. That
            // audio has to come out at its proper time in either mode.
            if (h == 8) model.set_atten_lim(0.0f);
            if (h == 16) model.set_atten_lim(other);
            const HopRun run = runHops(
                model, std::vector<float>(input.begin() + static_cast<std::ptrdiff_t>(h * kHop),
                                          input.begin() + static_cast<std::ptrdiff_t>((h + 1) * kHop)));
            output.insert(output.end(), run.output.begin(), run.output.end());
        }
        // A single check over the whole stream covers both switches. With a limit of 6 dB the
        // result is also unchanged, since the enhanced and noisy parts are equal: (1 - a) + a = 1.
        expectDelayedCopy(output, input, kLatency, 1.0f);
    }
}

TEST(DfModelErrors, UnusableTapsFailTheHopWithoutWritingTheOutput) {
    DfModel model = build({.df_dec = "df_dec_full_bad_coefs.onnx"}, runtime());
    const auto input = noise(kHop);
    // The odd fill value makes any write visible: zeros could be mistaken for a silent hop. On
    // failure the caller's buffer must keep what it had, not a half-finished hop.
    std::vector<float> out(kHop, 123.0f);
    const auto lsnr = model.process({input.data(), 1, kHop, kHop}, {out.data(), 1, kHop, kHop});
    ASSERT_FALSE(lsnr.ok());
    // The message has to name the output that does not fit, so that the faulty network can be
    // found.
    EXPECT_NE(lsnr.error().message().find("coefs"), std::string::npos);
    for (const float x : out)
        ASSERT_EQ(x, 123.0f);
}

} // namespace
} // namespace calmora::df
