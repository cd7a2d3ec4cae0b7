/*
 * Formats a phrase and, for a non-zero status, adds its four bytes as text or its signed decimal
 * value; snprintf truncates and terminates.
 */
#include "engine/engine_message.h"

#include <cstdio>

namespace calmora {

void setEngineMessage(char* buffer, int size, const char* text, std::int32_t status) noexcept {
    if (buffer == nullptr || size <= 0) {
        return;
    }
    const auto bufferSize = static_cast<std::size_t>(size);
    if (status == 0) {
        std::snprintf(buffer, bufferSize, "%s", text);
        return;
    }
    const auto bits = static_cast<std::uint32_t>(status);
    // The fifth byte stays zero and ends the string for %s.
    char code[5] = {};
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
        // For 0x21646576 the shifts 24, 16, 8 and 0 give '!', 'd', 'e', 'v'.
        const auto byte = static_cast<unsigned char>((bits >> (24 - 8 * i)) & 0xFFu);
        printable = printable && byte >= 0x20 && byte <= 0x7E;
        code[i] = static_cast<char>(byte);
    }
    if (printable) {
        std::snprintf(buffer, bufferSize, "%s (error '%s')", text, code);
    } else {
        std::snprintf(buffer, bufferSize, "%s (error %d)", text, static_cast<int>(status));
    }
}

} // namespace calmora
