// The audio system as the rest of the program sees it: device queries, property listeners and
// I/O units, over one of two backends (the PulseAudio client API, or an in-process simulation).
//
// Queries [any thread, not real-time]. Each query answers with a Status and writes its result
// only on success. A PulseAudio query is one round trip to the server (bounded by a timeout), so
// the answers of two calls may describe different moments.
//
// Listeners. `addListener` registers a plain function with client data for one property of one
// object (a device, or kSystemObject for Devices and DefaultInputDevice). Listeners are called on
// the backend's notification thread, one at a time, in the order the changes were observed; a
// listener must return quickly and must not call addListener/removeListener/settle. The same
// (object, address, proc, clientData) registered twice is called twice. `removeListener` removes
// one registration; when it returns, that registration is not running and will not run again
// (unless removal happens on the notification thread itself).
//
// I/O units: see IoUnit below.
#pragma once

#include "platform/audio/audio_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace calmora::audio {

enum class Backend : std::uint8_t { Pulse, Simulated };

using ListenerProc = void (*)(DeviceId object, PropertyAddress address, void* clientData);

// Flags a playback callback can raise for its cycle.
struct RenderFlags {
    bool outputIsSilence = false; // the callback wrote silence only (an optimisation hint)
};

// [RT] Capture: a cycle of `frames` frames is ready. Call IoUnit::render() inside to copy it out.
// A non-zero return value is noted by the unit and otherwise ignored.
using InputProc = Status (*)(void* context, std::uint32_t frames);

// [RT] Playback: fill `channels[0 .. channelCount)`, each with `frames` samples of the client
// format, for the device to play. The arrays hold garbage on entry. A non-zero return value makes
// the unit play silence for this cycle.
using RenderProc = Status (*)(void* context, float* const* channels, std::uint32_t channelCount,
                              std::uint32_t frames, RenderFlags& flags);

enum class UnitKind : std::uint8_t {
    Capture,  // records from an input device and hands cycles to an InputProc
    Playback, // asks a RenderProc for cycles and plays them into an output device
};

// One stream between the client and one device, with a life cycle shaped like a hardware unit:
//
//   create (AudioSystem::createUnit) -> setDevice -> deviceFormat -> setClientFormat ->
//   setMaxFrames -> [setBufferFrames] -> setInputProc / setRenderProc -> initialise -> start ->
//   stop -> [start again ...] -> uninitialise -> destroy (the destructor disposes of everything)
//
// Control calls [one non-real-time thread at a time; never from the unit's own callback] each
// return a Status. Configuration calls (setDevice .. setRenderProc, except the setBufferFrames
// wish) need an uninitialised unit ('!sta' otherwise). initialise() checks the configuration
// ('!dev' without a device, '!fmt' for a bad format, '!sta' without a callback) and allocates
// everything the callback path needs. start() needs an initialised unit and begins I/O; stop() ends
// it and is harmless when stopped. Disposing is destroying the unit: the destructor stops and
// releases everything, and no callback runs once it has returned.
//
// Callback contract:
// - Each started unit has one audio thread of its own (the PulseAudio stream's thread, or the
//   simulation's clock thread or the test thread that steps it); the callback runs on it, never
//   concurrently with itself, never before start() and never after stop() has returned.
// - `frames` is at least 1 and never more than the max frames set (default 4096). The cycle size
//   is otherwise the backend's: about the buffer size asked for, but it can be smaller (a server
//   hands over what it has) or vary from cycle to cycle.
// - Data is 32-bit float, non-interleaved, in the client format (rate and channel count).
// - When the device goes away the callbacks simply stop coming; the owner learns of it through
//   the device's IsAlive listener.
class IoUnit {
public:
    virtual ~IoUnit() = default;
    IoUnit(const IoUnit&) = delete;
    IoUnit& operator=(const IoUnit&) = delete;

    virtual UnitKind kind() const noexcept = 0;

    // The device to record from (Capture: an input device id) or to play into (Playback: an output
    // device id). '!dev' when the id is 0, of the wrong kind or unknown.
    virtual Status setDevice(DeviceId device) = 0;
    // The device's own format: its nominal rate and its channel count in the unit's direction.
    // '!dev' without a device or when the device went away.
    virtual Status deviceFormat(StreamFormat& out) = 0;
    // The format the client exchanges. Capture: the rate must equal the device's nominal rate
    // (within 0.5 Hz); channels 1..64 (fewer than the device has takes the first ones, more
    // repeats them as the server's channel mapping does). Playback: any rate 8,000..384,000 Hz and
    // 1..64 channels; the server converts to the device. '!fmt' otherwise.
    virtual Status setClientFormat(const StreamFormat& format) = 0;
    // Largest `frames` of any callback (1..65536, default 4096); longer server chunks are split
    // into several callbacks. Size the callback's buffers for it.
    virtual Status setMaxFrames(std::uint32_t frames) = 0;
    // Preferred cycle size in frames of the device's rate (1..65536). A wish: the backend may round
    // it (PulseAudio: up to at least 2.5 ms; capture fragments of that size; playback callbacks of
    // that size, shorter only to end a refill the server asked for at once, with two cycles
    // queued at the server, more for a while after it ran dry). Default: 10 ms.
    virtual Status setBufferFrames(std::uint32_t frames) = 0;
    // Capture units only ('!sta' for playback). `context` is passed back unchanged.
    virtual Status setInputProc(InputProc proc, void* context) = 0;
    // Playback units only ('!sta' for capture).
    virtual Status setRenderProc(RenderProc proc, void* context) = 0;

    virtual Status initialise() = 0;
    virtual Status uninitialise() = 0;
    virtual Status start() = 0;
    virtual Status stop() = 0;

    // [RT] Capture units, only inside this unit's InputProc: copies the current cycle into
    // `channels[0 .. channelCount)`, each with room for `frames` samples. `frames` must be the
    // cycle's frame count and `channelCount` at most the client's channel count ('!par'
    // otherwise); '!sta' outside the callback. No allocation, lock or wait.
    virtual Status render(float* const* channels, std::uint32_t channelCount,
                          std::uint32_t frames) noexcept = 0;

protected:
    IoUnit() = default;
};

// The ranges of the unit contract above, for every backend to check alike: a client format of
// 1..64 channels at 8,000..384,000 Hz, and a max-frames or buffer-frames value of 1..65536.
constexpr bool isClientFormatInRange(const StreamFormat& format) noexcept {
    return format.channels >= 1 && format.channels <= 64 && format.sampleRate >= 8000.0 &&
           format.sampleRate <= 384000.0;
}
constexpr bool isUnitFrameCountInRange(std::uint32_t frames) noexcept {
    return frames >= 1 && frames <= 65536;
}

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    AudioSystem(const AudioSystem&) = delete;
    AudioSystem& operator=(const AudioSystem&) = delete;

    virtual Backend backend() const noexcept = 0;

    // Every device (inputs first, then outputs), in the server's order. Monitor sources of output
    // devices are not devices of their own.
    virtual Status devices(std::vector<DeviceId>& out) = 0;
    virtual Status defaultInputDevice(DeviceId& out) = 0;
    // Makes an input device the system's default input ('!dev' for 0, an output or unknown id).
    virtual Status setDefaultInputDevice(DeviceId device) = 0;
    // The device whose UID is `uid`; '!dev' when none is ('!par' for an empty UID).
    virtual Status deviceForUid(std::string_view uid, DeviceId& out) = 0;
    // The device's persistent UID (the server's device name).
    virtual Status deviceUid(DeviceId device, std::string& out) = 0;
    // The human-readable name (the server's description); may be empty.
    virtual Status deviceName(DeviceId device, std::string& out) = 0;
    virtual Status nominalSampleRate(DeviceId device, double& out) = 0;
    // Channels in the given scope: an input device has only input channels, an output device
    // only output channels (0 in the other scope).
    virtual Status channelCount(DeviceId device, Scope scope, std::uint32_t& out) = 0;
    // PulseAudio: device.form_factor "internal" is BuiltIn; device.bus "usb"/"bluetooth" map to
    // Usb/Bluetooth; a device without a bus (null, remap, virtual) is Virtual.
    virtual Status transportType(DeviceId device, Transport& out) = 0;
    // True while at least one client records from the input device (or plays into the output
    // device), paused streams not counted.
    virtual Status isRunningSomewhere(DeviceId device, bool& out) = 0;

    // --- the server's own devices (modules) and the default output ---------------------------
    // Loads a server module ("module-null-sink") with its argument text and answers its index.
    // When the server refuses, the status is '!err' and `reason` holds the server's own words
    // (may be empty). '!par' for an empty name.
    virtual Status loadModule(std::string_view name, std::string_view arguments,
                              std::uint32_t& index, std::string& reason) = 0;
    // Unloads the module with that index, and with it every device it made.
    virtual Status unloadModule(std::uint32_t index) = 0;
    // The index of the module that made the device; kNoModule for one that no module owns.
    virtual Status deviceOwnerModule(DeviceId device, std::uint32_t& out) = 0;
    // A string property of the device ("device.description", "calmora.driver.version");
    // 'who?' when the device has no such property.
    virtual Status deviceProperty(DeviceId device, std::string_view key, std::string& out) = 0;
    // The default output device; kNoDevice when there is none.
    virtual Status defaultOutputDevice(DeviceId& out) = 0;
    // Makes an output device the system's default output ('!dev' for 0, an input or unknown id).
    virtual Status setDefaultOutputDevice(DeviceId device) = 0;

    virtual Status addListener(DeviceId object, PropertyAddress address, ListenerProc proc,
                               void* clientData) = 0;
    virtual Status removeListener(DeviceId object, PropertyAddress address, ListenerProc proc,
                                  void* clientData) = 0;

    // Returns once every change that the backend had been told about before the call has been
    // delivered to the listeners (PulseAudio: one round trip, then the notification thread has
    // caught up). [any thread except the notification thread] For tests and orderly shutdown.
    virtual void settle() = 0;

    virtual Status createUnit(UnitKind kind, std::unique_ptr<IoUnit>& out) = 0;

protected:
    AudioSystem() = default;
};

// A new, independent system of the given backend. PulseAudio connects to the server named by
// PULSE_SERVER (or the default one) and keeps reconnecting in the background while it is gone;
// queries fail with '!srv' meanwhile. Never null.
std::shared_ptr<AudioSystem> createAudioSystem(Backend backend);

// The backend named by CALMORA_AUDIO_BACKEND ("pulse" or "sim"); PulseAudio when unset or unknown.
Backend backendFromEnvironment();

// The process-wide system used by the engine and the device functions. Created on first use
// with backendFromEnvironment() unless one was installed. [any thread]
std::shared_ptr<AudioSystem> currentAudioSystem();
// Replaces the process-wide system (null: the next currentAudioSystem() creates one again).
// Holders of the previous one keep it alive until they let go. [any thread]
void setCurrentAudioSystem(std::shared_ptr<AudioSystem> system);

} // namespace calmora::audio
