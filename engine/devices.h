// Device functions of the engine, for the engine's own C++ code.
#pragma once

#include "platform/audio/audio_types.h"

namespace calmora {

// Watcher event numbers (see engine/calmora_devices.h).
constexpr int kEventSystemChanged = 1;
constexpr int kEventMicRunningChanged = 2;
constexpr int kEventInputDeviceChanged = 3;

// The device with this UID on the current audio system; 0 for a null or empty UID (without
// asking the server), an unknown UID or any failure. [any thread]
audio::DeviceId DeviceForUID(const char* uid);

// Posts `event` to the registered watcher callback through the main queue; dropped when no
// callback is registered at the time of posting. [any thread, not real-time: it allocates]
void PostEvent(int event);

// Adds (on = true) or removes (on = false) the engine's listeners on its current input device:
// the device going away, its nominal rate and its input channel configuration each post event 3.
// Call with on = true after a successful start and with on = false in the stop routine, with the
// same device id. Registration results are not examined. [engine queue]
void WatchInputDevice(audio::DeviceId device, bool on);

} // namespace calmora
