// Vectorised compute kernels of the engine. Built for the baseline x86-64 ISA with an
// AVX2/FMA/F16C clone of every hot loop, chosen at load time by the CPU's features. No
// allocation; single thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn/weight_format.h"

namespace calmora::nn::kernels {

enum class Act : int { None = 0, Relu = 1, Sigmoid = 2, Tanh = 3 };

inline constexpr std::int64_t kPanel = 16;

// Chooses the AVX2/FMA/F16C kernels (the default where the CPU has them) or the baseline ones, for
// every later call in the process; returns whether AVX2 is now in use. For tests and
// measurements; not to be called while a network runs on another thread.
bool useAvx2(bool on) noexcept;

// Whether the kernels in use convert half floats in hardware (F16C); without it a Float16
// product costs more than a Float32 one.
bool halfInHardware() noexcept;

// A K x N matrix in panels of kPanel columns (the last zero-padded), each panel K rows of
// kPanel contiguous floats; panel p starts at data + p * k * kPanel.
struct Panels {
    const float* data = nullptr;
    std::int64_t k = 0, n = 0;
};

// A constant matrix packed once into panels.
struct PackedMatrix {
    std::int64_t k = 0, n = 0;
    std::vector<float> data;
    Panels panels() const noexcept { return {data.data(), k, n}; }
    // element (row r, column c) of the logical matrix is src[r * rowStride + c * colStride].
    static PackedMatrix pack(const float* src, std::int64_t k, std::int64_t n,
                             std::int64_t rowStride, std::int64_t colStride);
};

using WeightFormat = nn::WeightFormat;

// A constant K x N matrix for matrix-vector products, in the panel layout of PackedMatrix (panels
// of kPanel columns, the last zero-padded), stored in `format`. Column c of the logical matrix is
// one output of the product (one row of a layer's weight matrix, hence one scale per row of the
// layer for Int8 and Int16).
struct WeightMatrix {
    WeightFormat format = WeightFormat::Float32;
    std::int64_t k = 0, n = 0;
    PackedMatrix f32;                // Float32
    std::vector<std::uint16_t> f16;  // Float16: IEEE half bit patterns
    std::vector<std::int8_t> i8;     // Int8
    std::vector<std::int16_t> i16;   // Int16
    std::vector<float> scale;        // Int8, Int16: per column, zero-padded to whole panels
    // Element (row r, column c) of the logical matrix is src[r * rowStride + c * colStride].
    static WeightMatrix pack(const float* src, std::int64_t k, std::int64_t n,
                             std::int64_t rowStride, std::int64_t colStride, WeightFormat format);
    // Bytes of the stored weights (and scales).
    std::size_t bytes() const noexcept;
};

// y[n] = act(sum_k x[k * xStride] * W[k, n] + bias[n]) for n < w.n, y contiguous; bias may be
// null; with accumulate, the existing y is added before the activation.
void matvec(const float* x, std::int64_t xStride, const WeightMatrix& w, const float* bias,
            float* y, Act act, bool accumulate = false);

// Float <-> IEEE half, round to nearest even; the conversion the Float16 format stores with
// (values beyond the half range saturate to +-65504, NaN stays NaN).
std::uint16_t floatToHalf(float v) noexcept;
float halfToFloat(std::uint16_t h) noexcept;

// C[m, n] = act(sum_k A[m * aRow + k * aCol] * B[k, n] + bias[n]) written to
// c[m * cRow + n * cCol]; bias may be null. When accumulate is true, the existing C is added
// before the activation. C must be one contiguous block: cCol = 1 and cRow = N (or 0 when
// m = 1), or cRow = 1 and cCol = M.
void gemm(const float* a, std::int64_t aRow, std::int64_t aCol, std::int64_t m, const Panels& b,
          const float* bias, float* c, std::int64_t cRow, std::int64_t cCol, Act act,
          bool accumulate = false);
inline void gemm(const float* a, std::int64_t aRow, std::int64_t aCol, std::int64_t m,
                 const PackedMatrix& b, const float* bias, float* c, std::int64_t cRow,
                 std::int64_t cCol, Act act, bool accumulate = false) {
    gemm(a, aRow, aCol, m, b.panels(), bias, c, cRow, cCol, act, accumulate);
}

// In-place activations.
void activate(float* x, std::int64_t n, Act act);
void clip(float* x, std::int64_t n, float lo, float hi);
void leakyRelu(float* x, std::int64_t n, float alpha);

// Element-wise binary op over a collapsed iteration space: out[i] = a[ia] (op) b[ib].
enum class BinOp : int { Add, Sub, Mul, Div };
struct BroadcastLoop {
    // Up to 8 nested dims (outermost first); strides are in elements, 0 for broadcast axes.
    int rank = 0;
    std::int64_t dims[8]{};
    std::int64_t aStride[8]{}, bStride[8]{}, outStride[8]{};
};
void binary(BinOp op, const float* a, const float* b, float* out, const BroadcastLoop& loop);

// dst[...] = src[...] over `rank` nested dims with the given element strides.
void stridedCopy(float* dst, const std::int64_t* dstStride, const float* src,
                 const std::int64_t* srcStride, const std::int64_t* dims, int rank);

// y[i] = x[i] * scale[c] + shift[c] for c = (i / inner) % channels.
void channelAffine(const float* x, float* y, std::int64_t outer, std::int64_t channels,
                   std::int64_t inner, const float* scale, const float* shift);

// Geometry of a 2-D convolution over one batch entry. The input element (channel c, row h,
// column x) is at in[c * cStride + h * hStride + x]; rows outside 0 .. height - 1 and columns
// outside 0 .. width - 1 read as zero.
struct ConvGeometry {
    std::int64_t channels = 0, cStride = 0, hStride = 0, height = 0, width = 0;
    std::int64_t outChannels = 0, outHeight = 0, outWidth = 0;
    std::int64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1, ph = 0, pw = 0;
};

// A convolution with one input channel per group: out[o][y][x] (contiguous) = bias[o] +
// sum over taps of weight[o][i][j] * in[o / (outChannels / channels)][...]; bias may be null.
void depthwiseConv(const ConvGeometry& g, const float* in, const float* weight, const float* bias,
                   float* out);
// A transposed convolution of `group` groups: weight [channels][outChannels / group][kh][kw];
// out[o][y][x] (contiguous) = bias[o] + the scattered products; bias may be null.
void convTranspose(const ConvGeometry& g, std::int64_t group, const float* in, const float* weight,
                   const float* bias, float* out);
// im2col straight into panels: the K x P matrix (K = channels * kh * kw rows in (channel, i, j)
// order, P = outHeight * outWidth columns) of `channels` channels starting at `in`, written as
// Panels at `col` (zero-padded to whole panels: ceil(P / kPanel) * kPanel * K floats). `row` is
// scratch of ceil(P / kPanel) * kPanel floats.
void im2colPanels(const ConvGeometry& g, const float* in, float* col, float* row);

// Fast, accurate (about 1 ulp of float) exp, sigmoid and tanh over arrays.
void sigmoidArray(const float* x, float* y, std::int64_t n);
void tanhArray(const float* x, float* y, std::int64_t n);

} // namespace calmora::nn::kernels
