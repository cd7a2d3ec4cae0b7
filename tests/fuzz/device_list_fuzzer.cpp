// Fuzzing harness: the application's decoder of the engine's device-list JSON
// (InputDevice::decodeList).
//
// Input: the JSON text. A list that decodes must survive its own encoding: the devices written
// with toJson() and read again are the same devices. Crashes, sanitizer reports, leaks and a
// broken round trip are findings.
#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

#include "app/input_device.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using calmora::InputDevice;
    const auto list = InputDevice::decodeList(
        QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (!list) return 0;
    QByteArray again = "[";
    for (qsizetype i = 0; i < list->size(); ++i) {
        if (i > 0) again += ',';
        again += list->at(i).toJson();
        (void)qHash(list->at(i));
    }
    again += ']';
    const auto back = InputDevice::decodeList(again);
    calmora::fuzz::check(back.has_value(), "an encoded device list decodes");
    calmora::fuzz::check(*back == *list, "an encoded device list decodes to the same devices");
    return 0;
}
