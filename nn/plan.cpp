// Lowering of a pulsed graph to steps, and the steps themselves.
#include "nn/plan_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace calmora::nn::detail {
namespace {

using kernels::Act;
using kernels::WeightFormat;
using kernels::WeightMatrix;

// A plain cast without a range check: the attribute has to hold a valid kernels::Act number, which
// fuseActivations writes.
Act actOf(const PNode& n) {
    return static_cast<Act>(n.i("act", 0));
}

// ---- steps ------------------------------------------------------------------------------

struct CopyJob {
    Ref src;
    // Offsets and strides count floats, not bytes. The source offset is separate because src may
    // point to a constant outside the arena, while the destination is inside it.
    std::int64_t srcOffset = 0;
    std::int64_t dst = 0; // arena offset
    int rank = 0;
    std::int64_t dims[8]{}, srcStride[8]{}, dstStride[8]{};
};

// Like the other steps here, it keeps no changing state of its own: run is const, and whatever
// must last between calls lives in the arena. A negative fillOffset means that there is nothing to
// fill.
struct CopyStep final : Step {
    std::vector<CopyJob> jobs;
    std::int64_t fillOffset = -1, fillCount = 0;
    float fillValue = 0.0f;
    void run(float* arena, std::int64_t) const override {
        // The fill has to come first, because the jobs of a Pad then write the input over part of
        // the filled area.
        if (fillOffset >= 0) std::fill_n(arena + fillOffset, fillCount, fillValue);
        for (const CopyJob& j : jobs) {
            kernels::stridedCopy(arena + j.dst, j.dstStride, j.src.in(arena) + j.srcOffset,
                                 j.srcStride, j.dims, j.rank);
        }
    }
};

struct BinaryStep final : Step {
    kernels::BinOp op{};
    Ref a, b;
    std::int64_t out = 0;
    kernels::BroadcastLoop loop;
    void run(float* arena, std::int64_t) const override {
        kernels::binary(op, a.in(arena), b.in(arena), arena + out, loop);
    }
};

struct UnaryStep final : Step {
    enum class Kind { Relu, Sigmoid, Tanh, Clip, LeakyRelu } kind = Kind::Relu;
    Ref x;
    std::int64_t out = 0, count = 0;
    // For Clip these are the lower and upper bound; for LeakyRelu p0 is the slope and p1 is not
    // used.
    float p0 = 0.0f, p1 = 0.0f;
    void run(float* arena, std::int64_t) const override {
        float* y = arena + out;
        const float* src = x.in(arena);
        // The kernels below work in place, so the input is copied first and stays intact for its
        // other readers.
        if (src != y) std::memcpy(y, src, static_cast<std::size_t>(count) * sizeof(float));
        switch (kind) {
        case Kind::Relu:
            kernels::activate(y, count, Act::Relu);
            break;
        case Kind::Sigmoid:
            kernels::activate(y, count, Act::Sigmoid);
            break;
        case Kind::Tanh:
            kernels::activate(y, count, Act::Tanh);
            break;
        case Kind::Clip:
            kernels::clip(y, count, p0, p1);
            break;
        case Kind::LeakyRelu:
            kernels::leakyRelu(y, count, p0);
            break;
        }
    }
};

struct AffineStep final : Step {
    Ref x, scale, shift;
    std::int64_t out = 0, outer = 0, channels = 0, inner = 0;
    void run(float* arena, std::int64_t) const override {
        kernels::channelAffine(x.in(arena), arena + out, outer, channels, inner, scale.in(arena),
                               shift.in(arena));
    }
};

struct DelayStep final : Step {
    Ref x;
    // frames must be at least 1, since run computes frames - 1 for both the shift and the last
    // slot. The buffer holds frames blocks of size floats, oldest first.
    std::int64_t out = 0, buffer = 0, frames = 0, size = 0, maskUntil = 0;
    void run(float* arena, std::int64_t call) const override {
        float* buf = arena + buffer;
        const auto bytes = static_cast<std::size_t>(size) * sizeof(float);
        // The oldest block goes out before the shift overwrites it. With frames = 2 and inputs a,
        // b, c on calls 0, 1, 2, the buffer is [a, b] after call 1, so call 2 outputs a.
        std::memcpy(arena + out, buf, bytes);
        std::memmove(buf, buf + size, static_cast<std::size_t>(frames - 1) * bytes);
        float* last = buf + (frames - 1) * size;
        // During the first maskUntil calls zeros enter the line instead of the input, while the
        // shift goes on as usual. Those inputs therefore do not show up later.
        if (call < maskUntil)
            std::memset(last, 0, bytes);
        else
            std::memcpy(last, x.in(arena), bytes);
    }
};

// Walks the input once in row-major order with a running multi-index and adds or compares each
// element into its output slot. Reduced axes have output stride 0, so the elements along them meet
// in the same slot.
struct ReduceStep final : Step {
    int mode = 0; // 0 max, 1 sum, 2 mean
    Ref x;
    std::int64_t out = 0, outCount = 0;
    int rank = 0;
    std::int64_t dims[8]{}, outStride[8]{};
    float meanScale = 1.0f;
    void run(float* arena, std::int64_t) const override {
        float* y = arena + out;
        // The start value is the neutral one for the mode: minus infinity for a maximum, zero for
        // a sum or a mean.
        std::fill_n(y, outCount, mode == 0 ? -std::numeric_limits<float>::infinity() : 0.0f);
        const float* src = x.in(arena);
        std::int64_t idx[8] = {};
        std::int64_t i = 0;
        while (true) {
            // For a [2, 3] input reduced over axis 1 the output strides are [1, 0], so element 4,
            // at index (1, 1), lands in slot 1.
            std::int64_t o = 0;
            for (int d = 0; d < rank; ++d)
                o += idx[d] * outStride[d];
            y[o] = mode == 0 ? std::max(y[o], src[i]) : y[o] + src[i];
            ++i;
            int d = rank - 1;
            // Works like an odometer: the last axis advances first and, when it is full, resets
            // and carries to the axis before it. When the carry leaves axis 0, d is -1 and the
            // walk is over. With rank 0 this happens after one element.
            for (; d >= 0; --d) {
                if (++idx[d] < dims[d]) break;
                idx[d] = 0;
            }
            if (d < 0) break;
        }
        if (mode == 2)
            for (std::int64_t k = 0; k < outCount; ++k)
                y[k] *= meanScale;
    }
};

// Runs in two modes. With history == 0 it convolves the whole input of the call. With history > 0
// it takes one new frame per call and convolves over a window of that frame and the history frames
// before it.
struct ConvStep final : Step {
    std::size_t weightBytes() const override {
        return (direct.size() + bias.size()) * sizeof(float);
    }
    Ref x;
    std::int64_t out = 0;
    std::int64_t n = 0, c = 0, h = 0, w = 0, co = 0, group = 1, kh = 1, kw = 1, sh = 1, sw = 1,
                 dh = 1, dw = 1, ph = 0, pw = 0, oh = 0, ow = 0;
    // The offsets are -1 until lowering sets them: window is used when history > 0, col and colRow
    // when the convolution is not depthwise.
    std::int64_t history = 0, window = -1, maskUntil = 0, col = -1, colRow = -1;
    bool depthwise = false;
    std::vector<float> direct; // [co][cg][kh][kw]
    std::vector<float> bias;
    Act act = Act::None;

    void run(float* arena, std::int64_t call) const override {
        const float* in;
        std::int64_t sN, sC, sH, hin;
        if (history > 0) {
            // The window stores time as its outermost axis, [history + 1][n][c][w], so that moving
            // on by one frame is a single memmove. The strides below describe this layout to the
            // kernels in place of the usual batch, channel, height, width order.
            const std::int64_t frame = n * c * w;
            float* win = arena + window;
            const auto frameBytes = static_cast<std::size_t>(frame) * sizeof(float);
            // With history = 2 the window [a, b, c] becomes [b, c, c], and the new frame d then
            // overwrites the last slot, giving [b, c, d]. The ranges overlap, hence memmove.
            std::memmove(win, win + frame, static_cast<std::size_t>(history) * frameBytes);
            if (call < maskUntil)
                std::memset(win + history * frame, 0, frameBytes);
            else
                std::memcpy(win + history * frame, x.in(arena), frameBytes);
            in = win;
            sN = c * w;
            sC = w;
            sH = frame;
            hin = history + 1;
        } else {
            in = x.in(arena);
            sN = c * h * w;
            sC = h * w;
            sH = w;
            hin = h;
        }
        const std::int64_t cg = c / group, cog = co / group, p = oh * ow;
        float* y = arena + out;
        kernels::ConvGeometry geo;
        // A depthwise kernel gets all channels in one call, the grouped path handles one group per
        // call; the channel counts differ accordingly.
        geo.channels = depthwise ? c : cg;
        geo.cStride = sC;
        geo.hStride = sH;
        geo.height = hin;
        geo.width = w;
        geo.outChannels = depthwise ? co : cog;
        geo.outHeight = oh;
        geo.outWidth = ow;
        geo.kh = kh;
        geo.kw = kw;
        geo.sh = sh;
        geo.sw = sw;
        geo.dh = dh;
        geo.dw = dw;
        geo.ph = ph;
        geo.pw = pw;
        const float* b0 = bias.empty() ? nullptr : bias.data();
        if (depthwise) {
            for (std::int64_t b = 0; b < n; ++b) {
                float* dst = y + b * co * p;
                kernels::depthwiseConv(geo, in + b * sN, direct.data(), b0, dst);
                kernels::activate(dst, co * p, act);
            }
            return;
        }
        // Per group: the weights (cog x K, row-major, as stored) times the im2col matrix (K x P,
        // written straight into panels), on top of the bias; rows of the output are contiguous.
        float* cols = arena + col;
        const std::int64_t k = cg * kh * kw;
        for (std::int64_t b = 0; b < n; ++b) {
            for (std::int64_t g = 0; g < group; ++g) {
                kernels::im2colPanels(geo, in + b * sN + g * cg * sC, cols, arena + colRow);
                float* dst = y + (b * co + g * cog) * p;
                // The bias belongs to an output channel, which is a row of this product, whereas
                // MatMulStep hands gemm one bias value per column. So the rows are filled
                // beforehand, the bias argument stays null, and the product is added on top.
                for (std::int64_t o = 0; o < cog; ++o)
                    std::fill_n(dst + o * p, p, b0 ? b0[g * cog + o] : 0.0f);
                kernels::gemm(direct.data() + g * cog * k, k, 1, cog, kernels::Panels{cols, k, p},
                              nullptr, dst, p, 1, act, true);
            }
        }
    }
};

struct ConvTransposeStep final : Step {
    std::size_t weightBytes() const override {
        return (weight.size() + bias.size()) * sizeof(float);
    }
    Ref x;
    std::int64_t out = 0;
    std::int64_t n = 0, c = 0, h = 0, w = 0, co = 0, group = 1, kh = 1, kw = 1, sh = 1, sw = 1,
                 dh = 1, dw = 1, ph = 0, pw = 0, oh = 0, ow = 0;
    std::vector<float> weight; // [c][cog][kh][kw]
    std::vector<float> bias;
    Act act = Act::None;
    void run(float* arena, std::int64_t) const override {
        const float* in = x.in(arena);
        float* y = arena + out;
        const std::int64_t p = oh * ow;
        kernels::ConvGeometry geo;
        geo.channels = c;
        geo.cStride = h * w;
        geo.hStride = w;
        geo.height = h;
        geo.width = w;
        geo.outChannels = co;
        geo.outHeight = oh;
        geo.outWidth = ow;
        geo.kh = kh;
        geo.kw = kw;
        geo.sh = sh;
        geo.sw = sw;
        geo.dh = dh;
        geo.dw = dw;
        geo.ph = ph;
        geo.pw = pw;
        for (std::int64_t b = 0; b < n; ++b) {
            kernels::convTranspose(geo, group, in + b * c * h * w, weight.data(),
                                   bias.empty() ? nullptr : bias.data(), y + b * co * p);
        }
        // Applied once, after the loop over the batches: the outputs lie one behind the other, n *
        // co * p floats in total.
        kernels::activate(y, n * co * p, act);
    }
};

struct MatMulStep final : Step {
    std::size_t weightBytes() const override {
        std::size_t total = bias.size() * sizeof(float);
        for (const auto& matrix : packed)
            total += matrix.bytes();
        return total;
    }
    struct Batch {
        // For a constant second matrix, b is an index into packed; otherwise it is an offset in
        // floats from the start of b.
        std::int64_t a, b, out; // offsets (a, out) and packed index or b offset
    };
    Ref a, b;
    std::int64_t out = 0, m = 0, k = 0, nCols = 0;
    std::int64_t aRow = 0, aCol = 1; // element (i, q) of a batch of A is at i * aRow + q * aCol
    std::vector<Batch> batches;
    // When b is constant: in the plan's weight format for a matrix-vector product (m = 1), in
    // float otherwise.
    std::vector<WeightMatrix> packed;
    std::vector<float> bias;
    Act act = Act::None;
    // A constant second matrix takes the packed kernels, a computed one the plain loops at the
    // end. The choice hangs on packed being filled, so lowering sets either packed or the
    // reference b.
    void run(float* arena, std::int64_t) const override {
        const float* pa = a.in(arena);
        float* y = arena + out;
        for (const Batch& bt : batches) {
            if (!packed.empty()) {
                const WeightMatrix& w = packed[static_cast<std::size_t>(bt.b)];
                const float* b0 = bias.empty() ? nullptr : bias.data();
                // matvec accepts the WeightMatrix in whatever format it was packed, while gemm
                // reads w.f32 directly. Matrices for m > 1 must therefore be packed as Float32,
                // and matmul and gemm in Lowering do so.
                if (m == 1)
                    kernels::matvec(pa + bt.a, aCol, w, b0, y + bt.out, act);
                else
                    kernels::gemm(pa + bt.a, aRow, aCol, m, w.f32, b0, y + bt.out, nCols, 1, act);
                continue;
            }
            const float* pb = b.in(arena) + bt.b;
            for (std::int64_t i = 0; i < m; ++i) {
                float* row = y + bt.out + i * nCols;
                for (std::int64_t j = 0; j < nCols; ++j)
                    row[j] = bias.empty() ? 0.0f : bias[static_cast<std::size_t>(j)];
                // Adds scaled rows of B to the output row, so B is read along its rows and without
                // stride jumps. The bias was put in first, and the activation has to wait until
                // the last term has been added.
                for (std::int64_t q = 0; q < k; ++q) {
                    const float av = pa[bt.a + i * aRow + q * aCol];
                    for (std::int64_t j = 0; j < nCols; ++j)
                        row[j] += av * pb[q * nCols + j];
                }
                kernels::activate(row, nCols, act);
            }
        }
    }
};

struct GruStep final : Step {
    std::size_t weightBytes() const override {
        return w.bytes() + rzr.bytes() + rn.bytes() +
               (wb.size() + rb.size() + h0.size()) * sizeof(float);
    }
    Ref x;
    // state keeps [batch][hidden] floats from call to call. scratch is 7H floats that last for
    // this step alone and are shared by the batches in turn.
    std::int64_t out = 0, batch = 0, inputSize = 0, hidden = 0, state = 0, scratch = 0,
                 maskUntil = 0;
    bool linearBeforeReset = true;
    WeightMatrix w, rzr, rn;   // x -> 3H, h -> 2H (z, r), (r*)h -> H
    std::vector<float> wb, rb; // 3H each
    std::vector<float> h0;     // [batch][hidden]
    // The arena does not hold the initial state until this has run, so it must come before the
    // first call and again before a new sequence starts.
    void reset(float* arena) const override { std::copy(h0.begin(), h0.end(), arena + state); }
    void run(float* arena, std::int64_t call) const override {
        const std::int64_t hs = hidden;
        float* y = arena + out;
        for (std::int64_t b = 0; b < batch; ++b) {
            float* h = arena + state + b * hs;
            // A masked call leaves the state as it is and repeats it as output, so inputs during
            // the warm-up do not affect the recurrence.
            if (call < maskUntil) {
                std::memcpy(y + b * hs, h, static_cast<std::size_t>(hs) * sizeof(float));
                continue;
            }
            float* gx = arena + scratch; // 3H
            float* gh = gx + 3 * hs;     // 2H, then H
            float* gn = gh + 2 * hs;     // H
            float* tmp = gn + hs;        // H
            // One product yields the input part of both gates and of the candidate. The first 2H
            // values then receive the recurrent part; the last H values stay without it until the
            // reset gate is known.
            kernels::matvec(x.in(arena) + b * inputSize, 1, w, wb.data(), gx, Act::None);
            kernels::matvec(h, 1, rzr, rb.data(), gh, Act::None);
            for (std::int64_t i = 0; i < 2 * hs; ++i)
                gx[i] += gh[i];
            // Covers just the two gates. The last H values of gx belong to the candidate and go
            // through tanh further down.
            kernels::sigmoidArray(gx, gx, 2 * hs); // z then r
            const float* z = gx;
            const float* r = gx + hs;
            // The two variants differ in where the reset gate acts: here on the product of the
            // recurrent matrix and the state, bias included, in the other branch on the state
            // before it is multiplied.
            if (linearBeforeReset) {
                kernels::matvec(h, 1, rn, rb.data() + 2 * hs, gn, Act::None);
                for (std::int64_t i = 0; i < hs; ++i)
                    tmp[i] = gx[2 * hs + i] + r[i] * gn[i];
            } else {
                for (std::int64_t i = 0; i < hs; ++i)
                    tmp[i] = r[i] * h[i];
                kernels::matvec(tmp, 1, rn, rb.data() + 2 * hs, gn, Act::None);
                for (std::int64_t i = 0; i < hs; ++i)
                    tmp[i] = gx[2 * hs + i] + gn[i];
            }
            kernels::tanhArray(tmp, tmp, hs);
            // The state is overwritten only now, after the products have read the old one. An
            // update gate of 1 keeps the old value: z = 0.25, candidate 0.8 and h = 0.4 give 0.6 +
            // 0.1 = 0.7.
            for (std::int64_t i = 0; i < hs; ++i)
                h[i] = (1.0f - z[i]) * tmp[i] + z[i] * h[i];
            std::memcpy(y + b * hs, h, static_cast<std::size_t>(hs) * sizeof(float));
        }
    }
};

// ---- lowering -------------------------------------------------------------------------------

class Lowering {
public:
    // Half floats only where the kernels convert them in hardware: elsewhere they would cost
    // more than the float weights they replace.
    Lowering(const PGraph& g, WeightFormat format)
        : m_g(g),
          m_format(format == WeightFormat::Float16 && !kernels::halfInHardware()
                       ? WeightFormat::Float32
                       : format),
          m_offset(g.values.size(), -1) {}

    // Plans memory and emits steps in the same walk over the nodes, so the order of the nodes is
    // the order of execution. Inputs are placed first, then each node frees what earlier nodes
    // were the last to read, takes its buffers and returns its scratch.
    std::unique_ptr<Plan::Impl> build() {
        auto plan = std::make_unique<Plan::Impl>();
        m_plan = plan.get();
        planLifetimes();
        for (int id : m_g.inputs) {
            m_offset[static_cast<std::size_t>(id)] = alloc(count(id));
            m_plan->inputOffsets.push_back(m_offset[static_cast<std::size_t>(id)]);
            m_plan->inputShapes.push_back(Shape(val(id).shape));
        }
        for (std::size_t i = 0; i < m_g.nodes.size(); ++i) {
            // Must come before lower, so that the node can reuse the buffers that have just become
            // free.
            releaseBefore(static_cast<std::int64_t>(i));
            lower(m_g.nodes[i]);
            // The scratch goes back after the step has its buffers, so it cannot overlap the
            // step's own output, yet the next node may take it.
            for (const auto& [off, size] : m_temps)
                give(off, size);
            m_temps.clear();
        }
        for (int id : m_g.outputs) {
            // Selected outputs are resolved after the last node, when each computed one has its
            // offset. A selected constant refers to the plan's copy and has delay 0.
            m_plan->outputs.push_back(ref(id));
            m_plan->outputShapes.push_back(Shape(val(id).shape));
            m_plan->outputDelays.push_back(val(id).isConst ? 0 : val(id).delay);
        }
        // m_next only grows, so its final value is the size that the arena must have.
        m_plan->arenaFloats = m_next;
        return plan;
    }

private:
    const PGraph& m_g;
    WeightFormat m_format; // of the matrix-vector products' constant weights
    // Arena offset per value, -1 until it is placed. Constants keep -1, because ref serves them
    // from outside the arena.
    std::vector<std::int64_t> m_offset;
    // Constants already copied into the plan, by value id, so that several readers share one copy.
    std::map<int, const float*> m_const;
    std::int64_t m_next = 0;
    Plan::Impl* m_plan = nullptr;

    // Buffer reuse: a value's buffer (shared with the values that alias it, its "root") returns to
    // the free list after the last node that reads it; kept memories, inputs and selected outputs
    // never do; a step's scratch returns right after the step.
    std::vector<int> m_root;
    // Index of the last node that reads a root, or -1 if no node does. Selected outputs get
    // INT64_MAX, which no node index exceeds.
    std::vector<std::int64_t> m_lastUse;
    std::vector<std::pair<int, std::int64_t>> m_live;           // (root, size)
    std::vector<std::pair<std::int64_t, std::int64_t>> m_free;  // (offset, size), by offset
    std::vector<std::pair<std::int64_t, std::int64_t>> m_temps; // this step's scratch

    const PValue& val(int id) const { return m_g.values.at(static_cast<std::size_t>(id)); }
    std::int64_t count(int id) const { return product(val(id).shape); }

    static std::int64_t rounded(std::int64_t floats) {
        // Rounds up to a multiple of 16 floats: 1 gives 16, 17 gives 32. An empty value still gets
        // a block of 16, so its offset is not shared with another live block.
        return (std::max<std::int64_t>(floats, 1) + 15) / 16 * 16; // 64-byte steps
    }

    void planLifetimes() {
        const std::size_t nv = m_g.values.size();
        m_root.resize(nv);
        for (std::size_t v = 0; v < nv; ++v)
            m_root[v] = static_cast<int>(v);
        m_lastUse.assign(nv, -1);
        // Chains of aliases resolve in one pass because the nodes are ordered with producers
        // first: the root of the input is final when the alias is reached.
        for (const PNode& n : m_g.nodes) {
            if (n.op == "Alias") {
                m_root[static_cast<std::size_t>(n.outputs[0])] =
                    m_root[static_cast<std::size_t>(n.inputs[0])];
            }
        }
        for (std::size_t i = 0; i < m_g.nodes.size(); ++i) {
            for (int id : m_g.nodes[i].inputs) {
                if (id < 0) continue;
                auto& last =
                    m_lastUse[static_cast<std::size_t>(m_root[static_cast<std::size_t>(id)])];
                // A read through an alias counts for the root, since both share one buffer.
                // Otherwise the buffer could be handed out while the alias is still waiting to be
                // read.
                last = std::max(last, static_cast<std::int64_t>(i));
            }
        }
        for (int id : m_g.outputs) {
            m_lastUse[static_cast<std::size_t>(m_root[static_cast<std::size_t>(id)])] = INT64_MAX;
        }
    }

    // A block that is never given back.
    std::int64_t alloc(std::int64_t floats) {
        const std::int64_t at = m_next;
        m_next += rounded(floats);
        return at;
    }

    // First fit from the free list, else the end of the arena.
    std::int64_t take(std::int64_t floats) {
        const std::int64_t size = rounded(floats);
        for (auto it = m_free.begin(); it != m_free.end(); ++it) {
            if (it->second < size) continue;
            const std::int64_t at = it->first;
            // The block is cut from the front and the rest stays in the list at the same place, so
            // the order by offset holds. A request for 20 floats from the hole (0, 48) takes 32,
            // returns 0 and leaves (32, 16).
            it->first += size;
            it->second -= size;
            if (it->second == 0) m_free.erase(it);
            return at;
        }
        return alloc(size);
    }

    // Keeps the list sorted and joins neighbours that touch, so that small holes grow back into
    // large ones. The size must be the rounded one that was taken, or part of the block would be
    // lost or freed twice.
    void give(std::int64_t off, std::int64_t size) {
        auto it =
            std::lower_bound(m_free.begin(), m_free.end(), std::make_pair(off, std::int64_t{0}));
        it = m_free.insert(it, {off, size});
        // The following block is joined first, so that the second merge hands the combined size to
        // the block before. With (0, 16) and (48, 16) free, giving back (16, 32) first makes (16,
        // 48) and then (0, 64).
        if (it + 1 != m_free.end() && it->first + it->second == (it + 1)->first) {
            it->second += (it + 1)->second;
            m_free.erase(it + 1);
        }
        if (it != m_free.begin() && (it - 1)->first + (it - 1)->second == it->first) {
            (it - 1)->second += it->second;
            m_free.erase(it);
        }
    }

    std::int64_t allocTemp(std::int64_t floats) {
        const std::int64_t at = take(floats);
        m_temps.emplace_back(at, rounded(floats));
        return at;
    }

    void releaseBefore(std::int64_t node) {
        for (auto it = m_live.begin(); it != m_live.end();) {
            // Strictly less: a value read by this very node keeps its buffer until the next one.
            // The node's output therefore cannot land on its own input, which steps such as
            // DelayStep count on when they write before they have read x.
            if (m_lastUse[static_cast<std::size_t>(it->first)] < node) {
                // The live list holds only values that got their buffer from outBuffer. Inputs,
                // kept memories and scratch are not in it and cannot be released here.
                give(m_offset[static_cast<std::size_t>(it->first)], it->second);
                it = m_live.erase(it);
            } else {
                ++it;
            }
        }
    }

    Ref ref(int id) {
        const PValue& v = val(id);
        if (v.isConst) {
            auto it = m_const.find(id);
            if (it != m_const.end()) return {it->second, -1};
            // The data sits in its own heap vector, so the pointer stays valid while the list of
            // constants grows. The copy also frees the plan from the graph's lifetime.
            m_plan->constants.push_back(std::make_unique<std::vector<float>>(v.data));
            const float* p = m_plan->constants.back()->data();
            m_const[id] = p;
            return {p, -1};
        }
        const std::int64_t off = m_offset.at(static_cast<std::size_t>(id));
        if (off < 0)
            fail("Internal error: the value '" + v.name + "' is read before it is computed.");
        return {nullptr, off};
    }

    // For values computed by a step. The buffer joins the live list at once, so a value that no
    // node reads is released before the next node. The id must not be negative: at() would throw.
    std::int64_t outBuffer(int id) {
        auto& off = m_offset.at(static_cast<std::size_t>(id));
        off = take(count(id));
        m_live.emplace_back(id, rounded(count(id)));
        return off;
    }

    void add(std::unique_ptr<Step> s) { m_plan->steps.push_back(std::move(s)); }

    // Returns a reference into the graph, which is good while lowering runs; the steps copy or
    // pack what they keep. A missing input, with a negative id, gets the same message as a
    // computed one.
    const std::vector<float>& constData(const PNode& n, int id, const char* what) const {
        if (id < 0 || !val(id).isConst)
            fail("Node '" + n.name + "': its " + what + " must be a constant.");
        return val(id).data;
    }

    void lower(const PNode& n) {
        const std::string& op = n.op;
        // No step is emitted: the output takes the offset of its input, and the two share a
        // buffer. A constant has no offset in the arena, so it cannot be aliased this way.
        if (op == "Alias") {
            const int x = n.inputs[0];
            const int y = n.outputs[0];
            if (val(x).isConst) fail("Node '" + n.name + "': internal error, alias of a constant.");
            m_offset[static_cast<std::size_t>(y)] = m_offset.at(static_cast<std::size_t>(x));
            return;
        }
        if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") return binary(n);
        if (op == "Relu" || op == "Sigmoid" || op == "Tanh" || op == "Clip" || op == "LeakyRelu") {
            auto s = std::make_unique<UnaryStep>();
            using K = UnaryStep::Kind;
            s->kind = op == "Relu"      ? K::Relu
                      : op == "Sigmoid" ? K::Sigmoid
                      : op == "Tanh"    ? K::Tanh
                      : op == "Clip"    ? K::Clip
                                        : K::LeakyRelu;
            s->x = ref(n.inputs[0]);
            s->count = count(n.outputs[0]);
            s->out = outBuffer(n.outputs[0]);
            s->p0 = op == "Clip" ? n.f("min") : n.f("alpha", 0.01f);
            s->p1 = n.f("max");
            return add(std::move(s));
        }
        if (op == "ChannelAffine") {
            auto s = std::make_unique<AffineStep>();
            const Dims& shape = val(n.inputs[0]).shape;
            s->x = ref(n.inputs[0]);
            s->scale = ref(n.inputs[1]);
            s->shift = ref(n.inputs[2]);
            s->outer = shape.at(0);
            s->channels = shape.size() > 1 ? shape[1] : 1;
            s->inner = product(shape, 2);
            s->out = outBuffer(n.outputs[0]);
            return add(std::move(s));
        }
        if (op == "Delay") {
            auto s = std::make_unique<DelayStep>();
            s->x = ref(n.inputs[0]);
            s->frames = n.i("frames");
            s->size = count(n.inputs[0]);
            s->maskUntil = n.i("maskUntil");
            // Taken with alloc and not with take: the past frames must survive from call to call,
            // so the block must not enter the free list.
            s->buffer = alloc(s->frames * s->size);
            s->out = outBuffer(n.outputs[0]);
            return add(std::move(s));
        }
        if (op == "Transpose" || op == "Slice" || op == "Concat" || op == "Split" || op == "Pad" ||
            op == "Expand" || op == "Gather") {
            return copy(n);
        }
        if (op == "ReduceMax" || op == "ReduceSum" || op == "ReduceMean") return reduce(n);
        if (op == "Conv") return conv(n);
        if (op == "ConvTranspose") return convTranspose(n);
        if (op == "MatMul") return matmul(n);
        if (op == "Gemm") return gemm(n);
        if (op == "GRU") return gru(n);
        fail("Node '" + n.name + "' (" + op + "): the operator cannot be planned.");
    }

    // Turns the broadcast into nested loops with one stride per operand and axis, then joins axes
    // to keep the loops few and long.
    void binary(const PNode& n) {
        auto s = std::make_unique<BinaryStep>();
        s->op = n.op == "Add"   ? kernels::BinOp::Add
                : n.op == "Sub" ? kernels::BinOp::Sub
                : n.op == "Mul" ? kernels::BinOp::Mul
                                : kernels::BinOp::Div;
        const Dims& out = val(n.outputs[0]).shape;
        const Dims& a = val(n.inputs[0]).shape;
        const Dims& b = val(n.inputs[1]).shape;
        const Dims os = contiguousStrides(out), as = contiguousStrides(a),
                   bs = contiguousStrides(b);
        // Per output axis, the strides of each operand (0 where broadcast), then merge axes that
        // are contiguous for all three.
        std::vector<std::array<std::int64_t, 4>> axes;
        for (std::size_t i = 0; i < out.size(); ++i) {
            auto strideOf = [&](const Dims& sh, const Dims& st) -> std::int64_t {
                const std::size_t shift = out.size() - sh.size();
                // Shapes are aligned at their last axis. An axis that the operand lacks, or has
                // with length 1, gets stride 0, so the same element is used along the whole output
                // axis.
                if (i < shift || sh[i - shift] == 1) return 0;
                return st[i - shift];
            };
            // Axes of length 1 add no iterations, and leaving them out lets their neighbours
            // merge.
            if (out[i] == 1) continue;
            std::array<std::int64_t, 4> ax{out[i], strideOf(a, as), strideOf(b, bs), os[i]};
            if (!axes.empty()) {
                auto& p = axes.back();
                // The previous axis can absorb this one if its step equals a full run of this axis
                // in all three arrays. For a = [2, 3, 4] and b = [4], the first two axes {2, 12,
                // 0, 12} and {3, 4, 0, 4} join to {6, 4, 0, 4}; the last has stride 1 in b and
                // stays apart.
                if (p[1] == ax[1] * ax[0] && p[2] == ax[2] * ax[0] && p[3] == ax[3] * ax[0]) {
                    p = {p[0] * ax[0], ax[1], ax[2], ax[3]};
                    continue;
                }
            }
            axes.push_back(ax);
        }
        // A single element is left without axes, so one loop of length 1 stands in for them.
        if (axes.empty()) axes.push_back({1, 0, 0, 1});
        // The limit applies after merging, so a node with more axes still passes if enough of them
        // join.
        if (axes.size() > 8) fail("Node '" + n.name + "': too many axes.");
        s->loop.rank = static_cast<int>(axes.size());
        for (std::size_t i = 0; i < axes.size(); ++i) {
            s->loop.dims[i] = axes[i][0];
            s->loop.aStride[i] = axes[i][1];
            s->loop.bStride[i] = axes[i][2];
            s->loop.outStride[i] = axes[i][3];
        }
        s->a = ref(n.inputs[0]);
        s->b = ref(n.inputs[1]);
        s->out = outBuffer(n.outputs[0]);
        add(std::move(s));
    }

    // Sets the extents and strides and leaves src, srcOffset and dst to the caller. Both stride
    // lists need at least as many entries as dims.
    static void setJob(CopyJob& j, const Dims& dims, const Dims& srcStride, const Dims& dstStride) {
        if (dims.size() > 8) fail("Too many axes in a copy.");
        j.rank = static_cast<int>(dims.size());
        for (std::size_t i = 0; i < dims.size(); ++i) {
            j.dims[i] = dims[i];
            j.srcStride[i] = srcStride[i];
            j.dstStride[i] = dstStride[i];
        }
    }

    void copy(const PNode& n) {
        auto s = std::make_unique<CopyStep>();
        const int x = n.inputs[0];
        const Dims& in = val(x).shape;
        const Dims is = contiguousStrides(in);
        if (n.op == "Concat") {
            const Dims& out = val(n.outputs[0]).shape;
            const Dims os = contiguousStrides(out);
            const std::int64_t dst = outBuffer(n.outputs[0]);
            // Cast straight to an unsigned index, so the axis must already be non-negative here.
            const auto axis = static_cast<std::size_t>(n.i("axis"));
            std::int64_t at = 0;
            for (int id : n.inputs) {
                CopyJob j;
                j.src = ref(id);
                // One job per input, shifted along the axis by the lengths of the inputs before
                // it. Joining [2, 3] and [2, 2] on axis 1 gives output strides [5, 1], so the
                // second job starts at float 3 and steps 5 per row.
                j.dst = dst + at * os[axis];
                setJob(j, val(id).shape, contiguousStrides(val(id).shape), os);
                at += val(id).shape[axis];
                s->jobs.push_back(j);
            }
            return add(std::move(s));
        }
        if (n.op == "Split") {
            const auto axis = static_cast<std::size_t>(n.i("axis"));
            std::int64_t at = 0;
            for (int id : n.outputs) {
                if (id < 0) continue;
                const Dims& out = val(id).shape;
                CopyJob j;
                j.src = ref(x);
                j.srcOffset = at * is[axis];
                j.dst = outBuffer(id);
                setJob(j, out, is, contiguousStrides(out));
                at += out[axis];
                s->jobs.push_back(j);
            }
            return add(std::move(s));
        }
        const int y = n.outputs[0];
        const Dims& out = val(y).shape;
        const Dims os = contiguousStrides(out);
        const std::int64_t dst = outBuffer(y);
        CopyJob j;
        j.src = ref(x);
        j.dst = dst;
        if (n.op == "Transpose") {
            const auto& perm = n.ints("perm");
            Dims ss;
            for (auto p : perm)
                ss.push_back(is.at(static_cast<std::size_t>(p)));
            setJob(j, out, ss, os);
        } else if (n.op == "Slice") {
            const auto& begin = n.ints("begin");
            const auto& step = n.ints("step");
            Dims ss(in.size());
            for (std::size_t i = 0; i < in.size(); ++i) {
                // The step is folded into the stride and the begin into the offset, so a backward
                // slice needs no case of its own: begin 4 with step -2 and three outputs reads the
                // elements 4, 2, 0. The number of elements comes from the output shape.
                ss[i] = is[i] * step[i];
                j.srcOffset += begin[i] * is[i];
            }
            setJob(j, out, ss, os);
        } else if (n.op == "Pad") {
            const auto& pads = n.ints("pads");
            // Fills the whole output with the pad value and then copies the input into it. Only
            // the leading pads are needed, for the start position; the trailing ones are already
            // contained in the output's size.
            s->fillOffset = dst;
            s->fillCount = count(y);
            s->fillValue = n.f("value");
            for (std::size_t i = 0; i < in.size(); ++i)
                j.dst += pads[i] * os[i];
            setJob(j, in, is, os);
        } else if (n.op == "Expand") {
            Dims ss(out.size(), 0);
            const std::size_t shift = out.size() - in.size();
            for (std::size_t i = 0; i < in.size(); ++i)
                ss[i + shift] = in[i] == 1 ? 0 : is[i];
            setJob(j, out, ss, os);
        } else { // Gather
            const auto axis = static_cast<std::size_t>(n.i("axis"));
            const auto& indices = n.ints("indices");
            // The output has one axis less than the input plus the axes of the indices. So 0 means
            // a scalar index, whose axis vanishes, and 1 means a list, whose axis stays.
            const std::size_t idxRank = out.size() + 1 - in.size();
            if (idxRank > 1)
                fail("Node '" + n.name + "': indices of rank above 1 are not supported.");
            Dims dims = in, ds(in.size(), 0);
            // Each index becomes a job that copies a slice of length 1 along the axis. For a [3,
            // 4] input, axis 0 and indices 2 and 0, the jobs read from floats 8 and 0 and write to
            // floats 0 and 4.
            dims[axis] = 1;
            for (std::size_t i = 0; i < in.size(); ++i) {
                if (i < axis)
                    ds[i] = os[i];
                else if (i > axis)
                    ds[i] = os[i - 1 + idxRank];
            }
            for (std::size_t q = 0; q < indices.size(); ++q) {
                CopyJob jq = j;
                jq.srcOffset = indices[q] * is[axis];
                jq.dst = dst + (idxRank == 1 ? static_cast<std::int64_t>(q) * os[axis] : 0);
                setJob(jq, dims, is, ds);
                s->jobs.push_back(jq);
            }
            return add(std::move(s));
        }
        s->jobs.push_back(j);
        add(std::move(s));
    }

    void reduce(const PNode& n) {
        auto s = std::make_unique<ReduceStep>();
        const Dims& in = val(n.inputs[0]).shape;
        // The output with the reduced axes kept (length 1); the same data whether or not the
        // node keeps them.
        Dims out = in;
        for (auto a : n.ints("axes"))
            out[static_cast<std::size_t>(a)] = 1;
        const Dims os = contiguousStrides(out);
        s->mode = n.op == "ReduceMax" ? 0 : n.op == "ReduceSum" ? 1 : 2;
        s->x = ref(n.inputs[0]);
        s->rank = static_cast<int>(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            s->dims[i] = in[i];
            // Stride 0 collapses a reduced axis. An axis that had length 1 from the start gets 0
            // too, which changes nothing, as its index stays 0.
            s->outStride[i] = out[i] == 1 ? 0 : os[i];
        }
        s->outCount = count(n.outputs[0]);
        // One over the number of elements per output slot: 2 outputs from a [2, 3] input give 2 /
        // 6, a third. Run uses it for the mean alone.
        s->meanScale =
            static_cast<float>(static_cast<double>(s->outCount) / static_cast<double>(product(in)));
        s->out = outBuffer(n.outputs[0]);
        add(std::move(s));
    }

    // Shared by both convolution steps, which name these fields alike. It also reserves the output
    // buffer, so a step must call it once only.
    template <class S> void geometry(const PNode& n, S& s) {
        const Dims& in = val(n.inputs[0]).shape;
        const Dims& out = val(n.outputs[0]).shape;
        s.n = in[0];
        s.c = in[1];
        s.h = in[2];
        // Without a fourth axis the width is 1 and the data is treated as two-dimensional. The
        // kernel, stride, dilation and pad lists still need two entries, because both are read
        // below.
        s.w = in.size() > 3 ? in[3] : 1;
        s.co = out[1];
        s.oh = out[2];
        s.ow = out.size() > 3 ? out[3] : 1;
        s.group = n.i("group", 1);
        const auto& k = n.ints("kernel");
        const auto& st = n.ints("strides");
        const auto& d = n.ints("dilations");
        const auto& p = n.ints("pads");
        s.kh = k[0];
        s.kw = k[1];
        s.sh = st[0];
        s.sw = st[1];
        s.dh = d[0];
        s.dw = d[1];
        // Just the leading pads are kept; the trailing ones have their effect through the output
        // size taken from the shape.
        s.ph = p[0];
        s.pw = p[1];
        s.act = actOf(n);
        if (n.inputs.size() > 2 && n.inputs[2] >= 0) s.bias = constData(n, n.inputs[2], "bias");
        s.x = ref(n.inputs[0]);
        s.out = outBuffer(n.outputs[0]);
    }

    void conv(const PNode& n) {
        auto s = std::make_unique<ConvStep>();
        geometry(n, *s);
        // The convolution kernels keep per-column ranges for at most 16 kernel columns.
        if (s->kw > 16)
            fail("Node '" + n.name + "' (Conv): kernels wider than 16 are not supported.");
        const std::vector<float>& wt = constData(n, n.inputs[1], "weight");
        const std::int64_t cg = s->c / s->group, kk = s->kh * s->kw;
        s->history = n.i("history");
        s->maskUntil = n.i("maskUntil");
        // The window has room for the history and the new frame and outlives the call, so it comes
        // from alloc. Its frames have n * c * w floats, without the height: the input must bring
        // one row per call.
        if (s->history > 0) s->window = alloc((s->history + 1) * s->n * s->c * s->w);
        // One input channel per group. This also covers an input with a single channel and no
        // grouping, whatever the number of output channels.
        s->depthwise = cg == 1;
        s->direct = wt; // [co][cg][kh][kw]: row-major cog x (cg * kh * kw) per group
        if (!s->depthwise) {
            // The number of positions is rounded up to whole panels. A kPanel of 8 would turn 20
            // positions into 3 panels with room for 24 columns. Depthwise convolutions skip this
            // matrix and take no scratch.
            const std::int64_t panels = (s->oh * s->ow + kernels::kPanel - 1) / kernels::kPanel;
            s->col = allocTemp(panels * kernels::kPanel * cg * kk);
            s->colRow = allocTemp(panels * kernels::kPanel);
        }
        // The count is per call, and with a history a call yields one new output row. With n = 1,
        // co = 16, ow = 32, cg = 8 and a kernel of 6 weights it adds 16 * 32 * 8 * 6 = 24576.
        const std::int64_t hk = s->history > 0 ? 1 : s->oh;
        m_plan->macs += s->n * s->co * hk * s->ow * cg * kk;
        add(std::move(s));
    }

    void convTranspose(const PNode& n) {
        auto s = std::make_unique<ConvTransposeStep>();
        geometry(n, *s);
        if (s->kw > 16)
            fail("Node '" + n.name + "' (ConvTranspose): kernels wider than 16 are not supported.");
        s->weight = constData(n, n.inputs[1], "weight");
        // Counted from the input side: each input element is spread over a whole kernel for the co
        // / group output channels of its group.
        m_plan->macs += s->n * s->c * s->h * s->w * (s->co / s->group) * s->kh * s->kw;
        add(std::move(s));
    }

    // Works out the broadcast over the batch axes here, so that run merely goes through a list of
    // offsets. Both operands need at least two axes, as the last two are the matrix.
    void matmul(const PNode& n) {
        auto s = std::make_unique<MatMulStep>();
        const int ia = n.inputs[0], ib = n.inputs[1];
        const Dims& a = val(ia).shape;
        const Dims& b = val(ib).shape;
        const Dims& out = val(n.outputs[0]).shape;
        s->m = a[a.size() - 2];
        s->k = a.back();
        s->aRow = s->k;
        s->nCols = b.back();
        const Dims outBatch(out.begin(), out.end() - 2);
        const Dims aBatch(a.begin(), a.end() - 2), bBatch(b.begin(), b.end() - 2);
        const Dims aStr = contiguousStrides(aBatch), bStr = contiguousStrides(bBatch);
        const std::int64_t batches = product(outBatch);
        Dims idx(outBatch.size(), 0);
        for (std::int64_t q = 0; q < batches; ++q) {
            std::int64_t ao = 0, bo = 0;
            for (std::size_t i = 0; i < outBatch.size(); ++i) {
                const std::size_t sa = outBatch.size() - aBatch.size(),
                                  sb = outBatch.size() - bBatch.size();
                // ao and bo count matrices, not floats; broadcast axes add nothing. With batch
                // shapes [3] for A and [2, 1] for B, q = 4 is index (1, 1) and pairs matrix 1 of A
                // with matrix 1 of B.
                if (i >= sa && aBatch[i - sa] != 1) ao += idx[i] * aStr[i - sa];
                if (i >= sb && bBatch[i - sb] != 1) bo += idx[i] * bStr[i - sb];
            }
            const bool packed = val(ib).isConst;
            s->batches.push_back(
                {ao * s->m * s->k, packed ? bo : bo * s->k * s->nCols, q * s->m * s->nCols});
            for (std::size_t i = outBatch.size(); i-- > 0;) {
                if (++idx[i] < outBatch[i]) break;
                idx[i] = 0;
            }
        }
        if (val(ib).isConst) {
            const std::vector<float>& bd = val(ib).data;
            // Packs each stored matrix once, even if broadcasting uses it for several batches, and
            // in storage order, so that the indices in the batch list fit.
            for (std::int64_t q = 0; q < product(bBatch); ++q) {
                s->packed.push_back(WeightMatrix::pack(bd.data() + q * s->k * s->nCols, s->k,
                                                       s->nCols, s->nCols, 1,
                                                       s->m == 1 ? m_format
                                                                 : WeightFormat::Float32));
            }
        } else {
            s->b = ref(ib);
        }
        if (n.inputs.size() > 2 && n.inputs[2] >= 0) s->bias = constData(n, n.inputs[2], "bias");
        s->act = actOf(n);
        // The weights were packed into the step, so a constant second matrix does not go through
        // ref and takes no second copy in the plan.
        s->a = ref(ia);
        s->out = outBuffer(n.outputs[0]);
        m_plan->macs += batches * s->m * s->k * s->nCols;
        add(std::move(s));
    }

    // Lowers to the same step as MatMul with a single batch. The transpositions become strides and
    // the two factors are multiplied into the constants, so nothing of them is left to do at run
    // time.
    void gemm(const PNode& n) {
        auto s = std::make_unique<MatMulStep>();
        const Dims& a = val(n.inputs[0]).shape;
        const Dims& b = val(n.inputs[1]).shape;
        const std::vector<float>& bd = constData(n, n.inputs[1], "second matrix");
        const bool tb = n.i("transB") != 0;
        const bool ta = n.i("transA") != 0;
        s->m = ta ? a[1] : a[0];
        s->k = ta ? a[0] : a[1];
        // A transposed A is stored as k rows of m, so element (i, q) lies at i + q * m.
        s->aRow = ta ? 1 : s->k;
        s->aCol = ta ? s->m : 1;
        s->nCols = tb ? b[0] : b[1];
        std::vector<float> scaled(bd);
        for (float& v : scaled)
            v *= n.f("alpha", 1.0f);
        const WeightFormat format = s->m == 1 ? m_format : WeightFormat::Float32;
        s->packed.push_back(
            tb ? WeightMatrix::pack(scaled.data(), s->k, s->nCols, 1, s->k, format)
               : WeightMatrix::pack(scaled.data(), s->k, s->nCols, s->nCols, 1, format));
        s->batches.push_back({0, 0, 0});
        if (n.inputs.size() > 2 && n.inputs[2] >= 0) {
            const std::vector<float>& c = constData(n, n.inputs[2], "bias");
            const float beta = n.f("beta", 1.0f);
            // A single bias value is spread over the columns, because the step expects either no
            // bias or one value per column.
            if (c.size() == 1)
                s->bias.assign(static_cast<std::size_t>(s->nCols), c[0] * beta);
            else if (static_cast<std::int64_t>(c.size()) == s->nCols)
                for (float v : c)
                    s->bias.push_back(v * beta);
            else
                fail("Node '" + n.name +
                     "' (Gemm): the bias must hold one value or one per column.");
        }
        s->act = actOf(n);
        s->a = ref(n.inputs[0]);
        s->out = outBuffer(n.outputs[0]);
        m_plan->macs += s->m * s->k * s->nCols;
        add(std::move(s));
    }

    void gru(const PNode& n) {
        auto s = std::make_unique<GruStep>();
        const Dims& x = val(n.inputs[0]).shape; // [1, batch, input]
        s->batch = x[1];
        s->inputSize = x[2];
        s->hidden = n.i("hidden");
        const std::int64_t hs = s->hidden;
        s->linearBeforeReset = n.i("linearBeforeReset") != 0;
        s->maskUntil = n.i("maskUntil");
        const std::vector<float>& w = constData(n, n.inputs[1], "input weights");     // [1, 3H, I]
        const std::vector<float>& r = constData(n, n.inputs[2], "recurrent weights"); // [1, 3H, H]
        // Checked before packing, which would otherwise read past the end. Weights for two
        // directions have twice the size and fail here as well.
        if (static_cast<std::int64_t>(w.size()) != 3 * hs * s->inputSize ||
            static_cast<std::int64_t>(r.size()) != 3 * hs * hs) {
            fail("Node '" + n.name +
                 "' (GRU): only one direction with matching weights is supported.");
        }
        // The weights are stored one output per row, whereas the kernels multiply a row vector
        // from the left. The strides 1 and inputSize make pack read them transposed.
        s->w = WeightMatrix::pack(w.data(), s->inputSize, 3 * hs, 1, s->inputSize, m_format);
        s->rzr = WeightMatrix::pack(r.data(), hs, 2 * hs, 1, hs, m_format);
        // The first 2H rows feed the two gates and the last H rows the candidate. They are packed
        // apart because the reset gate has to act between the two products. For H = 4 this part
        // starts at float 32.
        s->rn = WeightMatrix::pack(r.data() + 2 * hs * hs, hs, hs, 1, hs, m_format);
        s->wb.assign(static_cast<std::size_t>(3 * hs), 0.0f);
        s->rb.assign(static_cast<std::size_t>(3 * hs), 0.0f);
        if (n.inputs.size() > 3 && n.inputs[3] >= 0) {
            const std::vector<float>& b = constData(n, n.inputs[3], "biases");
            // The constant is read as 6H values, the input biases first and the recurrent ones
            // after them. Without it both stay zero.
            std::copy(b.begin(), b.begin() + 3 * hs, s->wb.begin());
            std::copy(b.begin() + 3 * hs, b.begin() + 6 * hs, s->rb.begin());
        }
        s->h0.assign(static_cast<std::size_t>(s->batch * hs), 0.0f);
        if (n.inputs.size() > 4 && n.inputs[4] >= 0) {
            const std::vector<float>& h0 = constData(n, n.inputs[4], "initial state");
            if (h0.size() != s->h0.size())
                fail("Node '" + n.name + "' (GRU): the initial state does not match.");
            s->h0 = h0;
        }
        s->x = ref(n.inputs[0]);
        // The state persists between calls and comes from alloc; the 7H of scratch are 3H for the
        // input product, 2H for the gates, H for the recurrent product and H for the candidate.
        s->state = alloc(s->batch * hs);
        s->scratch = allocTemp(7 * hs);
        // Tested before outBuffer, which cannot take a negative id.
        if (n.outputs.empty() || n.outputs[0] < 0)
            fail("Node '" + n.name + "' (GRU): its sequence output is not used.");
        s->out = outBuffer(n.outputs[0]);
        m_plan->macs += s->batch * 3 * hs * (s->inputSize + hs);
        add(std::move(s));
    }
};

} // namespace

// The Lowering object lives for this one call and refers to g during it. The plan keeps its own
// copies of constants, weights and biases, so it does not need the graph afterwards.
std::unique_ptr<Plan::Impl> buildPlan(const PGraph& g, kernels::WeightFormat format) {
    return Lowering(g, format).build();
}

} // namespace calmora::nn::detail
