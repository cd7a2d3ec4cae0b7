// The engine driven by the simulated audio system on a manual clock: the test decides when each
// capture and bridge cycle happens and waits for the DSP thread after every capture cycle, so
// every run sees the same callbacks in the same order.
#include "engine/calmora_engine.h"
#include "engine/engine_testing.h"
#include "platform/audio/sim_audio_system.h"
#include "support/test_denoiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

using calmora::audio::DeviceId;
using calmora::audio::SimCall;
using calmora::audio::SimDeviceSpec;
using calmora::audio::SimDirection;
using calmora::audio::SimulatedSystem;
namespace et = calmora::engine_testing;

constexpr std::uint32_t kCycle = 256; // what the engine asks of both devices

calmora::audio::SimSignal sine(double hz, double rate, float amplitude) {
    return [=](std::uint32_t, std::uint64_t first, float* out, std::uint32_t frames) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(first + i) / rate;
            out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * t));
        }
    };
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_shared<SimulatedSystem>(SimulatedSystem::Clock::Manual);
        calmora::audio::setCurrentAudioSystem(sim);
        bridge = sim->addDevice(SimDeviceSpec{"com.calmora.audio.bridge", "Calmora bridge",
                                              SimDirection::Output, 48000.0, 1});
        engine = calmora_engine_create();
        ASSERT_NE(engine, nullptr);
    }

    void TearDown() override {
        calmora_engine_destroy(engine);
        calmora::audio::setCurrentAudioSystem(nullptr);
    }

    DeviceId addMic(double rate = 48000.0, std::uint32_t channels = 1) {
        return sim->addDevice(SimDeviceSpec{"desk", "Desk", SimDirection::Input, rate, channels});
    }

    int start(DeviceId input, DeviceId output, std::string* text = nullptr) {
        char message[256];
        std::memset(message, 'x', sizeof message);
        message[255] = '\0';
        const int result = calmora_engine_start(engine, input, output, message, sizeof message);
        if (text != nullptr) {
            *text = message;
        } else if (result != 0) {
            ADD_FAILURE() << message;
        }
        return result;
    }

    // Runs `seconds` of audio: capture cycles on the microphone's clock, bridge cycles on the
    // bridge's, in time order; the DSP thread finishes each capture cycle before time moves on.
    void pump(DeviceId mic, double micRate, double seconds, double bridgeSpeed = 1.0) {
        const double micPeriod = kCycle / micRate;
        const double bridgePeriod = kCycle / (48000.0 * bridgeSpeed);
        const double end = clock + seconds;
        while (true) {
            const double nextMic = static_cast<double>(micCycles + 1) * micPeriod;
            const double nextBridge = static_cast<double>(bridgeCycles + 1) * bridgePeriod;
            const double next = std::min(nextMic, nextBridge);
            if (next > end) {
                break;
            }
            clock = next;
            if (nextMic <= nextBridge) {
                sim->runCycles(mic, 1);
                ++micCycles;
                ASSERT_TRUE(et::waitForDspPass(engine));
            } else {
                sim->runCycles(bridge, 1);
                ++bridgeCycles;
            }
        }
        clock = end;
    }

    std::shared_ptr<SimulatedSystem> sim;
    calmora::testing::ScopedTestDenoiser denoiserDouble;
    DeviceId bridge = 0;
    CalmoraEngine* engine = nullptr;
    double clock = 0.0;
    std::uint64_t micCycles = 0, bridgeCycles = 0;
};

TEST_F(EngineTest, StartFailuresReportTheirStepAndUndoEverything) {
    const DeviceId mic = addMic();
    struct Case {
        const char* name;
        SimCall call; // failure injected once
        calmora::audio::Status status;
        DeviceId input, output;
        const char* message;
        int result;
    };
    const DeviceId otherInput = addMic();
    const Case cases[] = {
        {"no microphone", SimCall::Count_, 0, 0, bridge, "No microphone selected", -1},
        {"no bridge", SimCall::Count_, 0, mic, 0, "The Calmora audio driver isn't loaded", -1},
        {"capture unit", SimCall::CreateUnit, 560227702, mic, bridge,
         "Couldn't create the capture unit", -1},
        {"microphone gone", SimCall::SetDevice, 560227702, mic, bridge,
         "Couldn't open the microphone (error '!dev')", 560227702},
        {"format", SimCall::DeviceFormat, -10851, mic, bridge,
         "Couldn't read the microphone format (error -10851)", -10851},
        {"client format", SimCall::SetClientFormat, 560227702, mic, bridge,
         "Couldn't configure the microphone (error '!dev')", 560227702},
        {"initialise", SimCall::Initialise, -50, mic, bridge,
         "Couldn't start the microphone (error -50)", -50},
        {"bridge is not an output", SimCall::Count_, 0, mic, otherInput,
         "Couldn't open the Calmora bridge device (error '!dev')", 560227702},
        {"bridge start", SimCall::Start, 1852797029, mic, bridge,
         "Couldn't start the Calmora bridge device (error 'nope')", 1852797029},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.call != SimCall::Count_) {
            sim->injectFailure(c.call, c.status, 1);
        }
        std::string message;
        EXPECT_EQ(start(c.input, c.output, &message), c.result);
        EXPECT_EQ(message, c.message);
        sim->clearFailures();
        EXPECT_FALSE(et::isRunning(engine));
        EXPECT_EQ(sim->runningUnitCount(mic), 0u);
        EXPECT_EQ(sim->runningUnitCount(bridge), 0u);
        EXPECT_EQ(calmora_engine_latency_ms(engine), 0);
        EXPECT_EQ(sim->listenerCount(mic, {calmora::audio::Property::IsAlive}), 0u);
    }

    // The caller may simply try again; success writes nothing.
    std::string message;
    EXPECT_EQ(start(mic, bridge, &message), 0);
    EXPECT_EQ(message, std::string(255, 'x'));
    EXPECT_EQ(sim->runningUnitCount(mic), 1u);
    EXPECT_EQ(sim->runningUnitCount(bridge), 1u);

    // A null buffer still gets the result.
    EXPECT_EQ(calmora_engine_start(engine, 0, bridge, nullptr, 256), -1);
    EXPECT_FALSE(et::isRunning(engine)); // the failed start stopped the running engine first
}

TEST_F(EngineTest, RestartStopAndQueries) {
    const DeviceId mic = addMic();
    sim->setInputSignal(mic, sine(440.0, 48000.0, 0.5f));
    ASSERT_EQ(start(mic, bridge), 0);
    ASSERT_EQ(start(mic, bridge), 0); // the second start stops the first
    EXPECT_EQ(sim->runningUnitCount(mic), 1u);
    EXPECT_EQ(sim->runningUnitCount(bridge), 1u);
    EXPECT_EQ(sim->listenerCount(mic, {calmora::audio::Property::IsAlive}), 1u);

    pump(mic, 48000.0, 0.5);
    EXPECT_NEAR(calmora_engine_input_level_db(engine), -6.02f, 0.1f);
    EXPECT_GT(calmora_engine_output_level_db(engine), -7.0f);
    const std::uint64_t callbacks = calmora_engine_input_callbacks(engine);
    EXPECT_EQ(callbacks, micCycles);
    // 480-sample hops, 256-sample bridge cycles: 480 + 256 + 384 buffered, 56 ms of fixed delay.
    EXPECT_EQ(et::bufferTargetSamples(engine), 480u + 256u + 384u);
    EXPECT_EQ(calmora_engine_latency_ms(engine),
              static_cast<int>((480 + 256 + 1440 + 1120 + 512) / 48.0 + 0.5));

    calmora_engine_stop(engine);
    EXPECT_EQ(sim->runningUnitCount(mic), 0u);
    EXPECT_EQ(sim->runningUnitCount(bridge), 0u);
    EXPECT_EQ(sim->listenerCount(mic, {calmora::audio::Property::IsAlive}), 0u);
    EXPECT_EQ(sim->listenerCount(mic, {calmora::audio::Property::NominalSampleRate}), 0u);
    EXPECT_EQ(calmora_engine_input_level_db(engine), -120.0f);
    EXPECT_EQ(calmora_engine_output_level_db(engine), -120.0f);
    EXPECT_EQ(calmora_engine_latency_ms(engine), 0);
    EXPECT_EQ(calmora_engine_input_callbacks(engine), callbacks);
    calmora_engine_stop(engine); // harmless when idle
}

TEST_F(EngineTest, TakesAnyMicrophoneToMono48kHz) {
    struct Case {
        double rate;
        std::uint32_t channels;
        bool resampler;
        std::uint32_t openedChannels;
    };
    for (const Case c : {Case{48000.0, 1, false, 1},
                         {48000.4, 1, false, 1},
                         {44100.0, 2, true, 2},
                         {16000.0, 1, true, 1},
                         {48000.0, 24, false, 16}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        const DeviceId mic = addMic(c.rate, c.channels);
        sim->setInputSignal(mic, sine(1000.0, c.rate, 0.5f));
        ASSERT_EQ(start(mic, bridge), 0);
        EXPECT_EQ(et::hasResampler(engine), c.resampler);
        EXPECT_EQ(et::inputChannels(engine), c.openedChannels);
        sim->takePlayedAudio(bridge);
        clock = 0.0;
        micCycles = bridgeCycles = 0;
        pump(mic, c.rate, 2.0);
        const std::vector<float> played = sim->takePlayedAudio(bridge);
        calmora_engine_stop(engine);
        sim->removeDevice(mic);

        // The last second is a steady 1 kHz tone at 48 kHz: 2,000 zero crossings.
        ASSERT_GE(played.size(), 96000u - 2 * kCycle);
        const std::size_t from = played.size() - 48000;
        int crossings = 0;
        float peak = 0.0f;
        for (std::size_t i = from + 1; i < played.size(); ++i) {
            crossings += (played[i - 1] < 0.0f) != (played[i] < 0.0f) ? 1 : 0;
            peak = std::max(peak, std::fabs(played[i]));
        }
        EXPECT_NEAR(crossings, 2000, 10); // the drift correction may bend the pitch by up to 1/256
        EXPECT_NEAR(peak, 0.5f, 0.02f);
    }
}

// A broken microphone (or a virtual source feeding one) can deliver NaN and infinities. Each
// counts as silence on the way in: what reaches the bridge stays finite, and the tone is back at
// its level at once, in a mono microphone as in a stereo one through the resampler, where such a
// sample used to leave its channel's power NaN or infinite and drop channels from the mix for good.
TEST_F(EngineTest, NonFiniteCaptureSamplesCountAsSilence) {
    struct Case {
        double rate;
        std::uint32_t channels;
        float expectedPeak; // of the mix: the average of the channels' amplitudes
    };
    for (const Case c : {Case{48000.0, 1, 0.5f}, {44100.0, 2, 0.4f}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        const DeviceId mic = addMic(c.rate, c.channels);
        // Channel k plays a tone at 0.5 - 0.2 k; bad samples from 0.3 s to 0.7 s.
        const auto frameAt = [&](double seconds) {
            return static_cast<std::uint64_t>(seconds * c.rate);
        };
        const std::uint64_t nan = frameAt(0.3), inf = frameAt(0.5), minusInf = frameAt(0.7);
        sim->setInputSignal(mic, [&, nan, inf, minusInf](std::uint32_t channel, std::uint64_t first,
                                                         float* out, std::uint32_t frames) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                const std::uint64_t n = first + i;
                const double t = static_cast<double>(n) / c.rate;
                out[i] = (0.5f - 0.2f * static_cast<float>(channel)) *
                         static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * t));
                const std::uint32_t last = c.channels - 1;
                if (n == nan && channel == last) out[i] = std::numeric_limits<float>::quiet_NaN();
                if (n == inf && channel == 0) out[i] = std::numeric_limits<float>::infinity();
                if (n == minusInf) out[i] = -std::numeric_limits<float>::infinity();
            }
        });
        ASSERT_EQ(start(mic, bridge), 0);
        sim->takePlayedAudio(bridge);
        clock = 0.0;
        micCycles = bridgeCycles = 0;
        pump(mic, c.rate, 1.5);
        const std::vector<float> played = sim->takePlayedAudio(bridge);
        calmora_engine_stop(engine);
        sim->removeDevice(mic);

        ASSERT_GE(played.size(), 70000u);
        EXPECT_TRUE(
            std::all_of(played.begin(), played.end(), [](float v) { return std::isfinite(v); }));
        // From 0.2 s on (the stream has settled) never louder than the tone, and back at its
        // level in every 10 ms once the last bad sample has passed the delay (0.7 s + 30 ms + the
        // bridge's buffer).
        for (std::size_t b = 9600; b + 480 <= played.size(); b += 480) {
            float peak = 0.0f;
            for (std::size_t i = b; i < b + 480; ++i) {
                peak = std::max(peak, std::fabs(played[i]));
            }
            EXPECT_LE(peak, c.expectedPeak + 0.01f) << "block at " << b;
            if (b >= 38400) {
                EXPECT_NEAR(peak, c.expectedPeak, 0.02f) << "block at " << b;
            }
        }
    }
}

TEST_F(EngineTest, OversizedCaptureCycleChangesNothing) {
    const DeviceId mic = addMic();
    sim->setInputSignal(mic, sine(440.0, 48000.0, 0.5f));
    ASSERT_EQ(start(mic, bridge), 0);
    pump(mic, 48000.0, 0.1);
    const std::uint64_t callbacks = calmora_engine_input_callbacks(engine);
    const float level = calmora_engine_input_level_db(engine);
    EXPECT_EQ(et::deliverOversizedCaptureCycle(engine, 5000), 0);
    EXPECT_EQ(calmora_engine_input_callbacks(engine), callbacks);
    EXPECT_EQ(calmora_engine_input_level_db(engine), level);
}

TEST_F(EngineTest, DeadStereoChannelLeavesTheMix) {
    const DeviceId mic = addMic(48000.0, 2);
    const auto tone = sine(440.0, 48000.0, 0.5f);
    sim->setInputSignal(
        mic, [&](std::uint32_t channel, std::uint64_t first, float* out, std::uint32_t frames) {
            if (channel == 0) {
                tone(channel, first, out, frames);
            } else {
                std::fill_n(out, frames, 0.0f);
            }
        });
    ASSERT_EQ(start(mic, bridge), 0);
    pump(mic, 48000.0, 0.5);
    // The live channel at full level (-6 dB), not halved (-12 dB).
    EXPECT_NEAR(calmora_engine_input_level_db(engine), -6.02f, 0.1f);
}

// Noise removal switched while a tone plays: the stand-in denoiser halves the tone and delays it
// exactly as the dry path does, so the output changes gain linearly over one hop of 480 samples
// and keeps its phase.
TEST_F(EngineTest, SwitchingNoiseRemovalFadesOverOneHopWithoutAJump) {
    calmora::testing::testDenoiser().gain.store(0.5f);
    const DeviceId mic = addMic();
    sim->setInputSignal(mic, sine(440.0, 48000.0, 0.8f));
    ASSERT_EQ(start(mic, bridge), 0);
    pump(mic, 48000.0, 1.0);
    sim->takePlayedAudio(bridge);

    calmora_engine_set_denoise(engine, false);
    pump(mic, 48000.0, 0.5);
    calmora_engine_set_denoise(engine, true);
    pump(mic, 48000.0, 0.5);
    const std::vector<float> played = sim->takePlayedAudio(bridge);
    ASSERT_GT(played.size(), 40000u);

    // Largest step of a 440 Hz tone of amplitude 0.8: 0.8 x 2 pi 440 / 48000.
    const float toneStep = 0.8f * 2.0f * std::numbers::pi_v<float> * 440.0f / 48000.0f;
    float largestStep = 0.0f;
    for (std::size_t i = 1; i < played.size(); ++i) {
        largestStep = std::max(largestStep, std::fabs(played[i] - played[i - 1]));
    }
    EXPECT_LT(largestStep, toneStep * 1.05f);

    // Envelope per 480-sample block: 0.4 (denoised) -> 0.8 (dry) -> 0.4, each change within one
    // hop, which may straddle two blocks.
    std::vector<float> envelope;
    for (std::size_t b = 0; b + 480 <= played.size(); b += 480) {
        float peak = 0.0f;
        for (std::size_t i = b; i < b + 480; ++i) {
            peak = std::max(peak, std::fabs(played[i]));
        }
        envelope.push_back(peak);
    }
    int transitional = 0;
    for (const float e : envelope) {
        const bool low = std::fabs(e - 0.4f) < 0.01f;
        const bool high = std::fabs(e - 0.8f) < 0.01f;
        transitional += (low || high) ? 0 : 1;
    }
    EXPECT_LE(transitional, 4);
    EXPECT_NEAR(envelope.front(), 0.4f, 0.01f);
    EXPECT_NEAR(envelope[envelope.size() / 2 - 5], 0.8f, 0.01f);
    EXPECT_NEAR(envelope.back(), 0.4f, 0.01f);
}

TEST_F(EngineTest, DenoiserRunsOnEveryHopAndTakesTheSettings) {
    auto& control = calmora::testing::testDenoiser();
    EXPECT_EQ(control.lastAttenLimDb.load(), 100.0f); // created without a limit
    calmora_engine_set_attenuation_db(engine, 42.0f);
    EXPECT_EQ(control.lastAttenLimDb.load(), 42.0f);

    const DeviceId mic = addMic();
    calmora_engine_set_denoise(engine, false);
    ASSERT_EQ(start(mic, bridge), 0);
    const std::uint64_t before = control.hops.load();
    pump(mic, 48000.0, 1.0);
    // 1 s of input is 187 cycles of 256 samples = 47,872 samples: 99 whole hops.
    EXPECT_EQ(control.hops.load() - before, (micCycles * kCycle) / 480);
}

TEST_F(EngineTest, VoiceValuesReachTheVoiceChain) {
    const DeviceId mic = addMic();
    sim->setInputSignal(mic, sine(440.0, 48000.0, 0.1f)); // -20 dBFS
    ASSERT_EQ(start(mic, bridge), 0);
    pump(mic, 48000.0, 0.5);
    EXPECT_NEAR(calmora_engine_output_level_db(engine), -20.0f, 0.5f); // the chain is off

    // Leveler and loudness all the way up: the make-up gain lifts the tone by well over 6 dB.
    calmora_engine_set_voice(engine, CalmoraVoiceParams{true, 0, 0, 0, 0, 0, 1.0f, 1.0f});
    pump(mic, 48000.0, 1.0);
    EXPECT_GT(calmora_engine_output_level_db(engine), -14.0f);
}

// Both clocks apart by 0.3 %: within what one sample per bridge cycle can correct (0.39 %).
TEST_F(EngineTest, BridgeClockDriftKeepsTheFillAndTheLatencySteady) {
    for (const double speed : {1.003, 0.997}) {
        SCOPED_TRACE(speed);
        const DeviceId mic = addMic();
        sim->setInputSignal(mic, sine(440.0, 48000.0, 0.5f));
        ASSERT_EQ(start(mic, bridge), 0);
        clock = 0.0;
        micCycles = bridgeCycles = 0;
        pump(mic, 48000.0, 2.0, speed);
        const int latency = calmora_engine_latency_ms(engine);
        std::size_t maxFill = 0;
        for (int minute = 0; minute < 6; ++minute) {
            pump(mic, 48000.0, 10.0, speed);
            maxFill = std::max(maxFill, et::outputRingFill(engine));
            EXPECT_EQ(calmora_engine_latency_ms(engine), latency);
        }
        EXPECT_EQ(et::underruns(engine), 0u);
        EXPECT_LT(maxFill, 1120u + 128u + 480u + 256u);
        calmora_engine_stop(engine);
        sim->removeDevice(mic);
    }
}

TEST_F(EngineTest, StopAndStartBeginWithEmptyBuffers) {
    const DeviceId mic = addMic();
    sim->setInputSignal(mic, sine(440.0, 48000.0, 0.5f));
    ASSERT_EQ(start(mic, bridge), 0);
    pump(mic, 48000.0, 0.5);
    calmora_engine_stop(engine);

    // Silence in, dry path only: whatever comes out was left over from the first run.
    sim->setInputSignal(mic, [](std::uint32_t, std::uint64_t, float* out, std::uint32_t n) {
        std::fill_n(out, n, 0.0f);
    });
    calmora_engine_set_denoise(engine, false);
    ASSERT_EQ(start(mic, bridge), 0);
    sim->takePlayedAudio(bridge);
    pump(mic, 48000.0, 0.5);
    const std::vector<float> played = sim->takePlayedAudio(bridge);
    ASSERT_FALSE(played.empty());
    float peak = 0.0f;
    for (const float s : played) {
        peak = std::max(peak, std::fabs(s));
    }
    EXPECT_EQ(peak, 0.0f);
}

TEST(EngineCreate, FailsWithoutADenoiserAndAcceptsNullHandles) {
    calmora::testing::ScopedTestDenoiser denoiserDouble;
    calmora::testing::testDenoiser().failCreate.store(true);
    EXPECT_EQ(calmora_engine_create(), nullptr);
    EXPECT_EQ(calmora::testing::testDenoiser().live.load(), 0);

    char message[8] = "keep";
    EXPECT_EQ(calmora_engine_start(nullptr, 1, 2, message, sizeof message), -1);
    EXPECT_STREQ(message, "keep");
    calmora_engine_stop(nullptr);
    calmora_engine_destroy(nullptr);
    calmora_engine_set_denoise(nullptr, true);
    calmora_engine_set_attenuation_db(nullptr, 3.0f);
    calmora_engine_set_voice(nullptr, CalmoraVoiceParams{});
    EXPECT_EQ(calmora_engine_input_level_db(nullptr), -120.0f);
    EXPECT_EQ(calmora_engine_output_level_db(nullptr), -120.0f);
    EXPECT_EQ(calmora_engine_input_callbacks(nullptr), 0u);
    EXPECT_EQ(calmora_engine_latency_ms(nullptr), 0);
}

} // namespace
