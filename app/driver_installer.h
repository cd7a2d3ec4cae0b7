// The virtual microphone: two devices that Calmora asks the sound server (PulseAudio, or
// PipeWire's pulse server) to make, through the client library, with no shell, no helper process
// and no administrator rights:
//   - the bridge, a null sink "com.calmora.audio.bridge" (48 kHz mono float32, "Calmora Bridge",
//     property calmora.driver.version = kVersion), into which the engine plays;
//   - the microphone, a remap source "com.calmora.audio.microphone" on the bridge's monitor
//     ("Calmora Microphone"), which other applications record from.
// The server keeps them until it stops (or Calmora unloads them for a new version); nothing is
// written into the server's configuration. The setting "driverVersion" records the version that
// was last loaded, so that the next start knows the devices were set up and loads them again.
//
// Static operations only; each works on the audio system it is given (the process-wide one by
// default) and on QSettings("Calmora", "Calmora"). [any thread; install() blocks: worker only]
#pragma once

#include "app/driver_state.h"
#include "platform/audio/audio_system.h"

#include <QString>

#include <memory>
#include <optional>

namespace calmora {

class DriverInstaller {
public:
    DriverInstaller() = delete;

    static constexpr const char* kVersion = "1";
    static constexpr const char* kBridgeUID = "com.calmora.audio.bridge";
    static constexpr const char* kMicrophoneUID = "com.calmora.audio.microphone";
    static constexpr const char* kVersionProperty = "calmora.driver.version";
    static constexpr const char* kRecordKey = "driverVersion";

    static constexpr const char* kNoServerText =
        "Calmora can't reach the sound server. Make sure PulseAudio or PipeWire is running.";
    static constexpr const char* kRefusedPrefix =
        "The sound server refused the virtual microphone: ";
    static constexpr const char* kUnknownErrorText = "Unknown error";
    static constexpr const char* kNotLoadedText = "The driver was installed but the sound server "
                                                  "didn't load it. Try restarting your computer.";

    // The module arguments of the two devices, built from the constants above only.
    static QString bridgeArguments();
    static QString microphoneArguments();

    // notInstalled when neither the record nor the bridge exists (devices without a record count
    // as installed); outdated when the installed version (the bridge's calmora.driver.version,
    // else the record) is known and differs from kVersion; then ready when both UIDs resolve to
    // a device, else notLoaded. Never any other case.
    static DriverState currentState(audio::AudioSystem& system);
    static DriverState currentState();

    // True when the server answers a query now.
    static bool serverReachable(audio::AudioSystem& system);

    // [worker] Notes the default input and output; unloads the modules owning every existing
    // "com.calmora.audio." device; loads the bridge, then the microphone (a refused microphone
    // unloads the bridge again); writes the record; and, when a new device took the default
    // input or output, gives it back to the device that had it. Returns the user-facing failure
    // text, or nothing on success. The devices may still be on their way when it returns.
    static std::optional<QString> install(audio::AudioSystem& system);
    static std::optional<QString> install();

    // The recorded version; empty when there is none.
    static QString recordedVersion();
};

} // namespace calmora
