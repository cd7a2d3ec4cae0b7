// The capture side's mono mix and the engine's level meters.
#pragma once

#include <array>
#include <cstddef>

namespace calmora {

// A peak in linear amplitude as dBFS: 20 log10(peak) above 1e-6, else -120.
float peakToDb(float peak) noexcept;

// One step of a level meter in dBFS: it jumps up to a new peak at once and otherwise falls by
// `fallDb`, never below -120:  max(max(currentDb - fallDb, -120), peakToDb(peak)).
float meterStep(float currentDb, float peak, double fallDb) noexcept;

// Mixes up to 16 input channels to mono, leaving out channels that carry (almost) nothing.
//
// Each channel's mean-square power is smoothed over cycles (0.9 old + 0.1 new). A cycle's mix is
// the average of the channels whose smoothed power is within 20 dB of the loudest channel's
// (at least 0.01 x its power); a single channel always counts. So a stereo microphone with one
// dead channel is taken as its live channel alone, at full level, instead of at half level.
//
// A sample that is not finite (a broken device or virtual source) counts as 0, and magnitudes
// beyond kMaxSampleMagnitude as that limit, both in the powers and in the mix: such a sample
// neither reaches the DSP thread (its resampler, delay line and denoiser would keep it) nor
// leaves a channel's smoothed power NaN or infinite, which would drop channels from the mix for
// good.
//
// [RT] mix() allocates nothing; reset() before a new stream.
class ChannelMixer {
public:
    static constexpr unsigned kMaxChannels = 16;
    // 120 dB above full scale: beyond any sound, within what every later stage computes with.
    static constexpr float kMaxSampleMagnitude = 1e6f;

    void reset() noexcept { m_power.fill(0.0f); }

    // Reads n samples of each of `channelCount` channels (only the first 16 are used) and writes
    // their mix to `mono` (n samples). Returns the mix's peak |sample|.
    float mix(const float* const* channels, unsigned channelCount, std::size_t n,
              float* mono) noexcept;

    float power(unsigned channel) const noexcept { return m_power[channel]; }

private:
    std::array<float, kMaxChannels> m_power{};
};

} // namespace calmora
