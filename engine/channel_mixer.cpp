/*
 * Mixes a capture cycle's channels to mono in two passes: the first updates the smoothed powers
 * and finds the loudest, the second adds the channels near it, so the selection already reflects
 * the current samples. The powers persist between calls. The returned peak is linear, the form
 * meterStep takes.
 */
#include "engine/channel_mixer.h"

#include <algorithm>
#include <cmath>

namespace calmora {

float peakToDb(float peak) noexcept {
    return peak > 1e-6f ? 20.0f * std::log10(peak) : -120.0f;
}

float meterStep(float currentDb, float peak, double fallDb) noexcept {
    const float fallen =
        std::max(static_cast<float>(static_cast<double>(currentDb) - fallDb), -120.0f);
    return std::max(fallen, peakToDb(peak));
}

namespace {

// A capture sample as the mix takes it: not finite -> 0, magnitude at most kMaxSampleMagnitude.
inline float sanitised(float x) noexcept {
    return std::isfinite(x) ? std::clamp(x, -ChannelMixer::kMaxSampleMagnitude,
                                         ChannelMixer::kMaxSampleMagnitude)
                            : 0.0f;
}

} // namespace

float ChannelMixer::mix(const float* const* channels, unsigned channelCount, std::size_t n,
                        float* mono) noexcept {
    const unsigned count = std::min(channelCount, kMaxChannels);
    // Clearing comes before any channel is read, so `mono` must not overlap an input; a call
    // without channels yields silence.
    std::fill_n(mono, n, 0.0f);
    if (n == 0 || count == 0) {
        return 0.0f;
    }

    float loudest = 0.0f;
    for (unsigned k = 0; k < count; ++k) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = sanitised(channels[k][i]);
            sum += x * x;
        }
        const auto meanSquare = static_cast<float>(sum / static_cast<double>(n));
        m_power[k] = 0.9f * m_power[k] + 0.1f * meanSquare;
        loudest = std::max(loudest, m_power[k]);
    }

    unsigned added = 0;
    for (unsigned k = 0; k < count; ++k) {
        // When all powers are zero the test is 0 >= 0 and every channel counts. Beside an equally
        // strong steady channel, one that falls silent drops out after 44 cycles (0.9^44 is about
        // 0.0097).
        if (count == 1 || m_power[k] >= 0.01f * loudest) {
            const float* src = channels[k];
            for (std::size_t i = 0; i < n; ++i) {
                mono[i] += sanitised(src[i]);
            }
            ++added;
        }
    }

    float peak = 0.0f;
    const auto divisor = static_cast<float>(std::max(added, 1u));
    for (std::size_t i = 0; i < n; ++i) {
        mono[i] /= divisor;
        peak = std::max(peak, std::fabs(mono[i]));
    }
    return peak;
}

} // namespace calmora
