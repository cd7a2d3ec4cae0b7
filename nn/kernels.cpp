/*
 * Packs constant weight matrices into panels of 16 columns, converts between float and half, and
 * routes kernel calls to code included from nn/kernels_body.inc. That body exists once in
 * namespace base and, on x86-64, again in avx2, and NN_DISPATCH picks between them on each call.
 * The choice lives in one process-wide flag, set at start-up from the CPU's features and changed
 * only by useAvx2. A weight matrix is packed once with WeightMatrix::pack and then handed to
 * matvec, which selects the kernel by the stored format. Three plain loops (clip, leakyRelu,
 * stridedCopy) use the baseline copy whatever the flag says.
 */
#include "nn/kernels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The kernel bodies are compiled twice: for the baseline x86-64 instruction set and for AVX2 with
// FMA and F16C; the entry points below pick one by the CPU's features, once.
namespace calmora::nn::kernels {

// Element (r, c) lands at ((c / 16) * k + r) * 16 + c % 16. With k = 3 and n = 20 there are 2
// panels and 96 floats, and element (2, 17) goes to (3 + 2) * 16 + 1 = 81.
PackedMatrix PackedMatrix::pack(const float* src, std::int64_t k, std::int64_t n,
                                std::int64_t rowStride, std::int64_t colStride) {
    PackedMatrix p;
    p.k = k;
    p.n = n;
    const std::int64_t panels = (n + kPanel - 1) / kPanel;
    p.data.assign(static_cast<std::size_t>(panels * k * kPanel), 0.0f);
    for (std::int64_t pb = 0; pb < panels; ++pb) {
        for (std::int64_t r = 0; r < k; ++r) {
            for (std::int64_t j = 0; j < kPanel; ++j) {
                const std::int64_t c = pb * kPanel + j;
                // Columns past n have no source element, so src must not be read for them; they
                // keep the zeros from assign.
                if (c < n)
                    p.data[static_cast<std::size_t>((pb * k + r) * kPanel + j)] =
                        src[r * rowStride + c * colStride];
            }
        }
    }
    return p;
}

std::uint16_t floatToHalf(float v) noexcept {
    const auto x = std::bit_cast<std::uint32_t>(v);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t ax = x & 0x7fffffffu;
    if (ax > 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7e00u); // NaN
    // The bound is 65520, halfway between 65504 (the largest half) and 65536. Infinity also lands
    // here and becomes 65504 with its sign.
    if (ax >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7bffu); // would round to inf
    // From 2^-14 up, the smallest normal half. For 1.0 the bits 0x3f800000 become 0x07800000 after
    // rebiasing, and shifting by 13 gives 0x3c00. Adding 0xfff plus the lowest kept bit carries on
    // an exact tie only when that bit is odd; a carry out of the mantissa correctly raises the
    // exponent.
    if (ax >= 0x38800000u) {
        // Normal: rebias the exponent (127 -> 15) and round the 13 dropped bits to nearest even.
        const std::uint32_t r = ax - 0x38000000u + 0xfffu + ((ax >> 13) & 1u);
        return static_cast<std::uint16_t>(sign | (r >> 13));
    }
    // Subnormal half: adding 0.5 puts the value's units of 2^-24 into the low mantissa bits, with
    // the FPU's rounding to nearest even.
    const float f = std::bit_cast<float>(ax) + 0.5f;
    // Subtracting the bits of 0.5 leaves the count of 2^-24 units: an input of 2^-24 gives 1. An
    // input that rounds up to 1024 units gives 0x0400, which is already the right pattern for the
    // smallest normal half.
    return static_cast<std::uint16_t>(sign | (std::bit_cast<std::uint32_t>(f) - 0x3f000000u));
}

float halfToFloat(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu;
    // A zero mantissa gives infinity, any other a NaN that keeps its payload bits.
    if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
    // 112 is the difference of the exponent biases, 127 - 15: 0x3c00 has exponent 15, which
    // becomes 127, hence 1.0.
    const float magnitude =
        exponent == 0 ? static_cast<float>(mantissa) * 0x1p-24f
                      : std::bit_cast<float>(((exponent + 112u) << 23) | (mantissa << 13));
    return sign ? -magnitude : magnitude;
}

namespace {
// Integers q with one scale per column c: the column's largest magnitude / the type's largest
// value, so that q * scale is the weight to within half a scale.
template <class Q>
void packScaled(std::vector<Q>& q, std::vector<float>& scales, const float* src, std::int64_t k,
                std::int64_t n, std::int64_t rowStride, std::int64_t colStride) {
    // 127 or 32767, used for both signs, so the type's most negative value is never stored.
    constexpr float kTop = std::numeric_limits<Q>::max();
    const std::int64_t panels = (n + kPanel - 1) / kPanel;
    q.assign(static_cast<std::size_t>(panels * k * kPanel), 0);
    scales.assign(static_cast<std::size_t>(panels * kPanel), 0.0f);
    for (std::int64_t c = 0; c < n; ++c) {
        // A NaN weight does not disturb the scale: the comparison inside std::max is false for it,
        // so the previous largest value stays.
        float largest = 0.0f;
        for (std::int64_t r = 0; r < k; ++r)
            largest = std::max(largest, std::fabs(src[r * rowStride + c * colStride]));
        // For Int8, a column whose largest magnitude is 2.54 gets scale 0.02, and a weight of 1.0
        // is stored as 50. A column of zeros gets scale 0, which the loop below must test before
        // dividing.
        const float scale = largest / kTop;
        scales[static_cast<std::size_t>(c)] = scale;
        const std::int64_t pb = c / kPanel, j = c % kPanel;
        for (std::int64_t r = 0; r < k; ++r) {
            const float v = src[r * rowStride + c * colStride];
            const float x = scale > 0.0f ? std::nearbyint(v / scale) : 0.0f;
            // (NaN weights, or a column holding an infinity, give NaN quotients: stored as 0)
            q[static_cast<std::size_t>((pb * k + r) * kPanel + j)] =
                std::isnan(x) ? Q{0} : static_cast<Q>(std::clamp(x, -kTop, kTop));
        }
    }
}
} // namespace

// Fills only the storage that belongs to the format and leaves the other vectors empty; bytes()
// relies on this when it adds them all up.
WeightMatrix WeightMatrix::pack(const float* src, std::int64_t k, std::int64_t n,
                                std::int64_t rowStride, std::int64_t colStride,
                                WeightFormat format) {
    WeightMatrix w;
    w.format = format;
    w.k = k;
    w.n = n;
    const std::int64_t panels = (n + kPanel - 1) / kPanel;
    const auto size = static_cast<std::size_t>(panels * k * kPanel);
    auto at = [&](std::int64_t pb, std::int64_t r, std::int64_t j) {
        return static_cast<std::size_t>((pb * k + r) * kPanel + j);
    };
    switch (format) {
    case WeightFormat::Float32:
        w.f32 = PackedMatrix::pack(src, k, n, rowStride, colStride);
        break;
    case WeightFormat::Float16:
        w.f16.assign(size, 0);
        for (std::int64_t pb = 0; pb < panels; ++pb) {
            for (std::int64_t r = 0; r < k; ++r) {
                for (std::int64_t j = 0; j < kPanel && pb * kPanel + j < n; ++j) {
                    const std::int64_t c = pb * kPanel + j;
                    // For example 1e-5 converts to the subnormal 0x00a8, whose exponent bits are
                    // zero, and is therefore stored as 0.
                    std::uint16_t h = floatToHalf(src[r * rowStride + c * colStride]);
                    // Half subnormals (below 6.1e-5) are stored as zeros: the kernels then need
                    // no subnormal path, and flush-to-zero modes cannot change a product.
                    if ((h & 0x7c00u) == 0) h &= 0x8000u;
                    w.f16[at(pb, r, j)] = h;
                }
            }
        }
        break;
    case WeightFormat::Int8:
        packScaled(w.i8, w.scale, src, k, n, rowStride, colStride);
        break;
    case WeightFormat::Int16:
        packScaled(w.i16, w.scale, src, k, n, rowStride, colStride);
        break;
    }
    return w;
}

// Padding counts too: k = 3, n = 20 takes 384 bytes as Float32, and 96 + 32 * 4 = 224 as Int8.
std::size_t WeightMatrix::bytes() const noexcept {
    return f32.data.size() * sizeof(float) + f16.size() * sizeof(std::uint16_t) + i8.size() +
           i16.size() * sizeof(std::int16_t) + scale.size() * sizeof(float);
}

namespace base {
#define NN_VEC_BYTES 16
#include "nn/kernels_body.inc"
#undef NN_VEC_BYTES
} // namespace base

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
namespace avx2 {
#define NN_VEC_BYTES 32
#include "nn/kernels_body.inc"
#undef NN_VEC_BYTES
} // namespace avx2
#pragma GCC pop_options

namespace {
// Runs during static initialisation, so it sets up the compiler's CPU data itself before querying
// it.
bool detectAvx2() {
    __builtin_cpu_init();
    // Every CPU with AVX2 so far also has F16C; one without it takes the baseline kernels.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("f16c");
}
const bool kHasAvx2 = detectAvx2();
// Must stay below kHasAvx2: variables in one source file are initialised in order of definition,
// and the flag copies that value.
std::atomic<bool> g_avx2{kHasAvx2};
} // namespace
// The argument is a whole call, pasted after the namespace name, so both copies must offer the
// same signature. Relaxed ordering is enough because the flag publishes no other data.
#define NN_DISPATCH(call) (g_avx2.load(std::memory_order_relaxed) ? avx2::call : base::call)

bool useAvx2(bool on) noexcept {
    // Asking for AVX2 on a CPU without it leaves the baseline in use, and the return value tells
    // the caller so.
    g_avx2.store(on && kHasAvx2, std::memory_order_relaxed);
    return g_avx2.load(std::memory_order_relaxed);
}
bool halfInHardware() noexcept {
    // The flag can stand for F16C because detection demands it together with AVX2. After
    // useAvx2(false) the answer is false even on a CPU that has it.
    return g_avx2.load(std::memory_order_relaxed);
}
#else
#define NN_DISPATCH(call) (base::call)
bool useAvx2(bool) noexcept {
    return false;
}
bool halfInHardware() noexcept {
    return false;
}
#endif

void gemm(const float* a, std::int64_t aRow, std::int64_t aCol, std::int64_t m, const Panels& b,
          const float* bias, float* c, std::int64_t cRow, std::int64_t cCol, Act act,
          bool accumulate) {
    NN_DISPATCH(gemm(a, aRow, aCol, m, b, bias, c, cRow, cCol, act, accumulate));
}
void matvec(const float* x, std::int64_t xStride, const WeightMatrix& w, const float* bias,
            float* y, Act act, bool accumulate) {
    switch (w.format) {
    case WeightFormat::Float32:
        // A vector is a matrix of one row, so both row strides can be 0. gemm applies the
        // activation itself, hence the return: falling through to the end would apply a sigmoid
        // twice.
        gemm(x, 0, xStride, 1, w.f32.panels(), bias, y, 0, 1, act, accumulate);
        return;
    case WeightFormat::Float16:
        NN_DISPATCH(matvecHalf(x, xStride, w.f16.data(), w.k, w.n, bias, y, accumulate));
        break;
    case WeightFormat::Int8:
        NN_DISPATCH(
            matvecInt8(x, xStride, w.i8.data(), w.scale.data(), w.k, w.n, bias, y, accumulate));
        break;
    case WeightFormat::Int16:
        NN_DISPATCH(
            matvecInt16(x, xStride, w.i16.data(), w.scale.data(), w.k, w.n, bias, y, accumulate));
        break;
    }
    // The half and integer kernels take no activation, so it is applied here, once bias and any
    // accumulated values are in y.
    if (act != Act::None) activate(y, w.n, act);
}
void sigmoidArray(const float* x, float* y, std::int64_t n) {
    NN_DISPATCH(sigmoidArray(x, y, n));
}
void tanhArray(const float* x, float* y, std::int64_t n) {
    NN_DISPATCH(tanhArray(x, y, n));
}
void activate(float* x, std::int64_t n, Act act) {
    NN_DISPATCH(activate(x, n, act));
}
void clip(float* x, std::int64_t n, float lo, float hi) {
    base::clip(x, n, lo, hi);
}
void leakyRelu(float* x, std::int64_t n, float alpha) {
    base::leakyRelu(x, n, alpha);
}
// To combine a 2 x 3 array with one value per row, use dims {2, 3}, aStride {3, 1}, bStride {1, 0}
// and outStride {3, 1}.
void binary(BinOp op, const float* a, const float* b, float* out, const BroadcastLoop& loop) {
    NN_DISPATCH(binary(op, a, b, out, loop));
}
void stridedCopy(float* dst, const std::int64_t* dstStride, const float* src,
                 const std::int64_t* srcStride, const std::int64_t* dims, int rank) {
    base::stridedCopy(dst, dstStride, src, srcStride, dims, rank);
}
void depthwiseConv(const ConvGeometry& g, const float* in, const float* weight, const float* bias,
                   float* out) {
    NN_DISPATCH(depthwiseConv(g, in, weight, bias, out));
}
void convTranspose(const ConvGeometry& g, std::int64_t group, const float* in, const float* weight,
                   const float* bias, float* out) {
    NN_DISPATCH(convTranspose(g, group, in, weight, bias, out));
}
// The caller provides both buffers at padded size: a 4 x 5 output has 20 columns, so row needs 32
// floats and col 32 * K.
void im2colPanels(const ConvGeometry& g, const float* in, float* col, float* row) {
    NN_DISPATCH(im2colPanels(g, in, col, row));
}
// With inner = 3 and channels = 2, element 4 uses channel (4 / 3) % 2 = 1, and element 6 is back
// at channel 0.
void channelAffine(const float* x, float* y, std::int64_t outer, std::int64_t channels,
                   std::int64_t inner, const float* scale, const float* shift) {
    NN_DISPATCH(channelAffine(x, y, outer, channels, inner, scale, shift));
}

} // namespace calmora::nn::kernels
