#include "nn/kernels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

// The kernel bodies are compiled twice: for the baseline x86-64 instruction set and for AVX2 with
// FMA; the entry points below pick one by the CPU's features, once.
namespace calmora::nn::kernels {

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
                if (c < n)
                    p.data[static_cast<std::size_t>((pb * k + r) * kPanel + j)] =
                        src[r * rowStride + c * colStride];
            }
        }
    }
    return p;
}

namespace base {
#define NN_VEC_BYTES 16
#include "nn/kernels_body.inc"
#undef NN_VEC_BYTES
} // namespace base

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
#define NN_VEC_BYTES 32
#include "nn/kernels_body.inc"
#undef NN_VEC_BYTES
} // namespace avx2
#pragma GCC pop_options

namespace {
bool detectAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
const bool kHasAvx2 = detectAvx2();
std::atomic<bool> g_avx2{kHasAvx2};
} // namespace
#define NN_DISPATCH(call) (g_avx2.load(std::memory_order_relaxed) ? avx2::call : base::call)

bool useAvx2(bool on) noexcept {
    g_avx2.store(on && kHasAvx2, std::memory_order_relaxed);
    return g_avx2.load(std::memory_order_relaxed);
}
#else
#define NN_DISPATCH(call) (base::call)
bool useAvx2(bool) noexcept {
    return false;
}
#endif

void gemm(const float* a, std::int64_t aRow, std::int64_t aCol, std::int64_t m, const Panels& b,
          const float* bias, float* c, std::int64_t cRow, std::int64_t cCol, Act act,
          bool accumulate) {
    NN_DISPATCH(gemm(a, aRow, aCol, m, b, bias, c, cRow, cCol, act, accumulate));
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
void im2colPanels(const ConvGeometry& g, const float* in, float* col, float* row) {
    NN_DISPATCH(im2colPanels(g, in, col, row));
}
void channelAffine(const float* x, float* y, std::int64_t outer, std::int64_t channels,
                   std::int64_t inner, const float* scale, const float* shift) {
    NN_DISPATCH(channelAffine(x, y, outer, channels, inner, scale, shift));
}

} // namespace calmora::nn::kernels
