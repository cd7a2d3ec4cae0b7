/*
 * Turns a status into readable text: its four characters when all are printable, otherwise a
 * signed decimal number.
 */
#include "platform/audio/audio_types.h"

namespace calmora::audio {

bool statusAsFourChars(Status status, char (&out)[5]) noexcept {
    const auto bits = static_cast<std::uint32_t>(status);
    // Collected in a local array first, so that `out` stays untouched when a later byte is not
    // printable.
    char text[5];
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>((bits >> (24 - 8 * i)) & 0xFFu);
        if (byte < 0x20 || byte > 0x7E) return false;
        text[i] = static_cast<char>(byte);
    }
    text[4] = '\0';
    for (int i = 0; i < 5; ++i)
        out[i] = text[i];
    return true;
}

std::string describeStatus(Status status) {
    char code[5];
    if (statusAsFourChars(status, code)) return std::string("'") + code + "'";
    return std::to_string(status);
}

} // namespace calmora::audio
