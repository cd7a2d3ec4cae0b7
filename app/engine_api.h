// How the application model reaches the engine: through a table of the calmora_* functions, so
// that tests can watch (and wrap) every call the model makes. Production uses the real functions.
#pragma once

#include "engine/calmora_devices.h"
#include "engine/calmora_engine.h"

#include <cstdint>

namespace calmora {

struct EngineApi {
    // Engine (engine/calmora_engine.h).
    CalmoraEngine* (*create)();
    void (*destroy)(CalmoraEngine* engine);
    int (*start)(CalmoraEngine* engine, std::uint32_t input, std::uint32_t bridge, char* message,
                 int size);
    void (*stop)(CalmoraEngine* engine);
    void (*setDenoise)(CalmoraEngine* engine, bool enabled);
    void (*setAttenuationDb)(CalmoraEngine* engine, float attenLimDb);
    void (*setVoice)(CalmoraEngine* engine, CalmoraVoiceParams params);
    float (*inputLevelDb)(CalmoraEngine* engine);
    float (*outputLevelDb)(CalmoraEngine* engine);
    std::uint64_t (*inputCallbacks)(CalmoraEngine* engine);
    int (*latencyMs)(CalmoraEngine* engine);

    // Devices and the watcher (engine/calmora_devices.h).
    std::uint32_t (*defaultInputDevice)();
    std::uint32_t (*deviceForUid)(const char* uid);
    bool (*isRunningSomewhere)(std::uint32_t device);
    int (*setDefaultInputDevice)(std::uint32_t device);
    void (*watchStart)(calmora_watch_callback callback, void* context, const char* uid);
    void (*watchRefresh)();
};

// The calmora_* functions themselves.
const EngineApi& calmoraEngineApi() noexcept;

} // namespace calmora
