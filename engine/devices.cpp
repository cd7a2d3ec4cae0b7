#include "engine/calmora_devices.h"
#include "engine/devices.h"

extern "C" {
char* calmora_input_devices_json(void) { return nullptr; }
void calmora_free_string(char*) {}
uint32_t calmora_default_input_device(void) { return 0; }
uint32_t calmora_device_for_uid(const char*) { return 0; }
bool calmora_device_is_running_somewhere(uint32_t) { return false; }
int calmora_set_default_input_device(uint32_t) { return -1; }
void calmora_watch_start(calmora_watch_callback, void*, const char*) {}
void calmora_watch_refresh(void) {}
}

namespace calmora {
audio::DeviceId DeviceForUID(const char*) { return 0; }
void PostEvent(int) {}
void WatchInputDevice(audio::DeviceId, bool) {}
} // namespace calmora
