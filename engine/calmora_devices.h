// Audio devices and the device watcher: C interface.
//
// Device ids are unsigned 32-bit numbers, 0 = none (see platform/audio/audio_types.h for how they
// are numbered). UIDs are the audio server's persistent device names, as UTF-8.
//
// The queries take no lock and may be called on any thread (the application calls them on the
// main thread); each asks the audio server and degrades to a neutral value (0, false, an empty
// list) when the server refuses. Nothing here throws.
//
// The watcher is one process-wide object. It tells the registered callback, always on the main
// queue (see engine/main_queue.h), about:
//   1  the device list or the default input device changed;
//   2  the watched microphone (the UID given to calmora_watch_start) started or stopped being
//      used by some process;
//   3  the engine's current input device went away or changed its rate or input channels.
// Each change posts its own item, which carries only the event number; the callback and its
// context are read again when the item runs, so a later calmora_watch_start redirects events
// already in flight. Events that happen while no callback is registered are dropped.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*calmora_watch_callback)(void* context, int event);

// The input devices as a JSON array without white space, in the server's order:
//   [{"id":73,"uid":"DESKMIC","name":"Desk","isDefault":true,"isBuiltIn":true,
//     "sampleRate":48000,"channels":1}]
// Devices without input channels and devices whose UID begins with "com.calmora." are left out;
// an empty or unreadable name is "Unknown microphone". Strings escape '"', '\\', newline, CR and
// tab as \" \\ \n \r \t, other bytes below 0x20 as \u00XX (lower-case hex), and copy every other
// byte unchanged. Returns a heap text to release with calmora_free_string, or null when it cannot
// be allocated.
char* calmora_input_devices_json(void);

// Releases a text returned by this interface; null is allowed.
void calmora_free_string(char* text);

// The system's default input device; 0 when it cannot be read.
uint32_t calmora_default_input_device(void);

// The device with this UID; 0 when the UID is null or empty (the server is not asked), unknown,
// or cannot be resolved.
uint32_t calmora_device_for_uid(const char* uid);

// True only when the id is not 0 (0 is answered without asking the server) and the device
// reports that some process does I/O on it.
bool calmora_device_is_running_somewhere(uint32_t device);

// Makes the device the system's default input. Returns the audio layer's status: 0 on success,
// otherwise a failure code (four printable characters such as '!dev', or a number). No check of
// its own.
int calmora_set_default_input_device(uint32_t device);

// Registers `callback` with `context` (replacing any earlier registration), watches the
// microphone with this UID (null counts as ""), installs the system listeners on first use and
// attaches the running-state listener to the device that now carries the UID, if any.
// [any thread; serialised with calmora_watch_refresh]
void calmora_watch_start(calmora_watch_callback callback, void* context, const char* uid);

// Re-resolves the watched UID and moves the running-state listener to the device that now carries
// it (after the device list changed, or once the virtual microphone first appears). Does nothing
// before the first calmora_watch_start.
void calmora_watch_refresh(void);

#ifdef __cplusplus
}
#endif
