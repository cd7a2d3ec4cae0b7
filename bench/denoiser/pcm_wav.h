// Minimal WAV reading and writing for the measuring tools.
//
// Reads RIFF/WAVE files holding 16-bit or 24-bit integer PCM or 32-bit float samples (plain or
// WAVE_FORMAT_EXTENSIBLE), any channel count, and returns the samples as floats in -1..1,
// interleaved. Writes mono or multi-channel 32-bit float WAV. Failures are returned as complete
// sentences; nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace calmora::bench {

struct PcmAudio {
    std::uint32_t sampleRateHz = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples; // interleaved, channels per frame
};

// Reads `path`; on failure returns nullopt and puts the reason into `error`.
std::optional<PcmAudio> readWav(const std::string& path, std::string& error);

// Writes `audio` as 32-bit float WAV; on failure returns false and puts the reason into `error`.
bool writeWavFloat(const std::string& path, const PcmAudio& audio, std::string& error);

} // namespace calmora::bench
