#include "nn/kernels.h"

#include <algorithm>
#include <bit>
#include <cstring>

// Hot loops get an AVX2/FMA clone next to the baseline one; the dynamic loader picks one once.
#if defined(__x86_64__) && !defined(CALMORA_NN_NO_CLONES)
#define NN_HOT __attribute__((target_clones("arch=haswell", "default")))
#else
#define NN_HOT
#endif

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
                if (c < n) p.data[static_cast<std::size_t>((pb * k + r) * kPanel + j)] = src[r * rowStride + c * colStride];
            }
        }
    }
    return p;
}

namespace {

// Cephes-style exp for float: range reduction by powers of two and a degree-5 polynomial; relative
// error about 2e-7 over the clamped range.
inline float expApprox(float x) {
    x = std::min(std::max(x, -87.0f), 88.0f);
    float fx = x * 1.44269504088896341f + 0.5f;
    auto n = static_cast<std::int32_t>(fx);
    n -= static_cast<std::int32_t>(fx < static_cast<float>(n)); // floor
    const float fn = static_cast<float>(n);
    x = x - fn * 0.693359375f + fn * 2.12194440e-4f;
    float p = 1.9875691500E-4f;
    p = p * x + 1.3981999507E-3f;
    p = p * x + 8.3334519073E-3f;
    p = p * x + 4.1665795894E-2f;
    p = p * x + 1.6666665459E-1f;
    p = p * x + 5.0000001201E-1f;
    const float y = p * x * x + x + 1.0f;
    return y * std::bit_cast<float>((n + 127) << 23);
}

inline float actOne(float v, Act act) {
    switch (act) {
    case Act::Relu: return v > 0.0f ? v : 0.0f;
    case Act::Sigmoid: return 1.0f / (1.0f + expApprox(-v));
    case Act::Tanh: return 2.0f / (1.0f + expApprox(-2.0f * v)) - 1.0f;
    case Act::None: break;
    }
    return v;
}

// Four rows of A against one panel: 4 x 16 accumulators stay in registers.
NN_HOT void panelKernel4(const float* a0, const float* a1, const float* a2, const float* a3,
                         std::int64_t aCol, const float* panel, std::int64_t k, float* acc) {
    float c0[kPanel] = {}, c1[kPanel] = {}, c2[kPanel] = {}, c3[kPanel] = {};
    for (std::int64_t r = 0; r < k; ++r) {
        const float* b = panel + r * kPanel;
        const float x0 = a0[r * aCol], x1 = a1[r * aCol], x2 = a2[r * aCol], x3 = a3[r * aCol];
        for (int j = 0; j < kPanel; ++j) {
            c0[j] += x0 * b[j];
            c1[j] += x1 * b[j];
            c2[j] += x2 * b[j];
            c3[j] += x3 * b[j];
        }
    }
    std::memcpy(acc, c0, sizeof c0);
    std::memcpy(acc + kPanel, c1, sizeof c1);
    std::memcpy(acc + 2 * kPanel, c2, sizeof c2);
    std::memcpy(acc + 3 * kPanel, c3, sizeof c3);
}

NN_HOT void panelKernel1(const float* a0, std::int64_t aCol, const float* panel, std::int64_t k,
                         float* acc) {
    // Two independent accumulator sets halve the dependency chain of a long K.
    float c0[kPanel] = {}, c1[kPanel] = {};
    std::int64_t r = 0;
    for (; r + 1 < k; r += 2) {
        const float* b = panel + r * kPanel;
        const float x0 = a0[r * aCol], x1 = a0[(r + 1) * aCol];
        for (int j = 0; j < kPanel; ++j) {
            c0[j] += x0 * b[j];
            c1[j] += x1 * b[j + kPanel];
        }
    }
    if (r < k) {
        const float* b = panel + r * kPanel;
        const float x0 = a0[r * aCol];
        for (int j = 0; j < kPanel; ++j) c0[j] += x0 * b[j];
    }
    for (int j = 0; j < kPanel; ++j) acc[j] = c0[j] + c1[j];
}

} // namespace

void gemm(const float* a, std::int64_t aRow, std::int64_t aCol, std::int64_t m,
          const PackedMatrix& b, const float* bias, float* c, std::int64_t cRow, std::int64_t cCol,
          Act act, bool accumulate) {
    const std::int64_t k = b.k, n = b.n;
    const std::int64_t panels = (n + kPanel - 1) / kPanel;
    alignas(64) float acc[4 * kPanel];
    for (std::int64_t pb = 0; pb < panels; ++pb) {
        const float* panel = b.data.data() + pb * k * kPanel;
        const std::int64_t cols = std::min(kPanel, n - pb * kPanel);
        std::int64_t i = 0;
        auto store = [&](std::int64_t row, const float* v) {
            for (std::int64_t j = 0; j < cols; ++j) {
                const std::int64_t col = pb * kPanel + j;
                float* dst = c + row * cRow + col * cCol;
                float x = v[j] + (bias ? bias[col] : 0.0f) + (accumulate ? *dst : 0.0f);
                *dst = actOne(x, act);
            }
        };
        for (; i + 4 <= m; i += 4) {
            panelKernel4(a + i * aRow, a + (i + 1) * aRow, a + (i + 2) * aRow, a + (i + 3) * aRow,
                         aCol, panel, k, acc);
            for (int r = 0; r < 4; ++r) store(i + r, acc + r * kPanel);
        }
        for (; i < m; ++i) {
            panelKernel1(a + i * aRow, aCol, panel, k, acc);
            store(i, acc);
        }
    }
}

NN_HOT void sigmoidArray(const float* x, float* y, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = 1.0f / (1.0f + expApprox(-x[i]));
}

NN_HOT void tanhArray(const float* x, float* y, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = 2.0f / (1.0f + expApprox(-2.0f * x[i])) - 1.0f;
}

NN_HOT void activate(float* x, std::int64_t n, Act act) {
    switch (act) {
    case Act::Relu:
        for (std::int64_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
        break;
    case Act::Sigmoid: sigmoidArray(x, x, n); break;
    case Act::Tanh: tanhArray(x, x, n); break;
    case Act::None: break;
    }
}

void clip(float* x, std::int64_t n, float lo, float hi) {
    for (std::int64_t i = 0; i < n; ++i) x[i] = std::min(std::max(x[i], lo), hi);
}

void leakyRelu(float* x, std::int64_t n, float alpha) {
    for (std::int64_t i = 0; i < n; ++i) x[i] = x[i] < 0.0f ? x[i] * alpha : x[i];
}

namespace {

template <class F>
NN_HOT void innerBinary(const float* a, std::int64_t as, const float* b, std::int64_t bs, float* out,
                        std::int64_t n, F f) {
    if (as == 1 && bs == 1) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
    } else if (as == 1 && bs == 0) {
        const float bv = *b;
        for (std::int64_t i = 0; i < n; ++i) out[i] = f(a[i], bv);
    } else if (as == 0 && bs == 1) {
        const float av = *a;
        for (std::int64_t i = 0; i < n; ++i) out[i] = f(av, b[i]);
    } else {
        for (std::int64_t i = 0; i < n; ++i) out[i] = f(a[i * as], b[i * bs]);
    }
}

template <class F> void binaryLoop(const float* a, const float* b, float* out, const BroadcastLoop& l, F f) {
    const int r = l.rank;
    if (r == 0) {
        *out = f(*a, *b);
        return;
    }
    std::int64_t idx[8] = {};
    const int last = r - 1;
    while (true) {
        std::int64_t ao = 0, bo = 0, oo = 0;
        for (int d = 0; d < last; ++d) {
            ao += idx[d] * l.aStride[d];
            bo += idx[d] * l.bStride[d];
            oo += idx[d] * l.outStride[d];
        }
        innerBinary(a + ao, l.aStride[last], b + bo, l.bStride[last], out + oo, l.dims[last], f);
        int d = last - 1;
        for (; d >= 0; --d) {
            if (++idx[d] < l.dims[d]) break;
            idx[d] = 0;
        }
        if (d < 0) return;
    }
}

} // namespace

void binary(BinOp op, const float* a, const float* b, float* out, const BroadcastLoop& loop) {
    switch (op) {
    case BinOp::Add: binaryLoop(a, b, out, loop, [](float x, float y) { return x + y; }); break;
    case BinOp::Sub: binaryLoop(a, b, out, loop, [](float x, float y) { return x - y; }); break;
    case BinOp::Mul: binaryLoop(a, b, out, loop, [](float x, float y) { return x * y; }); break;
    case BinOp::Div: binaryLoop(a, b, out, loop, [](float x, float y) { return x / y; }); break;
    }
}

void stridedCopy(float* dst, const std::int64_t* dstStride, const float* src,
                 const std::int64_t* srcStride, const std::int64_t* dims, int rank) {
    if (rank == 0) {
        *dst = *src;
        return;
    }
    std::int64_t idx[8] = {};
    const int last = rank - 1;
    const std::int64_t n = dims[last], ds = dstStride[last], ss = srcStride[last];
    while (true) {
        std::int64_t so = 0, dof = 0;
        for (int d = 0; d < last; ++d) {
            so += idx[d] * srcStride[d];
            dof += idx[d] * dstStride[d];
        }
        if (ds == 1 && ss == 1) {
            std::memcpy(dst + dof, src + so, static_cast<std::size_t>(n) * sizeof(float));
        } else {
            for (std::int64_t i = 0; i < n; ++i) dst[dof + i * ds] = src[so + i * ss];
        }
        int d = last - 1;
        for (; d >= 0; --d) {
            if (++idx[d] < dims[d]) break;
            idx[d] = 0;
        }
        if (d < 0) return;
    }
}

NN_HOT void channelAffine(const float* x, float* y, std::int64_t outer, std::int64_t channels,
                          std::int64_t inner, const float* scale, const float* shift) {
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t c = 0; c < channels; ++c) {
            const float s = scale[c], t = shift[c];
            const std::int64_t base = (o * channels + c) * inner;
            for (std::int64_t i = 0; i < inner; ++i) y[base + i] = x[base + i] * s + t;
        }
    }
}

} // namespace calmora::nn::kernels
