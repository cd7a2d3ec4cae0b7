/*
 * Loads the bridge and the microphone as sound server modules and works out from the server and
 * the stored record which state they are in. An installation notes the defaults, unloads earlier
 * devices of its own, loads the bridge and then the microphone, and writes the record only when
 * both were accepted. Defaults are remembered by UID and looked up again when they are given back.
 * No state is kept in memory between calls; the server and the settings hold it.
 */
#include "app/driver_installer.h"

#include <QSettings>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace calmora {

namespace {

using audio::DeviceId;

constexpr const char* kOwnPrefix = "com.calmora.";
constexpr const char* kDevicePrefix = "com.calmora.audio.";

// A timeout is treated like an unavailable server, so the user gets kNoServerText for both.
bool isServerGone(audio::Status status) {
    return status == audio::kStatusServerUnavailable || status == audio::kStatusTimedOut;
}

DeviceId deviceFor(audio::AudioSystem& system, const char* uid) {
    DeviceId device = audio::kNoDevice;
    if (system.deviceForUid(uid, device) != audio::kStatusOk) return audio::kNoDevice;
    return device;
}

std::string uidOf(audio::AudioSystem& system, DeviceId device) {
    std::string uid;
    if (device == audio::kNoDevice || system.deviceUid(device, uid) != audio::kStatusOk) return {};
    return uid;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The UIDs of the default input and output when the installation began.
struct Defaults {
    std::string input;
    std::string output;
};

// A side that has no default, or whose query fails, stays an empty string, which restoreDefaults()
// takes as nothing to give back.
Defaults noteDefaults(audio::AudioSystem& system) {
    Defaults d;
    DeviceId device = audio::kNoDevice;
    if (system.defaultInputDevice(device) == audio::kStatusOk) d.input = uidOf(system, device);
    device = audio::kNoDevice;
    if (system.defaultOutputDevice(device) == audio::kStatusOk) d.output = uidOf(system, device);
    return d;
}

// Gives a default back when one of our devices took it (a server that switches to new devices,
// or one that had no default yet). A default the user moved elsewhere meanwhile is left alone.
void restoreDefaults(audio::AudioSystem& system, const Defaults& before) {
    DeviceId device = audio::kNoDevice;
    if (!before.input.empty() && system.defaultInputDevice(device) == audio::kStatusOk) {
        const std::string now = uidOf(system, device);
        // With "mic_a" before, a default that is now "com.calmora.audio.microphone" is given back,
        // while "mic_b" is taken as the user's choice and stays. An empty UID means the current
        // default cannot be named, and it is replaced as well.
        if (now != before.input && (now.empty() || startsWith(now, kOwnPrefix))) {
            const DeviceId previous = deviceFor(system, before.input.c_str());
            if (previous != audio::kNoDevice) system.setDefaultInputDevice(previous);
        }
    }
    device = audio::kNoDevice;
    if (!before.output.empty() && system.defaultOutputDevice(device) == audio::kStatusOk) {
        const std::string now = uidOf(system, device);
        if (now != before.output && (now.empty() || startsWith(now, kOwnPrefix))) {
            // The old default may have left the server meanwhile; then there is nothing to return
            // to and the current output stays.
            const DeviceId previous = deviceFor(system, before.output.c_str());
            if (previous != audio::kNoDevice) system.setDefaultOutputDevice(previous);
        }
    }
}

bool hasOwnDevice(audio::AudioSystem& system) {
    std::vector<DeviceId> devices;
    // A failed listing reads as no devices, which ends the wait in install() early instead of
    // using up its rounds.
    if (system.devices(devices) != audio::kStatusOk) return false;
    return std::any_of(devices.begin(), devices.end(),
                       [&](DeviceId d) { return startsWith(uidOf(system, d), kDevicePrefix); });
}

QString refusedText(audio::Status status, const std::string& reason) {
    if (isServerGone(status)) return DriverInstaller::kNoServerText;
    if (reason.empty()) return DriverInstaller::kUnknownErrorText;
    return QString::fromLatin1(DriverInstaller::kRefusedPrefix) + QString::fromStdString(reason) +
           QLatin1Char('.');
}

} // namespace

QString describe(const DriverState& state) {
    switch (state.kind) {
    case DriverState::Kind::failed:
        return QStringLiteral("failed(%1)").arg(state.message);
    case DriverState::Kind::checking:
        return QStringLiteral("checking");
    case DriverState::Kind::notInstalled:
        return QStringLiteral("notInstalled");
    case DriverState::Kind::outdated:
        return QStringLiteral("outdated");
    case DriverState::Kind::notLoaded:
        return QStringLiteral("notLoaded");
    case DriverState::Kind::ready:
        return QStringLiteral("ready");
    case DriverState::Kind::installing:
        return QStringLiteral("installing");
    }
    return {};
}

QString DriverInstaller::bridgeArguments() {
    // The single quotes hold the property list together as one module argument, and the double
    // quotes protect the space in the description. The last pair becomes calmora.driver.version=1,
    // which currentState() reads back from the bridge.
    return QStringLiteral("sink_name=%1 format=float32le rate=48000 channels=1 "
                          "sink_properties='device.description=\"Calmora Bridge\" %2=%3'")
        .arg(QLatin1String(kBridgeUID), QLatin1String(kVersionProperty), QLatin1String(kVersion));
}

QString DriverInstaller::microphoneArguments() {
    // The master is the bridge's monitor source, which exists only while the bridge does, so the
    // bridge has to be loaded first.
    return QStringLiteral("source_name=%1 master=%2.monitor "
                          "source_properties='device.description=\"Calmora Microphone\"'")
        .arg(QLatin1String(kMicrophoneUID), QLatin1String(kBridgeUID));
}

QString DriverInstaller::recordedVersion() {
    const QSettings settings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));
    return settings.value(QLatin1String(kRecordKey)).toString();
}

DriverState DriverInstaller::currentState(audio::AudioSystem& system) {
    const QString record = recordedVersion();
    const DeviceId bridge = deviceFor(system, kBridgeUID);
    if (record.isEmpty() && bridge == audio::kNoDevice)
        return DriverState::of(DriverState::Kind::notInstalled);
    QString installed;
    std::string property;
    if (bridge != audio::kNoDevice &&
        system.deviceProperty(bridge, kVersionProperty, property) == audio::kStatusOk)
        installed = QString::fromStdString(property);
    // The version on the live bridge wins over the record: a bridge saying "1" beside a record "0"
    // is current. The record decides only when the bridge is absent or carries no version; if that
    // is empty too, the version check is skipped.
    if (installed.isEmpty()) installed = record;
    if (!installed.isEmpty() && installed != QLatin1String(kVersion))
        return DriverState::of(DriverState::Kind::outdated);
    const bool ready =
        bridge != audio::kNoDevice && deviceFor(system, kMicrophoneUID) != audio::kNoDevice;
    return DriverState::of(ready ? DriverState::Kind::ready : DriverState::Kind::notLoaded);
}

DriverState DriverInstaller::currentState() {
    return currentState(*audio::currentAudioSystem());
}

bool DriverInstaller::serverReachable(audio::AudioSystem& system) {
    DeviceId device = audio::kNoDevice;
    return !isServerGone(system.defaultInputDevice(device));
}

std::optional<QString> DriverInstaller::install(audio::AudioSystem& system) {
    if (!serverReachable(system)) return QString::fromLatin1(kNoServerText);
    // Must come before the unloading below, which can itself move the defaults. If one of our own
    // devices was the default, its UID is noted and names the newly loaded device again.
    const Defaults before = noteDefaults(system);

    // Old devices first: a new version, or devices left by an earlier run. Inputs come first in
    // the list, so a microphone goes before the bridge it is made from.
    std::vector<DeviceId> devices;
    if (audio::Status s = system.devices(devices)) {
        if (isServerGone(s)) return QString::fromLatin1(kNoServerText);
        devices.clear();
    }
    std::vector<std::uint32_t> modules;
    for (const DeviceId device : devices) {
        if (!startsWith(uidOf(system, device), kDevicePrefix)) continue;
        std::uint32_t module = audio::kNoModule;
        if (system.deviceOwnerModule(device, module) != audio::kStatusOk) continue;
        // Devices can share an owner module; each index is kept once, in list order, so that no
        // module is unloaded twice.
        if (module != audio::kNoModule &&
            std::find(modules.begin(), modules.end(), module) == modules.end())
            modules.push_back(module);
    }
    for (const std::uint32_t module : modules) {
        // A microphone whose bridge went first has already left with it: failures don't count.
        if (isServerGone(system.unloadModule(module))) return QString::fromLatin1(kNoServerText);
    }
    // The server takes a module down in its own time, after its answer: a new device under a name
    // that is still taken would be refused. Wait (a bounded while) until the old ones are gone.
    for (int i = 0; !modules.empty() && i < 60 && hasOwnDevice(system); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::uint32_t bridge = audio::kNoModule;
    std::string reason;
    audio::Status s =
        system.loadModule("module-null-sink", bridgeArguments().toStdString(), bridge, reason);
    if (s != audio::kStatusOk) return refusedText(s, reason);
    std::uint32_t microphone = audio::kNoModule;
    // Cleared so that a microphone refused without a reason is not reported with text left from
    // the bridge.
    reason.clear();
    s = system.loadModule("module-remap-source", microphoneArguments().toStdString(), microphone,
                          reason);
    if (s != audio::kStatusOk) {
        // Without its microphone the bridge is of no use, so it is taken away again. It may
        // already have become the default output, hence the restore that follows.
        system.unloadModule(bridge);
        restoreDefaults(system, before);
        return refusedText(s, reason);
    }

    {
        QSettings settings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));
        // Reached only after both loads, so a failed first installation leaves no record; a failed
        // later one leaves the previous record in place.
        settings.setValue(QLatin1String(kRecordKey), QString::fromLatin1(kVersion));
        settings.sync();
    }
    restoreDefaults(system, before);
    return std::nullopt;
}

std::optional<QString> DriverInstaller::install() {
    return install(*audio::currentAudioSystem());
}

} // namespace calmora
