// A test rig over either backend: the same fixture devices, and the same ways to change them,
// so that one behavioural test runs against the simulation and against the private PulseAudio
// server that scripts/test-audio-server.sh starts.
//
// Fixture (both backends): input devices kMic48 (48 kHz mono, the default input), kMic44
// (44.1 kHz stereo), kBuiltIn (48 kHz mono, built-in) and kVirtualMic ("Calmora Microphone");
// output devices kBridge and one "<mic>_feed" per test microphone.
#pragma once

#include "platform/audio/audio_system.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace calmora::audio::testing {

inline constexpr const char* kMic48 = "calmora_test_mic48";
inline constexpr const char* kMic44 = "calmora_test_mic44";
inline constexpr const char* kBuiltIn = "calmora_test_builtin";
inline constexpr const char* kVirtualMic = "com.calmora.audio.microphone";
inline constexpr const char* kBridge = "com.calmora.audio.bridge";

class AudioRig {
public:
    // A rig for the backend, or null with the reason in `whyNot` (PulseAudio: no private server).
    static std::unique_ptr<AudioRig> create(Backend backend, std::string& whyNot);
    virtual ~AudioRig() = default;

    Backend backend() const { return m_system->backend(); }
    const std::shared_ptr<AudioSystem>& system() const { return m_system; }

    // A UID no other test uses: "calmora_rig_<pid>_<counter>_<stem>".
    std::string uniqueUid(const std::string& stem);
    // The device that carries `uid` now; kNoDevice when none.
    DeviceId idOf(const std::string& uid) const;
    // Waits until the backend has told its listeners about every change made so far.
    void settle() { m_system->settle(); }

    // Adds an input device (PulseAudio: a remap source on a test microphone's monitor).
    virtual void addInput(const std::string& uid, const std::string& name, double rate,
                          std::uint32_t channels, bool builtIn) = 0;
    virtual void removeInput(const std::string& uid) = 0;
    // Changes the device's nominal rate; false when the backend cannot (PulseAudio).
    virtual bool changeRate(const std::string& uid, double rate) = 0;
    // Makes the device the default input through the server's own tools (not the layer).
    virtual void setDefaultInputExternally(const std::string& uid) = 0;
    // Another process starts / stops recording from the input device (PulseAudio: parecord).
    virtual void openRecorder(const std::string& uid) = 0;
    virtual void closeRecorder(const std::string& uid) = 0;
    // Speaks a sine into one of the fixture microphones until stopTone().
    virtual void startTone(const std::string& micUid, double hz, float amplitude) = 0;
    virtual void stopTone() = 0;

protected:
    explicit AudioRig(std::shared_ptr<AudioSystem> system) : m_system(std::move(system)) {}
    std::shared_ptr<AudioSystem> m_system;
};

// Human-readable backend name for test names: "Sim" or "Pulse".
std::string backendName(Backend backend);

// Runs a program (no shell) and returns its exit status; its standard output goes to `out`.
int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

} // namespace calmora::audio::testing
