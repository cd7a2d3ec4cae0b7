// Device queries, the device list and the device watcher over the process-wide audio system.

#include "engine/devices.h"
#include "engine/calmora_devices.h"
#include "engine/main_queue.h"

#include "platform/audio/audio_system.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace calmora {

namespace {

using audio::DeviceId;
using audio::Property;
using audio::PropertyAddress;
using audio::Scope;

// The registered callback and its context. Written with atomic exchanges under the watcher's
// mutex; read without it by the listeners (to drop events early) and by the main-queue trampoline.
std::atomic<calmora_watch_callback> gNotify{nullptr};
std::atomic<void*> gNotifyContext{nullptr};
static_assert(std::atomic<calmora_watch_callback>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);

constexpr const char* kHiddenUidPrefix = "com.calmora.";
constexpr const char* kUnknownName = "Unknown microphone";

constexpr PropertyAddress kDevicesAddress{Property::Devices, Scope::Global};
constexpr PropertyAddress kDefaultInputAddress{Property::DefaultInputDevice, Scope::Global};
constexpr PropertyAddress kRunningAddress{Property::IsRunningSomewhere, Scope::Global};
// Watched on the engine's current input device while it runs.
constexpr PropertyAddress kInputWatchSelectors[] = {
    {Property::IsAlive, Scope::Global},
    {Property::NominalSampleRate, Scope::Global},
    {Property::StreamConfiguration, Scope::Input},
};

// One per process. The systems are held weakly: the watcher never keeps an audio system alive,
// and a replaced system counts as one on which nothing is installed.
struct Watcher {
    std::mutex mutex;
    std::string uid;
    DeviceId attachedDevice = audio::kNoDevice;
    std::weak_ptr<audio::AudioSystem> attachedSystem;
    std::weak_ptr<audio::AudioSystem> installedOn;
    bool started = false;
};

Watcher& TheWatcher() {
    static Watcher watcher; // thread-safe one-time initialisation; destroyed at exit
    return watcher;
}

void DeliverOnMain(int event) {
    // Read again now: a registration made after posting receives the event.
    const calmora_watch_callback callback = gNotify.load(std::memory_order_acquire);
    if (callback != nullptr) callback(gNotifyContext.load(std::memory_order_acquire), event);
}

void OnSystemChanged(DeviceId, PropertyAddress, void*) {
    PostEvent(kEventSystemChanged);
}
void OnMicRunningChanged(DeviceId, PropertyAddress, void*) {
    PostEvent(kEventMicRunningChanged);
}
void OnInputDeviceChanged(DeviceId, PropertyAddress, void*) {
    PostEvent(kEventInputDeviceChanged);
}

// Moves the running-state listener to the device that now carries the watched UID. [mutex held]
void AttachMicListener(Watcher& w, const std::shared_ptr<audio::AudioSystem>& system) {
    const DeviceId device = DeviceForUID(w.uid.c_str());
    if (w.attachedDevice != audio::kNoDevice) {
        if (auto previous = w.attachedSystem.lock())
            previous->removeListener(w.attachedDevice, kRunningAddress, OnMicRunningChanged,
                                     nullptr);
    }
    w.attachedDevice = device;
    w.attachedSystem = system;
    if (device != audio::kNoDevice)
        system->addListener(device, kRunningAddress, OnMicRunningChanged, nullptr);
}

// Installs the two system listeners once per audio system. [mutex held]
void InstallSystemListeners(Watcher& w, const std::shared_ptr<audio::AudioSystem>& system) {
    if (w.installedOn.lock() == system) return;
    system->addListener(audio::kSystemObject, kDevicesAddress, OnSystemChanged, nullptr);
    system->addListener(audio::kSystemObject, kDefaultInputAddress, OnSystemChanged, nullptr);
    w.installedOn = system;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Appends `value` as a JSON string: quote, backslash, newline, CR and tab get their short escapes,
// other bytes below 0x20 \u00XX, everything else (UTF-8 sequences, 0x7F) is copied unchanged.
void AppendJSONString(std::string& out, const std::string& value) {
    out += '"';
    for (const char ch : value) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
                out += escape;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// The nominal rate as a whole number of Hz, truncated; 0 for a value that has no such form.
std::int32_t TruncatedRate(double rate) {
    if (!std::isfinite(rate) || rate <= -2147483649.0 || rate >= 2147483648.0) return 0;
    return static_cast<std::int32_t>(rate);
}

char* HeapCopy(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

std::string InputDevicesJSON(audio::AudioSystem& system) {
    std::vector<DeviceId> devices;
    if (system.devices(devices) != audio::kStatusOk) devices.clear();
    DeviceId defaultInput = audio::kNoDevice;
    if (system.defaultInputDevice(defaultInput) != audio::kStatusOk)
        defaultInput = audio::kNoDevice;

    std::string text = "[";
    bool first = true;
    for (const DeviceId device : devices) {
        std::uint32_t channels = 0;
        if (system.channelCount(device, Scope::Input, channels) != audio::kStatusOk) channels = 0;
        if (channels == 0) continue;
        std::string uid;
        if (system.deviceUid(device, uid) != audio::kStatusOk) uid.clear();
        if (StartsWith(uid, kHiddenUidPrefix)) continue;
        std::string name;
        if (system.deviceName(device, name) != audio::kStatusOk || name.empty())
            name = kUnknownName;
        audio::Transport transport = audio::Transport::Unknown;
        const bool builtIn = system.transportType(device, transport) == audio::kStatusOk &&
                             transport == audio::Transport::BuiltIn;
        double rate = 0.0;
        if (system.nominalSampleRate(device, rate) != audio::kStatusOk) rate = 0.0;

        if (!first) text += ',';
        first = false;
        text += "{\"id\":" + std::to_string(device) + ",\"uid\":";
        AppendJSONString(text, uid);
        text += ",\"name\":";
        AppendJSONString(text, name);
        text += ",\"isDefault\":";
        text += device == defaultInput ? "true" : "false";
        text += ",\"isBuiltIn\":";
        text += builtIn ? "true" : "false";
        text += ",\"sampleRate\":" + std::to_string(TruncatedRate(rate));
        text += ",\"channels\":" + std::to_string(channels) + "}";
    }
    text += "]";
    return text;
}

} // namespace

DeviceId DeviceForUID(const char* uid) {
    if (uid == nullptr || uid[0] == '\0') return audio::kNoDevice;
    try {
        DeviceId device = audio::kNoDevice;
        if (audio::currentAudioSystem()->deviceForUid(uid, device) != audio::kStatusOk)
            return audio::kNoDevice;
        return device;
    } catch (...) {
        return audio::kNoDevice;
    }
}

void PostEvent(int event) {
    if (gNotify.load(std::memory_order_acquire) == nullptr) return; // dropped at the source
    try {
        postToMainQueue([event] { DeliverOnMain(event); });
    } catch (...) {
        // Out of memory while posting: the event is lost, as a dropped notification would be.
    }
}

void WatchInputDevice(DeviceId device, bool on) {
    if (device == audio::kNoDevice) return;
    try {
        const auto system = audio::currentAudioSystem();
        for (const PropertyAddress& address : kInputWatchSelectors) {
            if (on)
                system->addListener(device, address, OnInputDeviceChanged, nullptr);
            else
                system->removeListener(device, address, OnInputDeviceChanged, nullptr);
        }
    } catch (...) {
    }
}

} // namespace calmora

extern "C" {

char* calmora_input_devices_json(void) {
    try {
        return calmora::HeapCopy(calmora::InputDevicesJSON(*calmora::audio::currentAudioSystem()));
    } catch (...) {
        return nullptr;
    }
}

void calmora_free_string(char* text) {
    std::free(text);
}

uint32_t calmora_default_input_device(void) {
    try {
        calmora::audio::DeviceId device = calmora::audio::kNoDevice;
        if (calmora::audio::currentAudioSystem()->defaultInputDevice(device) !=
            calmora::audio::kStatusOk)
            return 0;
        return device;
    } catch (...) {
        return 0;
    }
}

uint32_t calmora_device_for_uid(const char* uid) {
    return calmora::DeviceForUID(uid);
}

bool calmora_device_is_running_somewhere(uint32_t device) {
    if (device == calmora::audio::kNoDevice) return false;
    try {
        bool running = false;
        return calmora::audio::currentAudioSystem()->isRunningSomewhere(device, running) ==
                   calmora::audio::kStatusOk &&
               running;
    } catch (...) {
        return false;
    }
}

int calmora_set_default_input_device(uint32_t device) {
    try {
        return calmora::audio::currentAudioSystem()->setDefaultInputDevice(device);
    } catch (...) {
        return calmora::audio::kStatusUnspecified;
    }
}

void calmora_watch_start(calmora_watch_callback callback, void* context, const char* uid) {
    try {
        calmora::Watcher& w = calmora::TheWatcher();
        std::lock_guard lock(w.mutex);
        calmora::gNotifyContext.exchange(context, std::memory_order_acq_rel);
        calmora::gNotify.exchange(callback, std::memory_order_acq_rel);
        w.uid = uid != nullptr ? uid : "";
        w.started = true;
        const auto system = calmora::audio::currentAudioSystem();
        calmora::InstallSystemListeners(w, system);
        calmora::AttachMicListener(w, system);
    } catch (...) {
    }
}

void calmora_watch_refresh(void) {
    try {
        calmora::Watcher& w = calmora::TheWatcher();
        std::lock_guard lock(w.mutex);
        if (!w.started) return;
        const auto system = calmora::audio::currentAudioSystem();
        calmora::InstallSystemListeners(w, system);
        calmora::AttachMicListener(w, system);
    } catch (...) {
    }
}

} // extern "C"
