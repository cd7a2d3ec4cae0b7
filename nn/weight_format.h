// How a plan stores the constant weights of its matrix-vector products (the fully connected
// layers and recurrent layers of a one-frame-per-call network). Such a product reads every weight
// once per call, so once the weights have left the cache its time is the time to stream them:
// half floats and 16-bit integers halve that stream, 8-bit integers quarter it, at the price of
// precision.
#pragma once

namespace calmora::nn {

enum class WeightFormat : int {
    Float32 = 0, // exact
    Float16 = 1, // IEEE half: relative error at most 2^-11 per weight; magnitudes under 2^-14 are
                 // stored as zero, beyond 65504 as 65504
    Int8 = 2,    // q * scale, one scale per output: (largest magnitude of its weights) / 127
    Int16 = 3,   // q * scale, one scale per output: (largest magnitude of its weights) / 32767;
                 // its error is bounded by the output's largest weight, not by each weight's own
                 // magnitude, so it keeps the small results of sums that cancel closer than
                 // half floats do
};

} // namespace calmora::nn
