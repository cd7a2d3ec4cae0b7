#include "platform/audio/pulse_audio_system.h"

#include "platform/audio/sim_audio_system.h"

namespace calmora::audio {

std::shared_ptr<AudioSystem> createPulseAudioSystem() { return std::make_shared<SimulatedSystem>(); }

} // namespace calmora::audio
