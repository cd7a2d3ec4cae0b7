// The denoiser and its C interface: the embedded model's hop and delay, the limit mailbox, the
// pass-through latch, null handles and in-place processing. Behaviour that depends on what the
// networks say is pinned with the tiny networks of tests/data/denoiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "denoiser/test_networks.h"
#include "dsp/cdsp.h"
#include "dsp/denoiser.h"

namespace calmora {
namespace {

constexpr std::size_t kHop = 480;

std::vector<float> noise(std::size_t samples, std::uint32_t seed = 3) {
    std::vector<float> x(samples);
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = 0.2f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    return x;
}

struct HandleDeleter {
    void operator()(cdsp_handle* h) const { cdsp_destroy(h); }
};
using Handle = std::unique_ptr<cdsp_handle, HandleDeleter>;

Handle create(float limitDb) {
    Handle h(cdsp_create(limitDb));
    if (!h) {
        // Say why: the same construction outside the C boundary.
        auto model = Denoiser::buildModel(limitDb);
        throw std::runtime_error("cdsp_create failed with the embedded model: " +
                                 (model.ok() ? std::string("?") : model.error().describe()));
    }
    return h;
}

// Runs `hops` hops of `input` through `h`; returns the output stream and each hop's result.
std::pair<std::vector<float>, std::vector<float>>
run(cdsp_handle* h, const std::vector<float>& input, std::size_t firstHop, std::size_t hops) {
    std::vector<float> out(hops * kHop), results;
    for (std::size_t i = 0; i < hops; ++i) {
        results.push_back(
            cdsp_process_frame(h, input.data() + (firstHop + i) * kHop, out.data() + i * kHop));
    }
    return {out, results};
}

std::unique_ptr<Denoiser> testDenoiser(const test::TestNetworks& networks, float limitDb) {
    auto model = Denoiser::buildModel(test::testParams(networks), limitDb);
    if (!model) throw std::runtime_error(model.error().describe());
    return std::make_unique<Denoiser>(std::move(model).value());
}

TEST(CdspInterface, NullHandleIsAcceptedEverywhere) {
    cdsp_destroy(nullptr);
    EXPECT_EQ(cdsp_frame_length(nullptr), 0u);
    EXPECT_EQ(cdsp_latency_samples(nullptr), 0u);
    cdsp_set_atten_lim(nullptr, 12.0f);
    std::vector<float> in(kHop, 0.5f), out(kHop, 7.0f);
    EXPECT_EQ(cdsp_process_frame(nullptr, in.data(), out.data()), 0.0f);
    EXPECT_EQ(out, std::vector<float>(kHop, 7.0f));
}

TEST(CdspInterface, EmbeddedModelHasTenMillisecondHopsAndThirtyMillisecondsDelay) {
    const Handle h = create(100.0f);
    EXPECT_EQ(cdsp_frame_length(h.get()), 480u);
    EXPECT_EQ(cdsp_latency_samples(h.get()), 1440u);

    // A null buffer is refused without effect.
    std::vector<float> in(kHop, 0.5f), out(kHop, 7.0f);
    EXPECT_EQ(cdsp_process_frame(h.get(), nullptr, out.data()), 0.0f);
    EXPECT_EQ(cdsp_process_frame(h.get(), in.data(), nullptr), 0.0f);
    EXPECT_EQ(out, std::vector<float>(kHop, 7.0f));
}

TEST(CdspInterface, LimitOfZeroPassesAudioThroughOnTheDenoisersDelay) {
    const Handle h = create(0.0f);
    const auto input = noise(10 * kHop);
    const auto [out, results] = run(h.get(), input, 0, 10);
    const std::size_t latency = cdsp_latency_samples(h.get());
    for (std::size_t n = 0; n < out.size(); ++n) {
        ASSERT_NEAR(out[n], n >= latency ? input[n - latency] : 0.0f, 2e-5f) << n;
    }
    for (const float r : results)
        EXPECT_EQ(r, 35.0f);
}

TEST(CdspInterface, PostedLimitsAreClampedAndTakeEffectAtTheNextHop) {
    // After three hops at 100 dB, the posted values arrive; the result must match a denoiser
    // built with what the posting amounts to ("pass" = no noise reduction, 0 dB).
    struct Case {
        std::vector<float> posted;
        float equivalentDb; // NaN: passes the audio through
    };
    const float kPass = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {{150.0f}, 100.0f},       {{-3.0f}, kPass},        {{kPass}, kPass},
        {{0.0f, 100.0f}, 100.0f}, {{100.0f, 0.0f}, kPass}, {{30.0f}, 30.0f},
    };
    const auto input = noise(12 * kHop);
    const Handle reference100 = create(100.0f);
    const auto head = run(reference100.get(), input, 0, 3).first;
    const auto unchanged = run(reference100.get(), input, 3, 1).first; // hop 4 at 100 dB
    for (const Case& c : cases) {
        SCOPED_TRACE(c.posted.back());
        const Handle h = create(100.0f);
        EXPECT_EQ(run(h.get(), input, 0, 3).first, head);
        for (const float v : c.posted)
            cdsp_set_atten_lim(h.get(), v);
        const auto [out, results] = run(h.get(), input, 3, 9);
        if (std::isnan(c.equivalentDb)) {
            // The input on the denoiser's delay, from the hop after the change on (the change's
            // own hop still adds the overlap of a frame mixed before it).
            const std::size_t latency = cdsp_latency_samples(h.get());
            for (std::size_t n = kHop; n < out.size(); ++n) {
                ASSERT_NEAR(out[n], input[3 * kHop + n - latency], 2e-5f) << n;
            }
            for (const float r : results)
                EXPECT_EQ(r, 35.0f);
        } else {
            // The limit changes only the final mix of each hop; from the hop after the change,
            // whose overlap-add tail no longer comes from a frame mixed before it, the samples
            // equal those of a denoiser that had that limit from the start.
            const Handle expected = create(c.equivalentDb);
            const auto expectedOut = run(expected.get(), input, 0, 12).first;
            EXPECT_TRUE(std::equal(out.begin() + kHop, out.end(), expectedOut.begin() + 4 * kHop));
            // And the change shows in the very next hop, not later.
            const bool sameAsBefore = std::equal(unchanged.begin(), unchanged.end(), out.begin());
            EXPECT_EQ(sameAsBefore, c.equivalentDb == 100.0f);
        }
    }
}

TEST(CdspInterface, InPlaceProcessingEqualsSeparateBuffers) {
    const Handle a = create(30.0f), b = create(30.0f);
    const auto input = noise(8 * kHop);
    const auto separate = run(a.get(), input, 0, 8).first;
    std::vector<float> inPlace = input;
    for (std::size_t i = 0; i < 8; ++i) {
        cdsp_process_frame(b.get(), inPlace.data() + i * kHop, inPlace.data() + i * kHop);
    }
    EXPECT_EQ(inPlace, separate);
}

TEST(Denoiser, CleanInputWithoutLimitComesOutDelayedByTheLatency) {
    const auto d = testDenoiser({.enc = "enc_full_lsnr_40.onnx"}, 100.0f);
    ASSERT_EQ(d->latency_samples(), 1440u);
    const auto input = noise(20 * kHop);
    std::vector<float> out(input.size());
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(d->process(input.data() + i * kHop, out.data() + i * kHop), 40.0f);
    }
    for (std::size_t n = 0; n < out.size(); ++n) {
        const float expected = n >= 1440 ? input[n - 1440] : 0.0f;
        ASSERT_NEAR(out[n], expected, 2e-5f) << n;
    }
}

TEST(Denoiser, FirstFailureLatchesPassThroughWithoutDelay) {
    const auto d = testDenoiser({.df_dec = "df_dec_full_bad_coefs.onnx"}, 100.0f);
    const auto input = noise(6 * kHop);
    std::vector<float> out(input.size(), 9.0f);
    for (std::size_t i = 0; i < 6; ++i) {
        if (i == 2) d->post_atten_lim(20.0f); // no longer read
        EXPECT_EQ(d->process(input.data() + i * kHop, out.data() + i * kHop), 0.0f);
        EXPECT_TRUE(d->bypassed());
    }
    EXPECT_EQ(out, input);
}

TEST(Denoiser, EmbeddedModelBuildsWithTheFixedSettings) {
    auto built = Denoiser::buildModel(100.0f);
    ASSERT_TRUE(built.ok()) << built.error().describe();
    const df::DfModel& model = built.value();
    EXPECT_EQ(model.erb_output_name(), "reduce_mask_max");
    EXPECT_EQ(model.target_frames().size(), 7u);
    EXPECT_EQ(model.noisy_frames().size(), 5u);
    EXPECT_EQ(model.target_frames().bins(), 481u);
    EXPECT_EQ(model.target_frames().channels(), 1u);
    EXPECT_EQ(model.df_state_count(), 1u);
    EXPECT_FALSE(model.atten_lim().has_value());
    EXPECT_FALSE(model.post_filter_on());
    EXPECT_EQ(model.post_filter_beta(), 0.0f);
}

TEST(Denoiser, FatalFailureOfAHopAlsoLatchesPassThrough) {
    // Three hops of lookahead with two taps leave no frame for the noisy reference: the hop
    // fails fatally (after the analysis), which the denoiser must absorb like an error.
    const auto d =
        testDenoiser({.enc = "enc_full_lsnr_40.onnx",
                      .config = {{{"df", "df_order"}, "2"}, {{"df", "df_lookahead"}, "3"}}},
                     100.0f);
    const auto input = noise(3 * kHop);
    std::vector<float> out(input.size());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(d->process(input.data() + i * kHop, out.data() + i * kHop), 0.0f);
    }
    EXPECT_TRUE(d->bypassed());
    EXPECT_EQ(out, input);
}

TEST(Denoiser, HopLongerThanTheScratchFrameWritesNothing) {
    // A configuration with 1,100-sample hops: the networks build, but no hop is processed.
    const auto d = testDenoiser(
        {.config = {{{"df", "hop_size"}, "1100"}, {{"df", "fft_size"}, "2200"}}}, 100.0f);
    ASSERT_EQ(d->hop(), 1100u);
    std::vector<float> in(1100, 0.25f), out(1100, 5.0f);
    EXPECT_EQ(d->process(in.data(), out.data()), 0.0f);
    EXPECT_EQ(out, std::vector<float>(1100, 5.0f));
    EXPECT_FALSE(d->bypassed());
}

TEST(Denoiser, LimitsPostedDuringProcessingAreTakenAtHopBoundaries) {
    const auto d = testDenoiser({.enc = "enc_full_lsnr_40.onnx"}, 100.0f);
    std::vector<float> in(kHop, 0.1f), out(kHop);
    std::atomic<bool> done{false};
    std::thread poster([&] {
        for (int i = 0; !done.load(std::memory_order_relaxed); ++i) {
            d->post_atten_lim(static_cast<float>(10 + i % 80));
        }
    });
    for (int hop = 0; hop < 100; ++hop)
        EXPECT_EQ(d->process(in.data(), out.data()), 40.0f);
    done = true;
    poster.join();

    // The last posting (0 dB: no noise reduction) is taken by the next hop.
    d->post_atten_lim(0.0f);
    std::fill(in.begin(), in.end(), 0.3f);
    EXPECT_EQ(d->process(in.data(), out.data()), 35.0f);
    for (const float s : out) // the earlier input, on the suppressor's delay
        ASSERT_NEAR(s, 0.1f, 1e-5f);
    EXPECT_FALSE(d->bypassed());
}

// A broken microphone or file can deliver NaN, infinities or absurd magnitudes. Before, one NaN
// left the model's normalisation state NaN and its output silent for good, and 1e30 made it
// non-finite for good. Each such sample now counts as 0 (or as the 1e6 limit): the output stays
// finite and equals, sample for sample, that of the same stream with the stand-in value, so
// nothing of it lingers in the model.
TEST(CdspInterface, BrokenSamplesCountAsZeroOrTheLimitAndLeaveNoTrace) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr std::size_t kHops = 50;
    // Noise with a tone in every other 200 ms (the last ten hops included), so that the model
    // has work to do.
    auto base = noise(kHops * kHop);
    for (std::size_t n = 0; n < base.size(); ++n) {
        if ((n / 9600) % 2 == 0) base[n] += 0.3f * std::sin(0.05f * static_cast<float>(n));
    }
    const std::size_t positions[] = {20 * kHop + 100, 20 * kHop + 101, 33 * kHop + 479};
    const auto withAt = [&](float value) {
        auto x = base;
        for (const std::size_t p : positions)
            x[p] = value;
        return x;
    };
    const auto outputFor = [&](const std::vector<float>& input) {
        const Handle h = create(100.0f);
        return run(h.get(), input, 0, kHops).first;
    };

    struct Case {
        const char* name;
        float bad;
        float standIn;
    };
    std::map<float, std::vector<float>> references;
    for (const Case c : {Case{"NaN", kNaN, 0.0f},
                         {"+infinity", kInf, 0.0f},
                         {"-infinity", -kInf, 0.0f},
                         {"1e30", 1e30f, 1e6f},
                         {"-FLT_MAX", -std::numeric_limits<float>::max(), -1e6f}}) {
        SCOPED_TRACE(c.name);
        if (!references.contains(c.standIn)) references[c.standIn] = outputFor(withAt(c.standIn));
        const auto out = outputFor(withAt(c.bad));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
        EXPECT_EQ(out, references[c.standIn]);
    }
    // The model is not silenced: the last hops carry sound.
    const auto& last = references[0.0f];
    float loudest = 0.0f;
    for (auto it = last.end() - 10 * kHop; it != last.end(); ++it)
        loudest = std::max(loudest, std::fabs(*it));
    EXPECT_GT(loudest, 0.05f);
}

TEST(Denoiser, BrokenSamplesCountAsZeroOrTheLimitWhilePassingThrough) {
    const auto d = testDenoiser({.df_dec = "df_dec_full_bad_coefs.onnx"}, 100.0f);
    auto input = noise(3 * kHop);
    input[10] = std::numeric_limits<float>::quiet_NaN();
    input[kHop + 3] = -std::numeric_limits<float>::infinity();
    input[2 * kHop] = 3e20f;
    std::vector<float> out(input.size());
    for (std::size_t i = 0; i < 3; ++i)
        d->process(input.data() + i * kHop, out.data() + i * kHop);
    ASSERT_TRUE(d->bypassed());
    auto expected = input;
    expected[10] = 0.0f;
    expected[kHop + 3] = 0.0f;
    expected[2 * kHop] = 1e6f;
    EXPECT_EQ(out, expected);
}

} // namespace
} // namespace calmora
