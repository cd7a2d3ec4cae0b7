// One audio input device as the engine lists it, and the one place where the application reads
// the engine's device list.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <optional>

namespace calmora {

class InputDevice {
    Q_GADGET
    Q_PROPERTY(quint32 id MEMBER id)
    Q_PROPERTY(QString uid MEMBER uid)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(bool isDefault MEMBER isDefault)
    Q_PROPERTY(bool isBuiltIn MEMBER isBuiltIn)
    Q_PROPERTY(qint64 sampleRate MEMBER sampleRate)
    Q_PROPERTY(qint64 channels MEMBER channels)

public:
    quint32 id = 0; // the audio layer's device id; identifies the device within a list
    QString uid;    // persistent UID
    QString name;   // display name
    bool isDefault = false;
    bool isBuiltIn = false;
    qint64 sampleRate = 0; // nominal rate in Hz
    qint64 channels = 0;   // input channels

    // All seven fields compared (strings by their characters).
    friend bool operator==(const InputDevice&, const InputDevice&) = default;

    // The current input devices in the engine's order; empty when the engine returns nothing or
    // a list that does not decode. Asks the audio server every time. [main]
    static QList<InputDevice> all();

    // Decodes the engine's device-list JSON: an array of objects with exactly the keys "id"
    // (whole number 0..2^32-1), "uid", "name" (strings), "isDefault", "isBuiltIn" (Booleans),
    // "sampleRate", "channels" (whole numbers); other keys are ignored. Ill-formed UTF-8 is
    // repaired first (each bad sequence becomes U+FFFD), so one odd name cannot empty the list.
    // Any missing key or wrong type fails the whole list: nullopt.
    static std::optional<QList<InputDevice>> decodeList(QByteArrayView json);

    // The device as a JSON object with the seven keys in the order of the fields, compact.
    QByteArray toJson() const;
};

// Over all seven fields, in the order of the fields.
size_t qHash(const InputDevice& device, size_t seed = 0) noexcept;

// Where InputDevice::all() gets the engine's list: calmora_input_devices_json and
// calmora_free_string, or a test's stand-ins.
struct InputDeviceListApi {
    char* (*list)();        // NUL-terminated UTF-8, or null
    void (*release)(char*); // called once for every non-null text
};

// Makes InputDevice::all() use `api` (which must outlive its use); null restores the engine's
// functions. For tests. [main]
void setInputDeviceListApi(const InputDeviceListApi* api) noexcept;

} // namespace calmora
