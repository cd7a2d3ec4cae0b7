#include "app/input_device.h"

namespace calmora {

QList<InputDevice> InputDevice::all() { return {}; }
std::optional<QList<InputDevice>> InputDevice::decodeList(QByteArrayView) { return std::nullopt; }
QByteArray InputDevice::toJson() const { return {}; }
size_t qHash(const InputDevice&, size_t seed) noexcept { return seed; }
void setInputDeviceListApi(const InputDeviceListApi*) noexcept {}

} // namespace calmora
