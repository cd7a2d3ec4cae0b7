#include "engine/channel_mixer.h"
#include "engine/engine_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(EngineMessage, AppendsTheStatusAsFourCharactersOrAsANumber) {
    struct Case {
        std::int32_t status;
        const char* expected;
    };
    for (const Case c : {Case{0, "Couldn't open the microphone"},
                         {560227702, "Couldn't open the microphone (error '!dev')"},
                         {-10851, "Couldn't open the microphone (error -10851)"},
                         {-1, "Couldn't open the microphone (error -1)"},
                         // A byte outside 0x20..0x7E anywhere makes it a number.
                         {0x21646500, "Couldn't open the microphone (error 560227584)"},
                         {0x7F646576, "Couldn't open the microphone (error 2137286006)"},
                         {0x20202020, "Couldn't open the microphone (error '    ')"}}) {
        SCOPED_TRACE(c.status);
        char buffer[256];
        calmora::setEngineMessage(buffer, sizeof buffer, "Couldn't open the microphone", c.status);
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(EngineMessage, TruncatesToTheBufferAndWritesNothingWithoutOne) {
    char buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    calmora::setEngineMessage(buffer, 1, "No microphone selected", 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');

    calmora::setEngineMessage(buffer, 8, "No microphone selected", 0);
    EXPECT_STREQ(buffer, "No micr");

    std::fill(std::begin(buffer), std::end(buffer), 'x');
    calmora::setEngineMessage(buffer, 0, "No microphone selected", 0);
    calmora::setEngineMessage(buffer, -5, "No microphone selected", 0);
    EXPECT_EQ(buffer[0], 'x');
    calmora::setEngineMessage(nullptr, 256, "No microphone selected", 560227702); // no crash
}

TEST(LevelMeter, JumpsUpAtOnceAndFallsAtItsRate) {
    struct Case {
        float current, peak;
        double fall;
        float expected;
    };
    for (const Case c : {Case{-120.0f, 1.0f, 0.24, 0.0f},    // a full-scale peak reads 0 dB
                         {-6.0f, 0.0f, 0.24, -6.24f},        // silence falls by the step
                         {-119.9f, 0.0f, 0.24, -120.0f},     // never below -120
                         {-20.0f, 0.5f, 0.24, -6.0206f},     // a louder peak wins at once
                         {-3.0f, 0.5f, 0.24, -3.24f},        // a quieter one waits for the fall
                         {-120.0f, 1e-7f, 0.24, -120.0f}}) { // below 1e-6 counts as silence
        SCOPED_TRACE(c.current);
        EXPECT_NEAR(calmora::meterStep(c.current, c.peak, c.fall), c.expected, 1e-3);
    }
    // 24 dB per second: one second of 480-frame cycles at 48 kHz falls 24 dB.
    float level = 0.0f;
    for (int i = 0; i < 100; ++i) {
        level = calmora::meterStep(level, 0.0f, 24.0 * 480 / 48000.0);
    }
    EXPECT_NEAR(level, -24.0f, 1e-3);
}

struct MixerRun {
    std::vector<float> mono;
    float peak = 0.0f;
};

// Runs `cycles` cycles of n frames through a mixer; channel k carries amplitude[k] x a tone.
MixerRun runMixer(calmora::ChannelMixer& mixer, const std::vector<float>& amplitude, int cycles,
                  std::size_t n = 480) {
    std::vector<std::vector<float>> data(amplitude.size(), std::vector<float>(n));
    std::vector<const float*> ptrs;
    for (std::size_t k = 0; k < amplitude.size(); ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            data[k][i] = amplitude[k] * std::sin(0.05f * static_cast<float>(i));
        }
        ptrs.push_back(data[k].data());
    }
    MixerRun run;
    run.mono.assign(n, 0.0f);
    for (int c = 0; c < cycles; ++c) {
        run.peak = mixer.mix(ptrs.data(), static_cast<unsigned>(ptrs.size()), n, run.mono.data());
    }
    return run;
}

TEST(ChannelMixer, AveragesLiveChannelsAndDropsDeadOnes) {
    struct Case {
        const char* name;
        std::vector<float> amplitude;
        float expectedGain; // mono = expectedGain x the tone
    };
    const std::vector<Case> cases = {
        {"mono", {0.5f}, 0.5f},
        {"equal stereo is averaged", {0.5f, 0.5f}, 0.5f},
        {"dead right channel is dropped", {0.5f, 0.0f}, 0.5f},
        {"a channel 30 dB down is dropped", {0.5f, 0.5f * 0.0316f}, 0.5f},
        {"a channel 10 dB down is kept", {0.5f, 0.5f * 0.316f}, (0.5f + 0.158f) / 2},
        {"silence everywhere is averaged", {0.0f, 0.0f, 0.0f}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calmora::ChannelMixer mixer;
        const MixerRun run = runMixer(mixer, c.amplitude, 50);
        for (std::size_t i = 0; i < run.mono.size(); i += 37) {
            ASSERT_NEAR(run.mono[i], c.expectedGain * std::sin(0.05f * static_cast<float>(i)),
                        1e-3);
        }
        EXPECT_NEAR(run.peak, c.expectedGain, 1e-3);
    }
}

TEST(ChannelMixer, SmoothsPowerSoADeadChannelLeavesTheMixGradually) {
    calmora::ChannelMixer mixer;
    runMixer(mixer, {0.5f, 0.5f}, 50);
    // Right channel goes silent: its smoothed power needs 44 cycles (0.9^n < 0.01) to fall
    // 20 dB below the left one's, and until then it still halves the mix.
    const MixerRun soon = runMixer(mixer, {0.5f, 0.0f}, 5);
    EXPECT_NEAR(soon.peak, 0.25f, 1e-3);
    const MixerRun later = runMixer(mixer, {0.5f, 0.0f}, 40);
    EXPECT_NEAR(later.peak, 0.5f, 1e-3);
}

// A broken sample used to pass into the mix and leave its channel's smoothed power NaN (dropped
// for good) or infinite (every other channel dropped for good). It now counts as 0, or as the
// 1e6 limit: the mix and the powers are those of the same input with the stand-in value.
TEST(ChannelMixer, BrokenSamplesCountAsZeroOrTheLimit) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float bad;
        float standIn;
    };
    for (const Case c : {Case{"NaN", kNaN, 0.0f},
                         {"+infinity", kInf, 0.0f},
                         {"-infinity", -kInf, 0.0f},
                         {"1e30", 1e30f, 1e6f}}) {
        for (const unsigned channels : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << channels << " channel(s)");
            calmora::ChannelMixer broken, reference;
            std::vector<float> brokenMono(480), referenceMono(480);
            for (int cycle = 0; cycle < 20; ++cycle) {
                std::vector<std::vector<float>> data(channels, std::vector<float>(480));
                for (unsigned k = 0; k < channels; ++k) {
                    for (std::size_t i = 0; i < 480; ++i) {
                        data[k][i] = (0.5f - 0.2f * static_cast<float>(k)) *
                                     std::sin(0.05f * static_cast<float>(i));
                    }
                }
                auto withStandIn = data;
                if (cycle == 5 || cycle == 6) {
                    const unsigned k = static_cast<unsigned>(cycle) % channels;
                    data[k][100] = c.bad;
                    withStandIn[k][100] = c.standIn;
                }
                const auto mixOf = [&](calmora::ChannelMixer& mixer,
                                       std::vector<std::vector<float>>& input,
                                       std::vector<float>& mono) {
                    std::vector<const float*> ptrs;
                    for (const auto& channel : input)
                        ptrs.push_back(channel.data());
                    return mixer.mix(ptrs.data(), channels, 480, mono.data());
                };
                EXPECT_EQ(mixOf(broken, data, brokenMono),
                          mixOf(reference, withStandIn, referenceMono));
                ASSERT_EQ(brokenMono, referenceMono) << "cycle " << cycle;
            }
            for (unsigned k = 0; k < channels; ++k) {
                EXPECT_TRUE(std::isfinite(broken.power(k)));
                EXPECT_EQ(broken.power(k), reference.power(k));
            }
        }
    }
}

TEST(ChannelMixer, UsesAtMostSixteenChannels) {
    calmora::ChannelMixer mixer;
    std::vector<float> amplitude(16, 0.25f);
    amplitude.resize(24, 1.0f); // would dominate if read
    const MixerRun run = runMixer(mixer, amplitude, 10);
    EXPECT_NEAR(run.peak, 0.25f, 1e-3);
}

} // namespace
