// The spectral steps of one hop of enhancement: ERB band gains, the deep filter and the post
// filter. All of them work in place on complex spectra and never allocate, so they run on the
// real-time path.
//
// Spectra are 32-bit float arrays whose last axis of length 2 holds the real and the imaginary
// part, seen as std::complex<float> through `asComplex` (denoiser/df_state.h).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "denoiser/df_error.h"
#include "denoiser/frame_queue.h"

namespace calmora::df {

using Complex = std::complex<float>;

// Multiplies the bins of one channel's spectrum by the gain of their ERB band: band b covers the
// `bandWidths[b]` bins after the bands before it, lowest band first. Bands beyond the shorter of
// `bandWidths` and `gains` are left unchanged. Fatal when the bands reach past `spectrum`.
void apply_band_gains(std::span<Complex> spectrum, std::span<const float> gains,
                      std::span<const std::size_t> bandWidths);

// The deep filter. `spec` holds C channels of `n_freqs` bins, C being the channel count of the
// newest frame of `noisy_frames`. Sets the first `nb_df` bins of every channel to
//     sum over taps i < df_order of  noisy_frames[i][c, f] * coefs[c, f, i]
// (frame 0 is the oldest), where `coefs` holds complex taps laid out [channels, nb_df, df_order]
// as float pairs. Channels beyond the smaller channel count of `coefs` and `spec` stay zero in
// those bins. Error when `coefs` is not a whole number of [nb_df, df_order] complex blocks; fatal
// when `spec` is too short for C channels of `n_freqs` bins or `nb_df` exceeds `n_freqs`.
Result<void> df(const FrameQueue& noisy_frames, std::span<const float> coefs, std::size_t nb_df,
                std::size_t df_order, std::size_t n_freqs, std::span<Complex> spec);

// The post filter: for each bin with enhanced value e and noisy value n,
//     g = clamp(|e| / (|n| + 1e-12), 1e-12, 1),  g_sin = g * sin(g * pi / 2),
//     e *= ((beta + 1) * g / (1 + beta * (g / g_sin)^2)) / g.
// Bins are treated in whole groups of four from the start, up to the shorter span; the last
// (length mod 4) bins (with 481 bins: the Nyquist bin) are left unchanged.
void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) noexcept;

} // namespace calmora::df
