// Basic vocabulary of the audio platform layer: device ids, statuses, properties and formats.
//
// Device ids. Every device is a numbered object of the audio server. An input device (a capture
// source) has the id `server index + 1`, in 1 .. 0x7FFFFFFF; an output device (a playback sink)
// has the id `0x80000000 | (server index + 1)`, in 0x80000001 .. 0xFFFFFFFE. The server numbers
// sources and sinks independently, so the high bit keeps the two spaces apart: an input and an
// output never share an id. 0 means "no device". `kSystemObject` (0xFFFFFFFF) names the system
// itself, which carries the device list and the default input. Ids are not stable across server
// restarts or module reloads; UIDs (the server's device names) are.
//
// Statuses. Every call that can fail returns a 32-bit `Status`: 0 is success, anything else a
// failure. The layer's own failures are four-character codes (four printable ASCII bytes, most
// significant first, e.g. '!dev' = 0x21646576), so that a caller can show them either as the four
// characters or, when not all four bytes are printable, as a signed decimal number.
#pragma once

#include <cstdint>
#include <string>

namespace calmora::audio {

using DeviceId = std::uint32_t;
using Status = std::int32_t;

constexpr DeviceId kNoDevice = 0;
constexpr DeviceId kSystemObject = 0xFFFFFFFFu;
constexpr DeviceId kOutputIdBit = 0x80000000u;
// A module index that names no module (a device that no module made).
constexpr std::uint32_t kNoModule = 0xFFFFFFFFu;

// Id of the input device (source) with the given server index; kNoDevice when out of range.
constexpr DeviceId inputDeviceId(std::uint32_t serverIndex) noexcept {
    return serverIndex < 0x7FFFFFFFu ? serverIndex + 1 : kNoDevice;
}
// Id of the output device (sink) with the given server index; kNoDevice when out of range.
constexpr DeviceId outputDeviceId(std::uint32_t serverIndex) noexcept {
    return serverIndex < 0x7FFFFFFEu ? (kOutputIdBit | (serverIndex + 1)) : kNoDevice;
}
constexpr bool isInputDeviceId(DeviceId id) noexcept {
    return id != kNoDevice && (id & kOutputIdBit) == 0;
}
constexpr bool isOutputDeviceId(DeviceId id) noexcept {
    return id != kSystemObject && (id & kOutputIdBit) != 0 && (id & ~kOutputIdBit) != 0;
}
// The server index behind a device id (meaningful only for ids that pass one of the tests above).
constexpr std::uint32_t serverIndexOf(DeviceId id) noexcept {
    return (id & ~kOutputIdBit) - 1;
}

// A four-character code from its text: fourCharCode("!dev") == 0x21646576.
constexpr Status fourCharCode(const char (&code)[5]) noexcept {
    return static_cast<Status>(
        (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
        static_cast<std::uint32_t>(static_cast<unsigned char>(code[3])));
}

constexpr Status kStatusOk = 0;
constexpr Status kStatusBadDevice = fourCharCode("!dev");       // no such device, or wrong kind
constexpr Status kStatusUnknownProperty = fourCharCode("who?"); // property not on this object
constexpr Status kStatusBadParameter = fourCharCode("!par");    // argument out of range or null
constexpr Status kStatusUnsupportedFormat = fourCharCode("!fmt");
constexpr Status kStatusWrongState = fourCharCode("!sta");        // call not allowed in this state
constexpr Status kStatusServerUnavailable = fourCharCode("!srv"); // no connection to the server
constexpr Status kStatusTimedOut = fourCharCode("!tmo"); // the server did not answer in time
constexpr Status kStatusNoMemory = fourCharCode("!mem");
constexpr Status kStatusUnspecified = fourCharCode("!err"); // the server refused; no detail
// Returned by a converter's input procedure: "no more input for now". Not an error: the
// converter keeps its state and the next fill continues where this one stopped.
constexpr Status kStatusNoMoreInputNow = fourCharCode("csNo");

// Writes the status as its four characters (plus NUL) into `out` and returns true when all four
// bytes, most significant first, are printable (0x20..0x7E); otherwise returns false and leaves
// `out` untouched. [any thread, RT-safe]
bool statusAsFourChars(Status status, char (&out)[5]) noexcept;

// "'!dev'" for a printable code, else the signed decimal ("-10851"). For logs and tests.
std::string describeStatus(Status status);

enum class Scope : std::uint8_t { Global, Input, Output };

// Properties that can be queried (see AudioSystem) and listened to (AudioSystem::addListener).
enum class Property : std::uint8_t {
    Devices,             // system object: the device list changed (added, removed, renumbered)
    DefaultInputDevice,  // system object: the default input device changed
    IsAlive,             // device: the device went away (fired once, on removal)
    NominalSampleRate,   // device: its nominal sample rate changed
    StreamConfiguration, // device, Input or Output scope: its channel count in that scope changed
    IsRunningSomewhere,  // device: some client started or stopped doing I/O on it
};

struct PropertyAddress {
    Property property;
    Scope scope = Scope::Global;
    friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

enum class Transport : std::uint8_t { Unknown, BuiltIn, Usb, Bluetooth, Virtual };

// Format of the audio a unit exchanges with a device or with its client. Samples are always
// 32-bit float, linear, non-interleaved (one array per channel), nominally in -1..1.
struct StreamFormat {
    double sampleRate = 0.0;
    std::uint32_t channels = 0;
    friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

} // namespace calmora::audio
