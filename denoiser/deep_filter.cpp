/*
 * Changes complex spectra in place: scales bins band by band, rebuilds the lowest bins as a
 * weighted sum over queued noisy frames, and attenuates bins that were already suppressed. The
 * three functions keep no state between calls; the frame history comes from the caller's queue.
 */
#include "denoiser/deep_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "denoiser/df_state.h"

namespace calmora::df {

void apply_band_gains(std::span<Complex> spectrum, std::span<const float> gains,
                      std::span<const std::size_t> bandWidths) {
    const std::size_t bands = std::min(gains.size(), bandWidths.size());
    std::size_t bin = 0;
    for (std::size_t b = 0; b < bands; ++b) {
        const std::size_t end = bin + bandWidths[b];
        // Checked before the band is written, so a failure leaves the earlier bands already
        // scaled.
        CALMORA_DF_ASSERT(end <= spectrum.size());
        for (; bin < end; ++bin)
            spectrum[bin] *= gains[b];
    }
}

Result<void> df(const FrameQueue& noisy_frames, std::span<const float> coefs, std::size_t nb_df,
                std::size_t df_order, std::size_t n_freqs, std::span<Complex> spec) {
    CALMORA_DF_ASSERT(noisy_frames.size() > 0);
    const std::size_t channels = noisy_frames.channels();
    CALMORA_DF_ASSERT(spec.size() >= channels * n_freqs);
    CALMORA_DF_ASSERT(nb_df <= n_freqs);
    // The sum below accumulates, so the target bins must start at zero. This happens before the
    // coefficients are checked: an error return leaves these bins cleared. Bins from nb_df up keep
    // their contents.
    for (std::size_t c = 0; c < channels; ++c) {
        std::fill_n(spec.begin() + static_cast<std::ptrdiff_t>(c * n_freqs), nb_df, Complex{});
    }

    const std::size_t block = nb_df * df_order * 2; // floats per channel of coefs
    // Testing for a zero block first keeps the remainder from dividing by zero. Empty coefs pass
    // as zero channels, which leaves the low bins zero.
    if (block == 0 || coefs.size() % block != 0) {
        return Error("The deep-filter coefficients (" + std::to_string(coefs.size()) +
                     " values) cannot be viewed as complex [channels, " + std::to_string(nb_df) +
                     ", " + std::to_string(df_order) + "].");
    }
    const auto taps = asComplex(coefs);
    const std::size_t coefChannels = coefs.size() / block;
    const std::size_t usedChannels = std::min(coefChannels, channels);
    // With fewer queued frames than taps, the surplus taps add nothing.
    const std::size_t usedTaps = std::min(df_order, noisy_frames.size());
    for (std::size_t i = 0; i < usedTaps; ++i) {
        const auto frame = noisy_frames.at(i);
        for (std::size_t c = 0; c < usedChannels; ++c) {
            const Complex* x = frame.data() + c * n_freqs;
            // Points at tap i of bin 0; the taps of one bin are adjacent, so the next bin's tap i
            // lies df_order further on.
            const Complex* w = taps.data() + c * nb_df * df_order + i;
            Complex* y = spec.data() + c * n_freqs;
            for (std::size_t f = 0; f < nb_df; ++f) {
                // Written out: the library's complex product takes a slow path for inf/NaN.
                const Complex a = x[f], b = w[f * df_order];
                y[f] += Complex(a.real() * b.real() - a.imag() * b.imag(),
                                a.real() * b.imag() + a.imag() * b.real());
            }
        }
    }
    return {};
}

void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) noexcept {
    const std::size_t whole = std::min(noisy.size(), enhanced.size()) / 4 * 4;
    constexpr float kHalfPi = std::numbers::pi_v<float> * 0.5f;
    for (std::size_t k = 0; k < whole; ++k) {
        float g = std::abs(enhanced[k]) / (std::abs(noisy[k]) + 1e-12f);
        // The lower bound keeps g and gSin above zero, so the divisions below stay defined for a
        // silent bin.
        g = std::clamp(g, 1e-12f, 1.0f);
        const float gSin = g * std::sin(g * kHalfPi);
        const float ratio = g / gSin;
        // An untouched bin (g = 1) has ratio 1 and pf 1. With g = 0.5 and beta = 0.02, ratio
        // squared is 2 and pf is 1.02 / 1.04, about 0.98, so weaker bins are lowered further.
        const float pf = ((beta + 1.0f) * g / (1.0f + beta * ratio * ratio)) / g;
        enhanced[k] *= pf;
    }
}

} // namespace calmora::df
