// The simulated audio system: an in-process server with devices that tests create, change and
// remove at will, clocks that run fast or slow, and failures injected at any call.
//
// Devices. An input device gets the id of the next source index (1, 2, ...), an output device
// the id of the next sink index with the output bit set (0x80000001, ...); indexes are never
// reused, as on a real server. The first input device added becomes the default input; removing
// the default input makes the first remaining input the default (or none). Outputs and the
// default output follow the same rules.
//
// Clocks. Each started unit runs on its device's clock: one cycle of `cycle` frames (the unit's
// buffer size, else the device's `cycleFrames`) every cycle / (sampleRate x clockRatio) seconds.
// A clockRatio of 1.0001 is a device that runs 100 ppm fast. Cycles larger than the unit's max
// frames are split into several callbacks.
//  - Clock::RealTime: every started unit has its own thread that sleeps until its next cycle is
//    due (paced by the steady clock) and calls the unit's callback.
//  - Clock::Manual: no threads. Time stands still until the test calls advance(), which runs on
//    the caller's thread every cycle that falls due, in time order across units, or runCycles().
//    Deterministic: two runs with the same calls produce the same callbacks with the same data.
//
// Notifications. Every change posts the listener calls it causes into a queue, in order.
//  - Clock::RealTime: a notification thread delivers them (like a real server's).
//  - Clock::Manual: they are delivered on the caller's thread by settle() and advance().
//
// Failures. injectFailure(call, status, times) makes the next `times` calls of that kind return
// `status` without doing anything (times < 0: until clearFailures()). Render failures make the
// capture unit's render() return the status; Cycle failures make a unit skip whole cycles.
//
// Threads: the control functions may be called from any thread except a unit's callback and a
// listener (they take the simulation's lock).
#pragma once

#include "platform/audio/audio_system.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace calmora::audio {

enum class SimDirection : std::uint8_t { Input, Output };

struct SimDeviceSpec {
    std::string uid;
    std::string name;
    SimDirection direction = SimDirection::Input;
    double sampleRate = 48000.0;
    std::uint32_t channels = 1;
    Transport transport = Transport::Virtual;
    double clockRatio = 1.0;         // device clock speed relative to the ideal rate
    std::uint32_t cycleFrames = 480; // cycle size when the unit asks for none
    // String properties (deviceProperty); "device.description" is not taken from here.
    std::map<std::string, std::string> properties{};
};

// A module loaded into the simulation (see SimulatedSystem::loadModule).
struct SimModule {
    std::uint32_t index = 0;
    std::string name;
    std::string arguments;
};

// Every call that can be made to fail.
enum class SimCall : std::uint8_t {
    Devices,
    DefaultInputDevice,
    SetDefaultInputDevice,
    DeviceForUid,
    DeviceUid,
    DeviceName,
    NominalSampleRate,
    ChannelCount,
    TransportType,
    IsRunningSomewhere,
    AddListener,
    RemoveListener,
    CreateUnit,
    SetDevice,
    DeviceFormat,
    SetClientFormat,
    SetMaxFrames,
    SetBufferFrames,
    SetInputProc,
    SetRenderProc,
    Initialise,
    Uninitialise,
    Start,
    Stop,
    LoadModule,
    UnloadModule,
    DeviceOwnerModule,
    DeviceProperty,
    DefaultOutputDevice,
    SetDefaultOutputDevice,
    Render, // a capture unit's render()
    Cycle,  // a whole cycle of any started unit is skipped (no callback)
    Count_
};

// Produces input: fill `out` with `frames` samples of `channel`, starting at device frame
// `firstFrame` (counted from the unit's start). Called on the unit's thread; keep it cheap.
using SimSignal = std::function<void(std::uint32_t channel, std::uint64_t firstFrame, float* out,
                                     std::uint32_t frames)>;

class SimulatedSystem final : public AudioSystem {
public:
    enum class Clock : std::uint8_t { RealTime, Manual };

    explicit SimulatedSystem(Clock clock = Clock::RealTime);
    ~SimulatedSystem() override;

    Clock clock() const noexcept;

    // --- control ---------------------------------------------------------------------------
    // Adds a device; notifies Devices (and DefaultInputDevice when it becomes the default).
    DeviceId addDevice(const SimDeviceSpec& spec);
    // Removes a device: its running units stop getting callbacks; notifies IsAlive on it, then
    // Devices (and DefaultInputDevice when it was the default). False when unknown.
    bool removeDevice(DeviceId device);
    bool setDeviceName(DeviceId device, std::string name);         // no notification
    bool setNominalSampleRate(DeviceId device, double sampleRate); // NominalSampleRate
    bool setChannelCount(DeviceId device, std::uint32_t channels); // StreamConfiguration
    bool setTransport(DeviceId device, Transport transport);       // no notification
    bool setClockRatio(DeviceId device, double clockRatio);        // no notification
    // Stops (true) or resumes (false) the device's clock: no cycles while stalled.
    bool setStalled(DeviceId device, bool stalled);
    // Other processes doing I/O on the device; > 0 makes it run somewhere. IsRunningSomewhere is
    // notified when the running state flips (started capture/playback units count as well).
    bool setExternalClients(DeviceId device, std::uint32_t count);
    // The signal that capture units of this device record (default: silence).
    bool setInputSignal(DeviceId device, SimSignal signal);
    // What playback units played into the output device since the last call (channel 0, at the
    // client's rate; at most the last 60 s are kept).
    std::vector<float> takePlayedAudio(DeviceId device);

    // Modules. loadModule understands two modules, as the server does: "module-null-sink"
    // (sink_name, rate, channels, sink_properties) makes an output device, and
    // "module-remap-source" (source_name, master = an output's "<name>.monitor" or an input's
    // name, source_properties) an input device with its master's rate and channels; the
    // "device.description" property becomes the name, the others deviceProperty values. Any other
    // module loads without devices. Unloading removes the module's devices as removeDevice does.
    //
    // Loads of `module` ("" = every module) are refused with '!err' and `reason` the next `times`
    // times (< 0: until cleared by a call with times 0).
    void refuseModuleLoads(std::string module, std::string reason, int times = -1);
    // The devices of modules loaded from now on appear `seconds` after the load: on advance()
    // with Clock::Manual (at once with Clock::RealTime); infinity: never. Default 0.
    void setModuleDeviceDelay(double seconds);
    // While held, loadModule() waits on its caller's thread until released (a server that is slow
    // to answer).
    void holdModuleLoads(bool hold);
    // loadModule() calls waiting in a hold now.
    std::size_t heldModuleLoads() const;
    // The modules loaded now, in load order.
    std::vector<SimModule> modules() const;
    // New devices become the default input or output as they appear (the server's
    // switch-on-connect); otherwise only the first input and the first output do.
    void setSwitchOnConnect(bool on);

    void injectFailure(SimCall call, Status status, int times = 1);
    void clearFailures();

    // Clock::Manual only (no effect otherwise): advances the simulated time and runs every cycle
    // that falls due, then delivers pending notifications, all on the caller's thread.
    void advance(double seconds);
    // Clock::Manual only: runs `cycles` cycles of every started unit of the device right now.
    void runCycles(DeviceId device, std::uint32_t cycles);

    // Registered listeners for (object, address), for tests of registration.
    std::size_t listenerCount(DeviceId object, PropertyAddress address) const;
    // Started units on the device (capture and playback).
    std::size_t runningUnitCount(DeviceId device) const;

    // --- AudioSystem --------------------------------------------------------------------------
    Backend backend() const noexcept override { return Backend::Simulated; }
    Status devices(std::vector<DeviceId>& out) override;
    Status defaultInputDevice(DeviceId& out) override;
    Status setDefaultInputDevice(DeviceId device) override;
    Status deviceForUid(std::string_view uid, DeviceId& out) override;
    Status deviceUid(DeviceId device, std::string& out) override;
    Status deviceName(DeviceId device, std::string& out) override;
    Status nominalSampleRate(DeviceId device, double& out) override;
    Status channelCount(DeviceId device, Scope scope, std::uint32_t& out) override;
    Status transportType(DeviceId device, Transport& out) override;
    Status isRunningSomewhere(DeviceId device, bool& out) override;
    Status loadModule(std::string_view name, std::string_view arguments, std::uint32_t& index,
                      std::string& reason) override;
    Status unloadModule(std::uint32_t index) override;
    Status deviceOwnerModule(DeviceId device, std::uint32_t& out) override;
    Status deviceProperty(DeviceId device, std::string_view key, std::string& out) override;
    Status defaultOutputDevice(DeviceId& out) override;
    Status setDefaultOutputDevice(DeviceId device) override;
    Status addListener(DeviceId object, PropertyAddress address, ListenerProc proc,
                       void* clientData) override;
    Status removeListener(DeviceId object, PropertyAddress address, ListenerProc proc,
                          void* clientData) override;
    void settle() override;
    Status createUnit(UnitKind kind, std::unique_ptr<IoUnit>& out) override;

    struct State; // shared with the units

private:
    std::shared_ptr<State> m_state;
};

} // namespace calmora::audio
