/*
 * Turns the engine's device list, a JSON text, into InputDevice values and writes a device back as
 * JSON. all() fetches the text through the function table g_listApi points at, copies and releases
 * it, and passes the copy to decodeList(), which calls decodeDevice() for the array's elements.
 * Decoding is all or nothing: one bad element rejects the list, and all() turns that into an empty
 * one.
 */
#include "app/input_device.h"

#include "app/json_text.h"
#include "engine/calmora_devices.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <atomic>
#include <cmath>

namespace calmora {
namespace {

const InputDeviceListApi kEngineListApi{calmora_input_devices_json, calmora_free_string};
// Swapped by setInputDeviceListApi(); the release store and acquire load make a table's contents
// visible to the thread that reads the pointer.
std::atomic<const InputDeviceListApi*> g_listApi{&kEngineListApi};

// A JSON number that is a whole number within [min, max]. Bounds are exact doubles (0, 2^32 - 1,
// +-2^63 with the upper one excluded).
std::optional<double> wholeNumber(const QJsonValue& value, double min, double maxExclusive) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    // The upper bound is exclusive so that the casts in decodeDevice() cannot overflow: for an id,
    // 4294967295 passes and 4294967296 does not. 44100.5 fails because trunc() changes it.
    if (!std::isfinite(d) || std::trunc(d) != d || d < min || d >= maxExclusive)
        return std::nullopt;
    return d;
}

std::optional<InputDevice> decodeDevice(const QJsonValue& element) {
    if (!element.isObject()) return std::nullopt;
    const QJsonObject object = element.toObject();
    // A missing key yields an undefined value, which fails the type tests below just as a wrong
    // type does.
    const QJsonValue uid = object.value(u"uid");
    const QJsonValue name = object.value(u"name");
    const QJsonValue isDefault = object.value(u"isDefault");
    const QJsonValue isBuiltIn = object.value(u"isBuiltIn");
    const auto id = wholeNumber(object.value(u"id"), 0.0, 4294967296.0);
    const auto sampleRate =
        wholeNumber(object.value(u"sampleRate"), -9223372036854775808.0, 9223372036854775808.0);
    const auto channels =
        wholeNumber(object.value(u"channels"), -9223372036854775808.0, 9223372036854775808.0);
    if (!id || !uid.isString() || !name.isString() || !isDefault.isBool() || !isBuiltIn.isBool() ||
        !sampleRate || !channels) {
        return std::nullopt;
    }
    InputDevice device;
    device.id = static_cast<quint32>(*id);
    device.uid = uid.toString();
    device.name = name.toString();
    device.isDefault = isDefault.toBool();
    device.isBuiltIn = isBuiltIn.toBool();
    device.sampleRate = static_cast<qint64>(*sampleRate);
    device.channels = static_cast<qint64>(*channels);
    return device;
}

} // namespace

QList<InputDevice> InputDevice::all() {
    // The pointer is read once, so the text is released by the same table that supplied it, even
    // if the table is swapped in between.
    const InputDeviceListApi& api = *g_listApi.load(std::memory_order_acquire);
    char* text = api.list();
    if (text == nullptr) return {};
    // Copy first, then release: the text is the engine's.
    const QByteArray json(text);
    api.release(text);
    return decodeList(json).value_or(QList<InputDevice>{});
}

std::optional<QList<InputDevice>> InputDevice::decodeList(QByteArrayView json) {
    // QJsonDocument rejects ill-formed UTF-8 as a whole; repairing it here keeps the other
    // devices when one name carries a stray byte.
    const QByteArray repaired = QString::fromUtf8(json).toUtf8();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(repaired, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
    QList<InputDevice> devices;
    const QJsonArray array = document.array();
    devices.reserve(array.size());
    for (const QJsonValue& element : array) {
        auto device = decodeDevice(element);
        if (!device) return std::nullopt;
        devices.append(std::move(*device));
    }
    return devices;
}

QByteArray InputDevice::toJson() const {
    QByteArray out;
    // Numbers and Booleans need no escaping; uid and name go through appendString(), since a quote
    // in a name would end the string early.
    out += "{\"id\":" + QByteArray::number(id);
    out += ",\"uid\":";
    json_text::appendString(out, uid);
    out += ",\"name\":";
    json_text::appendString(out, name);
    out += ",\"isDefault\":";
    out += isDefault ? "true" : "false";
    out += ",\"isBuiltIn\":";
    out += isBuiltIn ? "true" : "false";
    out += ",\"sampleRate\":" + QByteArray::number(sampleRate);
    out += ",\"channels\":" + QByteArray::number(channels) + '}';
    return out;
}

// Covers the same fields as operator==, because equal devices must hash alike: a field left out of
// the comparison must be left out here too.
size_t qHash(const InputDevice& device, size_t seed) noexcept {
    return qHashMulti(seed, device.id, device.uid, device.name, device.isDefault, device.isBuiltIn,
                      device.sampleRate, device.channels);
}

void setInputDeviceListApi(const InputDeviceListApi* api) noexcept {
    g_listApi.store(api != nullptr ? api : &kEngineListApi, std::memory_order_release);
}

} // namespace calmora
