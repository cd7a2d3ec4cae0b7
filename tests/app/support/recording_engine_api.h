// The engine's function table for model tests: every call goes to the real calmora_* function and
// is counted on the way, so that tests see what the model asked of the engine (start, stop, the
// noise-removal flag, the voice values, the attenuation limit). Creation can be held back to test
// what happens while the engine is still loading.
#pragma once

#include "app/engine_api.h"

#include <atomic>
#include <cstdint>

namespace calmora::testing {

struct EngineCalls {
    std::atomic<int> creates{0};
    std::atomic<int> destroys{0};
    std::atomic<int> starts{0}; // calls of calmora_engine_start
    std::atomic<int> stops{0};
    std::atomic<std::uint32_t> lastStartInput{0};
    std::atomic<int> denoiseCalls{0};
    std::atomic<bool> denoise{false};
    std::atomic<int> voiceCalls{0};
    std::atomic<bool> voiceEnabled{false};
    std::atomic<float> voiceBass{0.0f};
    std::atomic<float> voiceLoudness{0.0f};
    std::atomic<float> attenuationDb{-1.0f};
    std::atomic<bool> holdCreate{false};      // creation waits while this holds
    std::atomic<bool> holdStart{false};       // calmora_engine_start waits while this holds
    std::atomic<bool> createStarted{false};   // creation has begun
    std::atomic<bool> freezeCallbacks{false}; // the capture-callback count stops moving ...
    std::atomic<std::uint64_t> frozenCallbacks{0}; // ... at this value
    std::atomic<CalmoraEngine*> engine{nullptr}; // the last engine created

    void reset();
};

EngineCalls& engineCalls();
const EngineApi& recordingEngineApi();

} // namespace calmora::testing
