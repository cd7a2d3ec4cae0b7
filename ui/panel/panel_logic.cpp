/*
 * Turns the model's raw values into what the panel displays. The model's enums arrive as ints and
 * are cast back; setupStep() reduces them to one blocking step, status() ranks that step above the
 * processing flags, and the text functions map the results to strings. The list functions accept
 * C++ values or plain maps and flatten both into maps of strings, which the name lookups then
 * search. No state is kept between calls.
 */
#include "ui/panel/panel_logic.h"

#include "app/app_model.h"
#include "app/input_device.h"
#include "app/voice_preset.h"
#include "ui/kit/platform_texts.h"

#include <QJSValue>
#include <QVariantMap>

#include <algorithm>

namespace calmora {

namespace {

using Driver = AppModel::DriverState;
using Permission = AppModel::MicPermission;
using Engine = AppModel::EngineState;

// The cast checks no range. An int outside the enum matches no case: setupStep() then carries on
// as for Ready, and the driver text functions use their default.
Driver driverOf(int value) { return static_cast<Driver>(value); }

} // namespace

PanelLogic::SetupStep PanelLogic::setupStep(int driverState, int micPermission, int engineState,
                                            bool needsSignIn) {
    // Only Ready breaks out of this switch, so problems further down stay hidden until the driver
    // is usable. NotInstalled with a denied microphone gives Driver; Ready with a denied
    // microphone gives Permission.
    switch (driverOf(driverState)) {
    case Driver::Checking:
        return SetupStep::CheckingDriver;
    case Driver::Installing:
        return SetupStep::InstallingDriver;
    case Driver::NotInstalled:
    case Driver::Outdated:
    case Driver::NotLoaded:
    case Driver::Failed:
        return SetupStep::Driver;
    case Driver::Ready:
        break;
    }
    // Only an outright denial blocks; other permission values go on to the engine check.
    if (static_cast<Permission>(micPermission) == Permission::Denied)
        return SetupStep::Permission;
    switch (static_cast<Engine>(engineState)) {
    case Engine::Loading:
        return SetupStep::LoadingModel;
    case Engine::Failed:
        return SetupStep::ModelFailed;
    case Engine::Ready:
        break;
    }
    // Sign-in is asked for last, once driver, permission and model have passed.
    return needsSignIn ? SetupStep::SignIn : SetupStep::None;
}

PanelLogic::Status PanelLogic::status(SetupStep step, bool isProcessing, bool noiseCancellation) {
    // A setup step wins even while audio is being processed. After that, the noise cancellation
    // flag counts only during processing: None, true, false gives Bypassed, while None, false,
    // false gives Standby.
    if (step != SetupStep::None)
        return Status::Setup;
    if (!isProcessing)
        return Status::Standby;
    return noiseCancellation ? Status::Active : Status::Bypassed;
}

QString PanelLogic::statusLabel(Status status) {
    switch (status) {
    case Status::Active:
        return QStringLiteral("Active");
    case Status::Bypassed:
        return QStringLiteral("Off");
    case Status::Standby:
        return QStringLiteral("Standby");
    // Setup shares the final return with values outside the enum. Leaving out a default lets the
    // compiler warn when a new Status has no case here.
    case Status::Setup:
        break;
    }
    return QStringLiteral("Setup");
}

QString PanelLogic::progressText(SetupStep step) {
    switch (step) {
    case SetupStep::CheckingDriver:
        return QStringLiteral("Checking audio driver\u2026");
    case SetupStep::InstallingDriver:
        return QStringLiteral("Installing audio driver\u2026");
    case SetupStep::LoadingModel:
        return QStringLiteral("Loading noise model\u2026");
    default:
        return {};
    }
}

QString PanelLogic::driverTitle(int driverState) {
    switch (driverOf(driverState)) {
    case Driver::Outdated:
        return QStringLiteral("Update the audio driver");
    case Driver::NotLoaded:
        return QStringLiteral("Finish setting up");
    case Driver::Failed:
        return QStringLiteral("Driver setup didn't finish");
    default:
        return QStringLiteral("Install the audio driver");
    }
}

QString PanelLogic::driverMessage(int driverState, const QString& failure) {
    switch (driverOf(driverState)) {
    case Driver::Outdated:
        return QStringLiteral("This version of Calmora comes with a newer virtual microphone.");
    case Driver::NotLoaded:
        return texts::driverNotLoadedMessage();
    case Driver::Failed:
        // Passed through unchanged, so an empty failure text leaves the card without a message.
        return failure;
    default:
        return texts::driverInstallMessage();
    }
}

QString PanelLogic::driverButton(int driverState) {
    switch (driverOf(driverState)) {
    case Driver::Outdated:
        return QStringLiteral("Update driver");
    case Driver::NotLoaded:
    case Driver::Failed:
        return QStringLiteral("Try again");
    default:
        return QStringLiteral("Install driver");
    }
}

bool PanelLogic::driverFailed(int driverState) { return driverOf(driverState) == Driver::Failed; }

QString PanelLogic::strengthLabel(double strength) {
    // Both bounds are exclusive: 0.34 itself reads "Balanced" and 0.95 reads "Maximum". NaN fails
    // both comparisons and also reads "Maximum".
    if (strength < 0.34)
        return QStringLiteral("Gentle");
    if (strength < 0.95)
        return QStringLiteral("Balanced");
    return QStringLiteral("Maximum");
}

double PanelLogic::meterFill(float db) {
    // For example, -45 dB gives 15 / 60 = 0.25, and +6 dB gives 1.1, which the min below caps at
    // 1.
    const float x = (db + 60.0f) / 60.0f;
    // The negated comparison also catches NaN. With `x <= 0` a NaN would get past this test, and
    // std::min(1.0f, x) would turn it into a full meter.
    if (!(x > 0.0f))
        return 0.0;
    return static_cast<double>(std::min(1.0f, x));
}

QString PanelLogic::delayText(int latencyMs) {
    if (latencyMs < 1)
        return {};
    return QStringLiteral("Added delay \u2248 %1 ms").arg(latencyMs);
}

QString PanelLogic::chipName(const QString& displayName, bool signedIn, const QString& email) {
    if (!displayName.isEmpty())
        return displayName;
    if (signedIn) {
        const qsizetype at = email.indexOf(QLatin1Char('@'));
        // An address without "@" is shown whole; one that begins with "@" gives an empty name.
        return at < 0 ? email : email.left(at);
    }
    return QStringLiteral("Account");
}

QVariantList PanelLogic::presetOptions(QObject* composer) {
    QVariantList options;
    const auto add = [&](const VoicePreset& preset) {
        options.append(QVariantMap{{QStringLiteral("id"), preset.id},
                                   {QStringLiteral("name"), preset.displayName()}});
    };
    for (const VoicePreset& preset : VoicePreset::builtIns())
        add(preset);
    if (composer) {
        // Read by property name, so another QObject that offers `custom` works as well. If the
        // property is missing, the QVariant is invalid and the list ends after the built-ins.
        QVariant custom = composer->property("custom");
        // A list that comes from QML can arrive wrapped in a QJSValue; unwrapping it lets the type
        // tests below see the list itself.
        if (custom.metaType() == QMetaType::fromType<QJSValue>())
            custom = custom.value<QJSValue>().toVariant();
        if (custom.canConvert<QList<VoicePreset>>()) {
            for (const VoicePreset& preset : custom.value<QList<VoicePreset>>())
                add(preset);
        } else {
            // A stand-in may list plain maps with the same keys.
            for (const QVariant& item : custom.toList()) {
                // Rebuilt as a VoicePreset so that add() derives the name through displayName(),
                // as for the other presets. A missing key becomes an empty string.
                VoicePreset preset;
                const QVariantMap map = item.toMap();
                preset.id = map.value(QStringLiteral("id")).toString();
                preset.name = map.value(QStringLiteral("name")).toString();
                add(preset);
            }
        }
    }
    return options;
}

QString PanelLogic::presetName(QObject* composer, const QString& id) {
    // The list is rebuilt on each call and the first match wins, so a built-in preset takes
    // precedence over a custom one with the same id.
    for (const QVariant& option : presetOptions(composer)) {
        const QVariantMap map = option.toMap();
        if (map.value(QStringLiteral("id")).toString() == id)
            return map.value(QStringLiteral("name")).toString();
    }
    return {};
}

QVariantList PanelLogic::deviceOptions(const QVariantList& devices) {
    QVariantList options;
    for (const QVariant& item : devices) {
        QString uid;
        QString name;
        // The exact type is required, not just a possible conversion; everything else is read as a
        // map.
        if (item.canConvert<InputDevice>() && item.metaType() == QMetaType::fromType<InputDevice>()) {
            const InputDevice device = item.value<InputDevice>();
            uid = device.uid;
            name = device.name;
        } else {
            const QVariantMap map = item.toMap();
            uid = map.value(QStringLiteral("uid")).toString();
            name = map.value(QStringLiteral("name")).toString();
        }
        // Appended even when uid and name are empty, so the result keeps the input's length and
        // order.
        options.append(QVariantMap{{QStringLiteral("uid"), uid}, {QStringLiteral("name"), name}});
    }
    return options;
}

QString PanelLogic::deviceName(const QVariantList& devices, const QString& uid) {
    // Going through deviceOptions() lets both kinds of item be compared by uid. The first match
    // wins, and a device with an empty name looks the same to the caller as no match.
    for (const QVariant& option : deviceOptions(devices)) {
        const QVariantMap map = option.toMap();
        if (map.value(QStringLiteral("uid")).toString() == uid)
            return map.value(QStringLiteral("name")).toString();
    }
    return {};
}

} // namespace calmora
