/*
 * Chooses between the two backends and keeps the process-wide system behind a mutex, so that
 * callers share one instance until another is installed.
 */
#include "platform/audio/audio_system.h"

#include "platform/audio/pulse_audio_system.h"
#include "platform/audio/sim_audio_system.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace calmora::audio {

namespace {
std::mutex gCurrentMutex;
std::shared_ptr<AudioSystem> gCurrent;
} // namespace

std::shared_ptr<AudioSystem> createAudioSystem(Backend backend) {
    if (backend == Backend::Simulated) return std::make_shared<SimulatedSystem>();
    return createPulseAudioSystem();
}

Backend backendFromEnvironment() {
    const char* name = std::getenv("CALMORA_AUDIO_BACKEND");
    if (name != nullptr && std::strcmp(name, "sim") == 0) return Backend::Simulated;
    return Backend::Pulse;
}

std::shared_ptr<AudioSystem> currentAudioSystem() {
    std::lock_guard lock(gCurrentMutex);
    // Built under the lock, so that two threads arriving together cannot create two systems;
    // others wait here meanwhile.
    if (!gCurrent) gCurrent = createAudioSystem(backendFromEnvironment());
    return gCurrent;
}

void setCurrentAudioSystem(std::shared_ptr<AudioSystem> system) {
    std::shared_ptr<AudioSystem> previous;
    {
        // Only pointers move under the lock, so a slow teardown of the old system cannot block
        // currentAudioSystem().
        std::lock_guard lock(gCurrentMutex);
        previous = std::move(gCurrent);
        gCurrent = std::move(system);
    }
    // `previous` is released here, outside the lock: its destructor may join threads.
}

} // namespace calmora::audio
