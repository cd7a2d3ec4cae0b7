// What the panel shows, computed from the model's values: the blocking setup step, the status
// pill, the driver card's texts, the strength label, the meter fill and the delay line. Pure
// functions over plain values (the model's enums as ints), so views and tests can feed them from
// the real model or from a stand-in with the same property names.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace calmora {

// [any thread] QML singleton `PanelLogic`.
class PanelLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    // The one setup step that blocks noise removal, first match wins: driver checking,
    // installing, needing an install (not installed, outdated, not loaded, failed), microphone
    // permission denied, noise model loading, noise model failed, sign-in; else none.
    enum class SetupStep {
        None,
        CheckingDriver,
        InstallingDriver,
        Driver,
        Permission,
        LoadingModel,
        ModelFailed,
        SignIn,
    };
    Q_ENUM(SetupStep)

    enum class Status { Active, Bypassed, Standby, Setup };
    Q_ENUM(Status)

    using QObject::QObject;

    // `driverState`, `micPermission`, `engineState`: AppModel::DriverState, ::MicPermission,
    // ::EngineState as ints.
    Q_INVOKABLE static calmora::PanelLogic::SetupStep setupStep(int driverState, int micPermission,
                                                                int engineState, bool needsSignIn);
    Q_INVOKABLE static calmora::PanelLogic::Status status(calmora::PanelLogic::SetupStep step,
                                                          bool isProcessing,
                                                          bool noiseCancellation);
    Q_INVOKABLE static QString statusLabel(calmora::PanelLogic::Status status);
    // The text of a ProgressRow step ("Checking audio driver…"); empty for other steps.
    Q_INVOKABLE static QString progressText(calmora::PanelLogic::SetupStep step);

    // Driver card, by AppModel::DriverState; states that never show the card read as "not
    // installed". `failure` is the failed installation's message.
    Q_INVOKABLE static QString driverTitle(int driverState);
    Q_INVOKABLE static QString driverMessage(int driverState, const QString& failure);
    Q_INVOKABLE static QString driverButton(int driverState);
    Q_INVOKABLE static bool driverFailed(int driverState);

    // "Gentle" below 0.34, "Balanced" below 0.95, else "Maximum".
    Q_INVOKABLE static QString strengthLabel(double strength);
    // Linear from -60 dBFS (0) to 0 dBFS (1), in single precision.
    Q_INVOKABLE static double meterFill(float db);
    // "Added delay ≈ 42 ms"; empty below 1 ms.
    Q_INVOKABLE static QString delayText(int latencyMs);
    // The account chip's name: the display name when not empty, else (signed in) the address
    // before its first "@", else "Account".
    Q_INVOKABLE static QString chipName(const QString& displayName, bool signedIn,
                                        const QString& email);
    // The voice picker's options: the built-in presets, then `composer.custom`, each a map
    // {id, name} with the preset's display name. Null gives the built-ins alone.
    Q_INVOKABLE static QVariantList presetOptions(QObject* composer);
    // The display name of the option with `id` among presetOptions(composer); empty for none.
    Q_INVOKABLE static QString presetName(QObject* composer, const QString& id);
    // The microphone picker's options from AppModel.devices: {uid, name} in list order.
    Q_INVOKABLE static QVariantList deviceOptions(const QVariantList& devices);
    // The name of the device with `uid`; empty for none.
    Q_INVOKABLE static QString deviceName(const QVariantList& devices, const QString& uid);
};

} // namespace calmora
