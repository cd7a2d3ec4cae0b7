/*
 * Wraps the engine's function table so that calls are recorded in one shared EngineCalls before
 * they go on to the real engine. The wrappers are plain functions without a context argument,
 * which is why the record is a process-wide singleton reached through engineCalls(). Its fields
 * are atomic, so a test can read counts and release a held call from another thread. Call reset()
 * between tests, since counts and flags otherwise carry over.
 */
#include "support/recording_engine_api.h"

#include <chrono>
#include <thread>

namespace calmora::testing {
namespace {

CalmoraEngine* create() {
    EngineCalls& calls = engineCalls();
    // Set before the wait, so a test can tell that creation is under way while holdCreate still
    // blocks it; creates goes up only after the release.
    calls.createStarted = true;
    while (calls.holdCreate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    calls.creates++;
    CalmoraEngine* engine = calmora_engine_create();
    calls.engine = engine;
    return engine;
}
void destroy(CalmoraEngine* engine) {
    // A null engine is passed on but not counted.
    if (engine != nullptr) engineCalls().destroys++;
    calmora_engine_destroy(engine);
}
int start(CalmoraEngine* engine, std::uint32_t input, std::uint32_t bridge, char* message,
          int size) {
    engineCalls().starts++;
    engineCalls().lastStartInput = input;
    while (engineCalls().holdStart.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return calmora_engine_start(engine, input, bridge, message, size);
}
void stop(CalmoraEngine* engine) {
    engineCalls().stops++;
    calmora_engine_stop(engine);
}
void setDenoise(CalmoraEngine* engine, bool enabled) {
    engineCalls().denoiseCalls++;
    engineCalls().denoise = enabled;
    calmora_engine_set_denoise(engine, enabled);
}
void setAttenuationDb(CalmoraEngine* engine, float attenLimDb) {
    engineCalls().attenuationDb = attenLimDb;
    calmora_engine_set_attenuation_db(engine, attenLimDb);
}
void setVoice(CalmoraEngine* engine, CalmoraVoiceParams params) {
    EngineCalls& calls = engineCalls();
    calls.voiceCalls++;
    calls.voiceEnabled = params.enabled;
    calls.voiceBass = params.bass;
    calls.voiceLoudness = params.loudness;
    calmora_engine_set_voice(engine, params);
}
std::uint64_t inputCallbacks(CalmoraEngine* engine) {
    // Lets a test show a stalled capture while the real engine keeps running.
    if (engineCalls().freezeCallbacks) return engineCalls().frozenCallbacks;
    return calmora_engine_input_callbacks(engine);
}

} // namespace

void EngineCalls::reset() {
    creates = 0;
    destroys = 0;
    starts = 0;
    stops = 0;
    lastStartInput = 0;
    denoiseCalls = 0;
    denoise = false;
    voiceCalls = 0;
    voiceEnabled = false;
    voiceBass = 0.0f;
    voiceLoudness = 0.0f;
    attenuationDb = -1.0f;
    // Clearing the hold flags also lets a waiting create() or start() go on.
    holdCreate = false;
    createStarted = false;
    holdStart = false;
    freezeCallbacks = false;
    frozenCallbacks = 0;
    // Only the pointer is forgotten; the engine is not destroyed here.
    engine = nullptr;
}

EngineCalls& engineCalls() {
    static EngineCalls calls;
    return calls;
}

const EngineApi& recordingEngineApi() {
    static const EngineApi api = [] {
        // Starting from the real table keeps the entries that are not replaced below pointing at
        // the real functions.
        EngineApi table = calmoraEngineApi();
        table.create = create;
        table.destroy = destroy;
        table.start = start;
        table.stop = stop;
        table.setDenoise = setDenoise;
        table.setAttenuationDb = setAttenuationDb;
        table.setVoice = setVoice;
        table.inputCallbacks = inputCallbacks;
        return table;
    }();
    return api;
}

} // namespace calmora::testing
