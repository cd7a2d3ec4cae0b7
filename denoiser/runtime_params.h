// The caller's settings of the noise suppressor, handed to `DfModel::new_` by value.
//
// A default-constructed record is the initial one: one channel, post filter off with strength
// 0.02, no attenuation limit, local-SNR thresholds -15 / 35 / 35 dB, the mask averaged over
// channels, float encoder weights and half-float decoder weights. Threads: a plain value,
// [any thread].
#pragma once

#include <cstdint>
#include <optional>

#include "nn/weight_format.h"

namespace calmora::df {

// How the ERB decoder's mask is reduced over channels.
enum ReduceMask : std::uint8_t {
    kReduceMaskNone = 0, // one mask row per channel
    kReduceMaskMax = 1,  // the maximum over channels
    kReduceMaskMean = 2, // any value other than 0 and 1 means the mean
};

struct RuntimeParams {
    std::uint64_t channel_count = 1; // channels processed together
    float post_filter_beta = 0.02f;  // strength of the post filter
    float atten_lim_db = 100.0f;     // attenuation limit in dB (>= 100: none)
    float lsnr_min_db = -15.0f;      // local-SNR floor of both stages
    float lsnr_erb_max_db = 35.0f;   // local-SNR ceiling of the ERB mask stage
    float lsnr_df_max_db = 35.0f;    // local-SNR ceiling of the deep-filter stage
    std::uint8_t reduce_mask = kReduceMaskMean;
    bool post_filter_on = false;
    // Storage of the encoder's fully connected and recurrent weights (nn/weight_format.h), and of
    // the decoders' too unless `decoder_weight_format` says otherwise. A reduced format must keep
    // the output within 40 dB (SI-SDR) of the float output on every clip of the held-out
    // validation set (136 clips: mixtures, clean speech, noise alone). In the encoder it does
    // not reliably: its local-SNR estimate decides the gates, and with half floats everywhere
    // a model shipped earlier put two quiet noise-only clips 31 dB from the float output, where
    // a gate decision flipped (8-bit weights: 13 dB). The encoder therefore stays on floats.
    nn::WeightFormat weight_format = nn::WeightFormat::Float32;
    // Storage of the ERB and deep-filter decoders' weights; unset, they follow `weight_format`.
    // With a float encoder every gate decision is the float path's. Half-float decoders (63 % of
    // a hop's multiply-accumulates) take a fifth off a hop with warm caches and a quarter with
    // cleared ones (half floats everywhere: 27 % and 30 %); in the ERB decoder they keep the
    // output at least 81 dB from the float output on every validation clip (8-bit decoders in
    // both: 12 dB). A plan keeps float weights where the processor cannot convert half floats in
    // hardware, since there they would be slower (nn/kernels.h).
    std::optional<nn::WeightFormat> decoder_weight_format = nn::WeightFormat::Float16;
    // Storage of the deep-filter decoder's weights alone; unset, it follows the ERB decoder's.
    // On noise alone its coefficients are near zero, sums of products that cancel: the rounding
    // error of half floats stays as large while the result shrinks, and models that suppress
    // quiet noise harder put such clips 34-40 dB from the float output. 16-bit integers with a
    // scale per output stream the same two bytes per weight and keep every validation clip at
    // least 60 dB from it, for 4-5 % of a hop more than half floats.
    std::optional<nn::WeightFormat> df_decoder_weight_format = nn::WeightFormat::Int16;

    // The record with `post_filter_beta` = beta; beta > 0 also switches the post filter on,
    // beta = 0 leaves the switch as it was. A negative or NaN beta is the fatal failure
    // "assertion failed: beta >= 0.".
    [[nodiscard]] RuntimeParams with_post_filter(float beta) const;
};

} // namespace calmora::df
