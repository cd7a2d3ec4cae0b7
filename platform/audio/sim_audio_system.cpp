#include "platform/audio/sim_audio_system.h"

namespace calmora::audio {

struct SimulatedSystem::State {
    Clock clock;
};

SimulatedSystem::SimulatedSystem(Clock clock) : m_state(std::make_shared<State>(State{clock})) {}
SimulatedSystem::~SimulatedSystem() = default;
SimulatedSystem::Clock SimulatedSystem::clock() const noexcept { return m_state->clock; }
DeviceId SimulatedSystem::addDevice(const SimDeviceSpec&) { return kNoDevice; }
bool SimulatedSystem::removeDevice(DeviceId) { return false; }
bool SimulatedSystem::setDeviceName(DeviceId, std::string) { return false; }
bool SimulatedSystem::setNominalSampleRate(DeviceId, double) { return false; }
bool SimulatedSystem::setChannelCount(DeviceId, std::uint32_t) { return false; }
bool SimulatedSystem::setTransport(DeviceId, Transport) { return false; }
bool SimulatedSystem::setClockRatio(DeviceId, double) { return false; }
bool SimulatedSystem::setStalled(DeviceId, bool) { return false; }
bool SimulatedSystem::setExternalClients(DeviceId, std::uint32_t) { return false; }
bool SimulatedSystem::setInputSignal(DeviceId, SimSignal) { return false; }
std::vector<float> SimulatedSystem::takePlayedAudio(DeviceId) { return {}; }
void SimulatedSystem::injectFailure(SimCall, Status, int) {}
void SimulatedSystem::clearFailures() {}
void SimulatedSystem::advance(double) {}
void SimulatedSystem::runCycles(DeviceId, std::uint32_t) {}
std::size_t SimulatedSystem::listenerCount(DeviceId, PropertyAddress) const { return 0; }
std::size_t SimulatedSystem::runningUnitCount(DeviceId) const { return 0; }
Status SimulatedSystem::devices(std::vector<DeviceId>&) { return kStatusUnspecified; }
Status SimulatedSystem::defaultInputDevice(DeviceId&) { return kStatusUnspecified; }
Status SimulatedSystem::setDefaultInputDevice(DeviceId) { return kStatusUnspecified; }
Status SimulatedSystem::deviceForUid(std::string_view, DeviceId&) { return kStatusUnspecified; }
Status SimulatedSystem::deviceUid(DeviceId, std::string&) { return kStatusUnspecified; }
Status SimulatedSystem::deviceName(DeviceId, std::string&) { return kStatusUnspecified; }
Status SimulatedSystem::nominalSampleRate(DeviceId, double&) { return kStatusUnspecified; }
Status SimulatedSystem::channelCount(DeviceId, Scope, std::uint32_t&) { return kStatusUnspecified; }
Status SimulatedSystem::transportType(DeviceId, Transport&) { return kStatusUnspecified; }
Status SimulatedSystem::isRunningSomewhere(DeviceId, bool&) { return kStatusUnspecified; }
Status SimulatedSystem::addListener(DeviceId, PropertyAddress, ListenerProc, void*) {
    return kStatusUnspecified;
}
Status SimulatedSystem::removeListener(DeviceId, PropertyAddress, ListenerProc, void*) {
    return kStatusUnspecified;
}
void SimulatedSystem::settle() {}
Status SimulatedSystem::createUnit(UnitKind, std::unique_ptr<IoUnit>&) { return kStatusUnspecified; }

} // namespace calmora::audio
