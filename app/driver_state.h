// What the application knows about its virtual devices: the sound server's null sink
// "com.calmora.audio.bridge" and the remap source "com.calmora.audio.microphone" on its monitor.
#pragma once

#include <QString>

namespace calmora {

struct DriverState {
    // In declaration order.
    enum class Kind {
        failed,       // an installation failed; `message` is shown to the user
        checking,     // not yet known (the model's initial value)
        notInstalled, // neither the installation record nor the bridge exists
        outdated,     // the installed version differs from DriverInstaller::kVersion
        notLoaded,    // installed and current, but the virtual devices do not both exist
        ready,        // both virtual devices exist
        installing,   // a load is running, or the application waits for the devices
    };

    Kind kind = Kind::checking;
    QString message; // failed only; empty otherwise

    static DriverState failed(QString text) { return {Kind::failed, std::move(text)}; }
    static DriverState of(Kind kind) { return {kind, {}}; }

    // Same case and, for failed, the same text.
    friend bool operator==(const DriverState&, const DriverState&) = default;
};

// "failed(<text>)", "checking", ... for logs and test messages.
QString describe(const DriverState& state);

} // namespace calmora
