// The engine's start messages: an English phrase, with the audio system's status appended when
// one is known.
#pragma once

#include <cstdint>

namespace calmora {

// Writes `text` into `buffer` (of `size` bytes, truncated to fit including the terminating NUL):
//   - status 0 (no status known):                     "%s"
//   - all four bytes printable (0x20..0x7E), the most significant first, e.g. '!dev':
//                                                     "%s (error '%s')"
//   - any other status:                               "%s (error %d)" (signed decimal)
// Writes nothing when `buffer` is null or `size` is 0 or below.
void setEngineMessage(char* buffer, int size, const char* text, std::int32_t status) noexcept;

} // namespace calmora
