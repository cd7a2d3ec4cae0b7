// The engine on real threads: the simulated devices run on their own clock threads while the
// engine is started and stopped over and over and the main thread's setters and queries run
// alongside. Meant for ThreadSanitizer.
#include "engine/calmora_engine.h"
#include "engine/engine_testing.h"
#include "platform/audio/sim_audio_system.h"
#include "support/test_denoiser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

using namespace calmora::audio;

TEST(EngineThreads, StartAndStopUnderLoadWhileTheMainThreadPolls) {
    calmora::testing::ScopedTestDenoiser denoiserDouble;
    auto sim = std::make_shared<SimulatedSystem>(SimulatedSystem::Clock::RealTime);
    setCurrentAudioSystem(sim);
    const DeviceId mic = sim->addDevice({"desk", "Desk", SimDirection::Input, 44100.0, 2});
    const DeviceId bridge =
        sim->addDevice({"com.calmora.audio.bridge", "Bridge", SimDirection::Output, 48000.0, 1});
    sim->setInputSignal(mic, [](std::uint32_t, std::uint64_t first, float* out, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            out[i] = 0.3f * static_cast<float>(std::sin(0.06 * static_cast<double>(first + i)));
        }
    });

    CalmoraEngine* engine = calmora_engine_create();
    ASSERT_NE(engine, nullptr);

    std::atomic<bool> polling{true};
    // This thread plays the main thread's part, while the test's own thread does the starting and
    // stopping. It captures the engine pointer and the flag by reference, so it has to finish
    // before either goes away.
    std::thread mainThread([&] {
        bool on = true;
        CalmoraVoiceParams voice{};
        while (polling.load()) {
            // The assignment flips the flag and passes on its new value, so the first pass sends
            // false, followed by 100 dB and a bass of -0.5. The next sends true, 30 dB and 0.5, so
            // every setting changes on each pass.
            calmora_engine_set_denoise(engine, on = !on);
            calmora_engine_set_attenuation_db(engine, on ? 30.0f : 100.0f);
            voice.enabled = on;
            voice.bass = on ? 0.5f : -0.5f;
            calmora_engine_set_voice(engine, voice);
            (void)calmora_engine_input_level_db(engine);
            (void)calmora_engine_output_level_db(engine);
            (void)calmora_engine_input_callbacks(engine);
            (void)calmora_engine_latency_ms(engine);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::uint64_t callbacks = 0;
    for (int round = 0; round < 6; ++round) {
        // Starts out empty, so the assertion below has a valid string to print even if nothing is
        // written to it.
        char message[256] = "";
        ASSERT_EQ(calmora_engine_start(engine, mic, bridge, message, sizeof message), 0) << message;
        // Let a few capture cycles through (the clock threads run in real time).
        for (int wait = 0; wait < 2000 && calmora_engine_input_callbacks(engine) < callbacks + 5;
             ++wait) {
            // With 2,000 tries of at least 2 ms each, a stalled engine fails the check below after
            // about four seconds or more instead of hanging the test.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_GE(calmora_engine_input_callbacks(engine), callbacks + 5);
        callbacks = calmora_engine_input_callbacks(engine);
        // Rounds 0, 2 and 4 leave the engine running, so the next start meets a running engine.
        // Rounds 1, 3 and 5 stop it, so both a restart and a start from rest are exercised, and
        // the last round ends stopped.
        if (round % 2 == 1) {
            calmora_engine_stop(engine);
            EXPECT_EQ(sim->runningUnitCount(mic), 0u);
            EXPECT_EQ(sim->runningUnitCount(bridge), 0u);
        }
    }
    // The polling thread still calls into the engine until it sees this flag, so it is joined
    // before the engine is destroyed.
    polling.store(false);
    mainThread.join();
    calmora_engine_destroy(engine);
    EXPECT_EQ(sim->runningUnitCount(mic), 0u);
    EXPECT_EQ(sim->runningUnitCount(bridge), 0u);
    setCurrentAudioSystem(nullptr);
}

} // namespace
