// The caller's settings of the noise suppressor, handed to `DfModel::new_` by value.
//
// A default-constructed record is the initial one: one channel, post filter off with strength
// 0.02, no attenuation limit, local-SNR thresholds -15 / 35 / 35 dB, the mask averaged over
// channels and float network weights. Threads: a plain value, [any thread].
#pragma once

#include <cstdint>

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
    // Storage of the networks' fully connected and recurrent weights (nn/weight_format.h). Half
    // floats halve the weight stream of a hop and cut its time by about a quarter, but with the
    // shipped model two quiet noise-only validation clips come out 31 dB (SI-SDR) from the float
    // output, under the 40 dB a format must keep; 8-bit weights fall further.
    nn::WeightFormat weight_format = nn::WeightFormat::Float32;

    // The record with `post_filter_beta` = beta; beta > 0 also switches the post filter on,
    // beta = 0 leaves the switch as it was. A negative or NaN beta is the fatal failure
    // "assertion failed: beta >= 0.".
    [[nodiscard]] RuntimeParams with_post_filter(float beta) const;
};

} // namespace calmora::df
