// Conversion of a typed graph into one that advances by one frame per call.
//
// The graph is typed twice, with two lengths of the streaming axis. A value whose shape differs
// between the two typings in exactly one axis, by exactly the difference of the lengths, carries
// time on that axis; a value that is computable in both typings and equal is a constant. Every
// runtime value then gets a per-call shape (time axis of length 1) and a delay d: the frame it
// holds at call t is the batch frame t - d.
//
// Reading across time is allowed only where it streams: a pad at the start of the time axis lowers
// the delay (its zero frames become the zeroed history of whatever reads the past); a slice that
// drops the first s frames raises it by s; a convolution with a time kernel keeps the last
// (k - 1) * dilation frames of its input; a GRU keeps its hidden state. Inputs of one node with
// different delays are aligned by delay lines. `validFrom` is the first call at which a value holds
// real data: before it, memories record zero frames (the batch network's padding) instead of the
// value, so that a lookahead earlier in the graph cannot leak start-up values into a history.
#include "nn/graph.h"

#include <algorithm>
#include <cmath>

namespace calmora::nn::detail {

// Names are the graph's unique keys, so a second value with the same name is an error and leaves
// the graph unchanged. The id is the index into `values`. Growing that vector can move its
// elements, so a reference to a value must not be used after another value is added.
int PGraph::addValue(PValue v) {
    if (byName.count(v.name)) fail("The name '" + v.name + "' is already used in the network.");
    values.push_back(std::move(v));
    const int id = static_cast<int>(values.size()) - 1;
    // `v` has been moved from by now, so the name is read back from the stored value.
    byName[values.back().name] = id;
    return id;
}

int PGraph::find(const std::string& name) const {
    auto it = byName.find(name);
    return it == byName.end() ? -1 : it->second;
}

// Goes through addValue, so creating the same constant twice fails. Callers that may meet a name
// again look it up with find() first.
int PGraph::addConst(const std::string& name, Dims shape, std::vector<float> data) {
    PValue v;
    v.name = name;
    v.shape = std::move(shape);
    v.isConst = true;
    v.data = std::move(data);
    return addValue(std::move(v));
}

namespace {

// The typings hold folded data as doubles while the graph stores floats, so this is where
// constants are narrowed.
std::vector<float> toFloat(const std::vector<double>& d) {
    std::vector<float> f(d.size());
    for (std::size_t i = 0; i < d.size(); ++i)
        f[i] = static_cast<float>(d[i]);
    return f;
}

// Builds `g` node by node from the two typings. The inputs must be added first and the nodes
// converted with producers before consumers, because in() looks up runtime values by name and
// fails on one that does not exist yet. The handlers share `m_node`, which convert() sets; they
// resolve their inputs, call make() for the outputs, set attributes and then push the node.
class Pulser {
public:
    Pulser(const TypedGraph& a, const TypedGraph& b, std::int64_t sA, std::int64_t sB)
        : m_a(a), m_b(b), m_sA(sA), m_sB(sB) {}

    PGraph g;

    // There is no current node yet, so timeAxisOf() gets a null node and reports errors by the
    // value's name alone. An input without a time axis keeps its full shape.
    void addInput(const std::string& name) {
        const TypedValue& va = m_a.at(name);
        PValue v;
        v.name = name;
        v.shape = va.shape;
        v.timeAxis = timeAxisOf(nullptr, name);
        if (v.timeAxis >= 0) v.shape[static_cast<std::size_t>(v.timeAxis)] = 1;
        g.inputs.push_back(g.addValue(std::move(v)));
    }

    void convert(const onnx::Node& n) {
        bool allKnown = true;
        for (const auto& o : n.outputs) {
            // An empty name is an optional output that was left out, and it does not count. A node
            // is folded only if its outputs are known in both typings; known in just one of them
            // still makes it a runtime node.
            if (!o.empty() && !(m_a.at(o).known && m_b.at(o).known)) allKnown = false;
        }
        if (allKnown) return; // folded; constants are created where runtime nodes read them
        // in(), make() and bad() read the current node from here, so it must be set before a
        // handler runs.
        m_node = &n;
        const std::string& op = n.opType;
        if (op == "Identity" || op == "Reshape" || op == "Squeeze" || op == "Unsqueeze" ||
            op == "Flatten" || op == "Cast") {
            return alias(n);
        }
        if (op == "Relu" || op == "Sigmoid" || op == "Tanh" || op == "Clip" || op == "LeakyRelu") {
            return unary(n);
        }
        if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") return binary(n);
        if (op == "Expand") return expand(n);
        if (op == "Transpose") return transpose(n);
        if (op == "Concat") return concat(n);
        if (op == "Split") return split(n);
        if (op == "Slice") return slice(n);
        if (op == "Gather") return gather(n);
        if (op == "Pad") return pad(n);
        if (op == "BatchNormalization") return batchNorm(n);
        if (op == "Conv") return conv(n);
        if (op == "ConvTranspose") return convTranspose(n);
        if (op == "MatMul") return matmul(n);
        if (op == "Gemm") return gemm(n);
        if (op == "GRU") return gru(n);
        if (op == "ReduceMax" || op == "ReduceSum" || op == "ReduceMean") return reduce(n);
        // Reached only by nodes with a runtime output. An operator missing from the list above is
        // still accepted where its results were folded in both typings.
        failNode(n, "the operator cannot run on values that change with time.");
    }

private:
    // Held by reference, so both typings must outlive the Pulser.
    const TypedGraph& m_a;
    const TypedGraph& m_b;
    // Only the difference of the two lengths is used. It must not be zero, or no axis would differ
    // between the typings and no value would seem to carry time.
    std::int64_t m_sA, m_sB;
    const onnx::Node* m_node = nullptr;

    [[noreturn]] void bad(const std::string& what) const { failNode(*m_node, what); }

    // Returns the axis that carries time, or -1 if the shapes are equal. With lengths 8 and 11,
    // [1,8,64] against [1,11,64] gives axis 1. Flattened to [1,512] against [1,704], the
    // difference is 192 instead of 3, so time is mixed with another axis and the call fails. A
    // change of rank or a second differing axis fails too.
    int timeAxisOf(const onnx::Node* n, const std::string& name) const {
        const Dims& sa = m_a.at(name).shape;
        const Dims& sb = m_b.at(name).shape;
        int axis = -1;
        bool ok = sa.size() == sb.size();
        for (std::size_t i = 0; ok && i < sa.size(); ++i) {
            if (sa[i] == sb[i]) continue;
            if (axis >= 0 || sb[i] - sa[i] != m_sB - m_sA) ok = false;
            axis = static_cast<int>(i);
        }
        if (!ok) {
            const std::string what = "'" + name + "' mixes the streaming axis with other axes (" +
                                     dimsText(sa) + " vs " + dimsText(sb) + "); it cannot stream.";
            if (n) failNode(*n, what);
            fail("Value " + what);
        }
        return axis;
    }

    // The pulsed value for input i of the current node (constants created on first use).
    int in(std::size_t i) {
        const onnx::Node& n = *m_node;
        // -1 stands for an optional input that was left out. The handlers pass it on in the node's
        // input list so that later inputs keep their positions.
        if (i >= n.inputs.size() || n.inputs[i].empty()) return -1;
        const std::string& name = n.inputs[i];
        int id = g.find(name);
        if (id >= 0) {
            const PValue& v = g.values[static_cast<std::size_t>(id)];
            // make() registers outputs without a time axis but marks them unusable, so the error
            // is raised here, when something reads one, and not when it is produced.
            if (!v.usable) bad("input '" + name + "' " + v.unusableReason);
            return id;
        }
        const TypedValue& va = m_a.at(name);
        const TypedValue& vb = m_b.at(name);
        if (!va.known || !vb.known) bad("input '" + name + "' is not produced before the node.");
        // Equal in both typings, so it does not depend on the stream length. It is stored under
        // its own name, and the next node that reads it finds it in the lookup above.
        if (va.shape == vb.shape && va.data == vb.data) {
            return g.addConst(name, va.shape, toFloat(va.data));
        }
        // A constant that depends on the length of the time axis (zeros or a broadcast of the
        // same frame): usable when every frame is the same.
        const int t = timeAxisOf(m_node, name);
        // A time axis of -1 here means that the shapes agree but the data does not, so the values
        // themselves depend on the length.
        if (t < 0 || !va.isFloat)
            bad("input '" + name + "' depends on the length of the stream; it cannot stream.");
        const auto ut = static_cast<std::size_t>(t);
        // The data is seen as outer x time x inner. For shape [2,3,2] with time on axis 1, outer
        // and inner are both 2. At o = 1, k = 0 the first frame's element is at 1 * 3 * 2 + 0 = 6
        // and is compared with those at 8 and 10. The result holds 4 floats with shape [2,1,2].
        const std::int64_t outer = product(va.shape, 0, ut), inner = product(va.shape, ut + 1);
        std::vector<float> frame;
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::int64_t k = 0; k < inner; ++k) {
                const double first =
                    va.data[static_cast<std::size_t>(o * va.shape[ut] * inner + k)];
                for (std::int64_t s = 1; s < va.shape[ut]; ++s) {
                    if (va.data[static_cast<std::size_t>((o * va.shape[ut] + s) * inner + k)] !=
                        first) {
                        bad("input '" + name +
                            "' changes along the streaming axis; it cannot stream.");
                    }
                }
                frame.push_back(static_cast<float>(first));
            }
        }
        Dims shape = va.shape;
        shape[ut] = 1;
        return g.addConst(name, shape, std::move(frame));
    }

    // The reference points into `g.values` and is valid only until the next value is added, which
    // in(), align() and make() can all do. Handlers either copy the value or call val() again
    // afterwards. An id of -1 becomes a huge index, which at() rejects.
    const PValue& val(int id) const { return g.values.at(static_cast<std::size_t>(id)); }
    // False for a missing input (-1) as well as for constants, so loops over a node's inputs need
    // no separate check.
    bool runtime(int id) const { return id >= 0 && !val(id).isConst; }

    // Passes -1 through for a missing optional input; only a runtime value is refused.
    int constIn(std::size_t i, const char* what) {
        const int id = in(i);
        if (id >= 0 && !val(id).isConst) bad(std::string("its ") + what + " must be a constant.");
        return id;
    }

    // Inserts delay lines so that every runtime input in `ids` has the largest delay among them.
    void align(std::vector<int>& ids) {
        // Stays at INT64_MIN if there is no runtime input, and then the loop below changes
        // nothing. Constants hold the same frame at every call and need no delay.
        std::int64_t d = INT64_MIN;
        for (int id : ids)
            if (runtime(id)) d = std::max(d, val(id).delay);
        for (int& id : ids) {
            if (!runtime(id) || val(id).delay == d) continue;
            // The target delay is part of the name, so several consumers that need the same value
            // at the same delay share one delay line.
            const std::string name = val(id).name + "/delayed" + std::to_string(d);
            const int existing = g.find(name);
            if (existing >= 0) {
                id = existing;
                continue;
            }
            // A copy, because addValue() below may move the source. With delays 0 and 2, the first
            // input gets a 2-frame line; if it was valid from call 1, the delayed value is valid
            // from call 3.
            PValue v = val(id);
            v.name = name;
            const std::int64_t frames = d - v.delay;
            v.delay = d;
            v.validFrom += frames;
            PNode node;
            node.name = name;
            node.op = "Delay";
            node.setInt("frames", frames);
            // `id` still names the source here. The mask uses the source's own validFrom, since it
            // decides which incoming frames are real when they are recorded.
            node.setInt("maskUntil", val(id).validFrom);
            node.inputs = {id};
            const int out = g.addValue(std::move(v));
            node.outputs = {out};
            // Pushed before the caller pushes its own node, so the delay line stands ahead of its
            // consumer in the node list.
            g.nodes.push_back(std::move(node));
            id = out;
        }
    }

    // Creates the node's outputs from the typings, with the given delay.
    PNode make(const std::string& op, std::vector<int> inputs, std::int64_t delay) {
        const onnx::Node& n = *m_node;
        PNode node;
        node.name = n.name.empty() ? n.outputs.at(0) : n.name;
        node.op = op;
        node.inputs = std::move(inputs);
        // A value with delay d holds batch frame t - d, which does not exist before call d, so it
        // cannot be valid earlier than that. It also cannot be valid before the latest of its
        // runtime inputs. A negative delay, left by a pad at the start, does not lower the inputs'
        // bound.
        std::int64_t validFrom = delay;
        for (int id : node.inputs)
            if (runtime(id)) validFrom = std::max(validFrom, val(id).validFrom);
        for (const auto& o : n.outputs) {
            if (o.empty()) {
                // Keeps the later outputs at their positions.
                node.outputs.push_back(-1);
                continue;
            }
            PValue v;
            v.name = o;
            v.shape = m_a.at(o).shape;
            v.timeAxis = timeAxisOf(&n, o);
            if (v.timeAxis >= 0) {
                v.shape[static_cast<std::size_t>(v.timeAxis)] = 1;
            } else {
                // Not an error yet: a GRU's final state, for example, may exist in the network
                // without being read. in() and pulseGraph() report the reason if it is used.
                v.usable = false;
                v.unusableReason =
                    "has no streaming axis (it sums up the whole stream); it cannot stream.";
            }
            v.delay = delay;
            v.validFrom = validFrom;
            node.outputs.push_back(g.addValue(std::move(v)));
        }
        // The node is not yet in the graph; the caller adds its attributes and pushes it. The
        // outputs are already registered, though, so references taken from val() before this call
        // may be stale.
        return node;
    }

    // The largest delay among the runtime inputs. After align() they all have this one, so it is
    // the delay of the result.
    std::int64_t delayOf(const std::vector<int>& ids) const {
        std::int64_t d = INT64_MIN;
        for (int id : ids)
            if (runtime(id)) d = std::max(d, val(id).delay);
        if (d == INT64_MIN) bad("no input changes with time.");
        return d;
    }

    // Reads the node pushed last, so it is meaningful only right after push().
    int outTime(std::size_t i = 0) const { return val(g.nodes.back().outputs.at(i)).timeAxis; }

    void push(PNode node) { g.nodes.push_back(std::move(node)); }

    void alias(const onnx::Node& n) {
        const int x = in(0);
        if (!runtime(x)) bad("expected a runtime input.");
        if (n.opType == "Cast") {
            const std::int64_t to = attrInt(n, "to", 1);
            if (to != onnx::kFloat && to != onnx::kDouble)
                bad("a cast of a runtime value to a non-float type is not supported.");
        }
        PNode node = make("Alias", {x}, val(x).delay);
        const PValue xv = val(x); // a copy: make() adds values
        const PValue& ov = val(node.outputs[0]);
        if (ov.timeAxis < 0) bad("the reshape removes the streaming axis; it cannot stream.");
        const Dims& xa = m_a.at(n.inputs[0]).shape;
        const Dims& oa = m_a.at(n.outputs[0]).shape;
        // If the same number of elements lies before the time axis on both sides, each frame keeps
        // its elements in order and one frame can be passed on as it is. [1,8,64] to [1,8,4,16]
        // has 1 on both sides and passes. [4,8,2] to [2,8,4] has 4 against 2: elements would move
        // between frames, so it is refused.
        if (product(xa, 0, static_cast<std::size_t>(xv.timeAxis)) !=
            product(oa, 0, static_cast<std::size_t>(ov.timeAxis))) {
            bad("the reshape moves data across the streaming axis; it cannot stream.");
        }
        push(std::move(node));
    }

    void unary(const onnx::Node& n) {
        const int x = in(0);
        PNode node = make(n.opType, {x}, val(x).delay);
        if (n.opType == "Clip") {
            // Without limits the range is infinite. Limits may come as attributes or as inputs,
            // depending on the operator version; an input is read last and replaces the attribute.
            float lo = -INFINITY, hi = INFINITY;
            if (const auto* a = attr(n, "min")) lo = a->f;
            if (const auto* a = attr(n, "max")) hi = a->f;
            if (n.inputs.size() > 1 && !n.inputs[1].empty())
                lo = val(constIn(1, "minimum")).data.at(0);
            if (n.inputs.size() > 2 && !n.inputs[2].empty())
                hi = val(constIn(2, "maximum")).data.at(0);
            node.inputs = {x};
            node.setFloat("min", lo);
            node.setFloat("max", hi);
        }
        if (n.opType == "LeakyRelu")
            node.setFloat("alpha", attr(n, "alpha") ? attr(n, "alpha")->f : 0.01f);
        push(std::move(node));
    }

    void binary(const onnx::Node& n) {
        std::vector<int> ids = {in(0), in(1)};
        align(ids);
        push(make(n.opType, ids, delayOf(ids)));
    }

    // The target shape is not read again: make() takes the output shape from the typing with the
    // time axis cut to 1, and the node needs only its data input.
    void expand(const onnx::Node& n) {
        const int x = in(0);
        PNode node = make("Expand", {x}, val(x).delay);
        (void)n;
        push(std::move(node));
    }

    void transpose(const onnx::Node& n) {
        const int x = in(0);
        std::vector<std::int64_t> perm = attrInts(n, "perm");
        const auto rank = static_cast<std::int64_t>(val(x).shape.size());
        // Without a permutation the axes are reversed, so rank 3 gives 2, 1, 0. The new place of
        // the time axis is not computed from it; make() finds it by comparing the output's two
        // typed shapes.
        if (perm.empty())
            for (std::int64_t i = rank; i-- > 0;)
                perm.push_back(i);
        for (auto& p : perm)
            if (p < 0) p += rank;
        PNode node = make("Transpose", {x}, val(x).delay);
        node.setInts("perm", perm);
        push(std::move(node));
    }

    void concat(const onnx::Node& n) {
        std::vector<int> ids;
        for (std::size_t i = 0; i < n.inputs.size(); ++i)
            ids.push_back(in(i));
        align(ids);
        PNode node = make("Concat", ids, delayOf(ids));
        const auto rank = static_cast<std::int64_t>(val(node.outputs[0]).shape.size());
        std::int64_t axis = attrInt(n, "axis", 0);
        if (axis < 0) axis += rank;
        node.setInt("axis", axis);
        push(std::move(node));
        // Joining a stream with a constant block of frames still grows by exactly the length
        // difference, so timeAxisOf() accepts it and this check has to catch it. It comes after
        // push() because outTime() looks at the last node.
        if (outTime() == axis) bad("it concatenates along the streaming axis; it cannot stream.");
    }

    void split(const onnx::Node& n) {
        const int x = in(0);
        PNode node = make("Split", {x}, val(x).delay);
        const auto rank = static_cast<std::int64_t>(val(x).shape.size());
        std::int64_t axis = attrInt(n, "axis", 0);
        if (axis < 0) axis += rank;
        // The split sizes are not stored; they follow from the output shapes that make() took from
        // the typing. Those are full sizes only because the split axis is not the time axis.
        if (axis == val(x).timeAxis) bad("it splits the streaming axis; it cannot stream.");
        node.setInt("axis", axis);
        push(std::move(node));
    }

    void slice(const onnx::Node& n) {
        const int x = in(0);
        const PValue xv = val(x); // a copy: make() adds values
        const SliceSpec a = sliceSpec(n, m_a, m_a.at(n.inputs[0]).shape);
        const SliceSpec b = sliceSpec(n, m_b, m_b.at(n.inputs[0]).shape);
        std::int64_t delay = xv.delay;
        Dims begin = a.begin, step = a.step;
        if (xv.timeAxis >= 0) {
            const auto t = static_cast<std::size_t>(xv.timeAxis);
            // Compares the slice in both typings. With lengths 8 and 11, dropping the first 2
            // frames gives lengths 6 and 9 with the same start, and is accepted. Keeping the first
            // 5 gives 5 and 5, and keeping the last 3 starts at 5 and then at 8; both are refused.
            if (a.step[t] != 1 || a.begin[t] != b.begin[t] ||
                b.length[t] - a.length[t] != m_sB - m_sA) {
                bad("the slice of the streaming axis does not keep every frame from a fixed start; "
                    "it cannot stream.");
            }
            delay += a.begin[t];
            // A call holds a single frame, so the start on this axis must be 0. The dropped frames
            // live on only in the delay.
            begin[t] = 0;
        }
        PNode node = make("Slice", {x}, delay);
        node.setInts("begin", begin);
        node.setInts("step", step);
        push(std::move(node));
    }

    void gather(const onnx::Node& n) {
        const int x = in(0);
        const TypedValue& idx = m_a.at(n.inputs.at(1));
        if (!idx.known) bad("its indices must be constants.");
        const auto rank = static_cast<std::int64_t>(val(x).shape.size());
        std::int64_t axis = attrInt(n, "axis", 0);
        if (axis < 0) axis += rank;
        // Since the axis is not the time axis, its per-call size equals its full size, and
        // negative indices can be resolved below with the per-call shape: -1 on an axis of 64
        // becomes 63.
        if (axis == val(x).timeAxis) bad("it gathers along the streaming axis; it cannot stream.");
        PNode node = make("Gather", {x}, val(x).delay);
        std::vector<std::int64_t> indices;
        const std::int64_t dim = val(x).shape[static_cast<std::size_t>(axis)];
        for (double d : idx.data)
            indices.push_back(d < 0 ? static_cast<std::int64_t>(d) + dim
                                    : static_cast<std::int64_t>(d));
        node.setInt("axis", axis);
        node.setInts("indices", indices);
        push(std::move(node));
    }

    void pad(const onnx::Node& n) {
        const int x = in(0);
        const PValue xv = val(x); // a copy: make() adds values
        const std::size_t r = xv.shape.size();
        std::vector<std::int64_t> pads;
        if (n.inputs.size() > 1 && !n.inputs[1].empty()) {
            const TypedValue& p = m_a.at(n.inputs[1]);
            if (!p.known) bad("its pads must be constants.");
            for (double d : p.data)
                pads.push_back(static_cast<std::int64_t>(d));
        } else {
            pads = attrInts(n, "pads");
        }
        // Pads list the starts of all axes first and then the ends, so axis i uses entries i and i
        // + r.
        if (pads.size() != 2 * r) bad("the pads do not match the rank.");
        float value = attr(n, "value") ? attr(n, "value")->f : 0.0f;
        if (n.inputs.size() > 2 && !n.inputs[2].empty())
            value = val(constIn(2, "constant value")).data.at(0);
        const std::string mode = attr(n, "mode") ? attr(n, "mode")->s : "constant";
        std::int64_t delay = xv.delay;
        bool other = false;
        for (std::size_t i = 0; i < r; ++i) {
            if (static_cast<int>(i) == xv.timeAxis) continue;
            if (pads[i] != 0 || pads[i + r] != 0) other = true;
            if (pads[i] < 0 || pads[i + r] < 0)
                bad("negative pads are only supported on the streaming axis.");
        }
        if (xv.timeAxis >= 0) {
            const auto t = static_cast<std::size_t>(xv.timeAxis);
            if (pads[t] != 0 || pads[t + r] != 0) {
                if (mode != "constant")
                    bad("a '" + mode + "' pad of the streaming axis cannot stream.");
                // Padded frames at the start are later supplied by histories that begin at zero,
                // so another value could not be reproduced.
                if (pads[t] > 0 && value != 0.0f)
                    bad("a pad of the streaming axis with a value other than 0 cannot stream.");
            }
            // Two zero frames at the start lower the delay by 2, and a convolution that needs 2
            // frames of history raises it by 2 again, so the pair adds no latency. A negative pad
            // drops frames and raises the delay, as a slice does. A pad at the end leaves the
            // delay alone.
            delay -= pads[t];
            pads[t] = 0;
            pads[t + r] = 0;
        }
        if (other && mode != "constant") bad("only constant padding is supported.");
        // If only the time axis was padded, the data of a call is unchanged and the whole effect
        // is in the delay, so an alias is enough.
        PNode node = make(other ? "Pad" : "Alias", {x}, delay);
        node.setInts("pads", pads);
        node.setFloat("value", value);
        push(std::move(node));
    }

    void batchNorm(const onnx::Node& n) {
        const int x = in(0);
        if (val(x).timeAxis == 1) bad("its channel axis is the streaming axis.");
        // Copies: adding constants below may move the values.
        const std::vector<float> s = val(constIn(1, "scale")).data;
        const std::vector<float> b = val(constIn(2, "bias")).data;
        const std::vector<float> m = val(constIn(3, "mean")).data;
        const std::vector<float> v = val(constIn(4, "variance")).data;
        const float eps = attr(n, "epsilon") ? attr(n, "epsilon")->f : 1e-5f;
        std::vector<float> scale(s.size()), shift(s.size());
        for (std::size_t c = 0; c < s.size(); ++c) {
            // Folds normalization into x * scale + shift for each channel. Leaving epsilon aside,
            // with scale 2, variance 4, mean 3 and bias 1 this gives scale 1 and shift -2. For x =
            // 5 the result is 3, the same as (5 - 3) / 2 * 2 + 1.
            scale[c] = s[c] / std::sqrt(v.at(c) + eps);
            shift[c] = b.at(c) - m.at(c) * scale[c];
        }
        const std::string base = (n.name.empty() ? n.outputs[0] : n.name);
        const int sc =
            g.addConst(base + "/scale", {static_cast<std::int64_t>(scale.size())}, scale);
        const int sh =
            g.addConst(base + "/shift", {static_cast<std::int64_t>(shift.size())}, shift);
        PNode node = make("ChannelAffine", {x, sc, sh}, val(x).delay);
        push(std::move(node));
    }

    struct ConvGeometry {
        // Pads are ordered start H, start W, end H, end W, so entries 0 and 2 belong to H. H is
        // axis 2 of the input, the one that may carry time.
        std::vector<std::int64_t> kernel, strides, dilations, pads; // 2-D form (H, W)
    };

    ConvGeometry geometry(const onnx::Node& n, std::size_t spatial, const Dims& w) {
        ConvGeometry c;
        c.kernel = attrInts(n, "kernel_shape");
        // The first two axes of the weights are channels; the rest is the kernel size.
        if (c.kernel.empty()) c.kernel.assign(w.begin() + 2, w.end());
        c.strides = attrInts(n, "strides");
        if (c.strides.empty()) c.strides.assign(spatial, 1);
        c.dilations = attrInts(n, "dilations");
        if (c.dilations.empty()) c.dilations.assign(spatial, 1);
        c.pads = attrInts(n, "pads");
        if (c.pads.empty()) c.pads.assign(2 * spatial, 0);
        if (spatial == 1) { // 1-D: a 2-D convolution of width 1
            c.kernel.push_back(1);
            c.strides.push_back(1);
            c.dilations.push_back(1);
            c.pads = {c.pads[0], 0, c.pads[1], 0};
        }
        return c;
    }

    void conv(const onnx::Node& n) {
        const int x = in(0);
        const int w = constIn(1, "weight");
        const int b = constIn(2, "bias");
        const PValue xv = val(x); // a copy: make() adds values
        const std::size_t spatial = xv.shape.size() - 2;
        ConvGeometry c = geometry(n, spatial, val(w).shape);
        std::int64_t delay = xv.delay, history = 0;
        // With time on axis 2 the kernel reads past frames, which the history supplies. Kernel 3
        // with dilation 2 needs 4 frames. With 4 pads at the start the delay is unchanged; with 2
        // on each side the batch output looks 2 frames ahead, so the delay grows by 2.
        if (xv.timeAxis == 2) {
            if (c.strides[0] != 1) bad("it strides over the streaming axis; it cannot stream.");
            history = c.dilations[0] * (c.kernel[0] - 1);
            delay = xv.delay - c.pads[0] + history;
            // The history takes the place of padding in time. Leaving these pads set would add
            // zero frames to it.
            c.pads[0] = 0;
            c.pads[2] = 0;
        } else if (xv.timeAxis != 0) {
            bad("it convolves over the streaming axis in a position that cannot stream.");
        }
        PNode node = make("Conv", {x, w, b}, delay);
        node.setInts("kernel", c.kernel);
        node.setInts("strides", c.strides);
        node.setInts("dilations", c.dilations);
        node.setInts("pads", c.pads);
        node.setInt("group", attrInt(n, "group", 1));
        node.setInt("history", history);
        // The input's own validFrom, not the output's: it marks which input frames may enter the
        // history as they are.
        node.setInt("maskUntil", xv.validFrom);
        push(std::move(node));
    }

    void convTranspose(const onnx::Node& n) {
        const int x = in(0);
        const int w = constIn(1, "weight");
        const int b = constIn(2, "bias");
        const PValue xv = val(x); // a copy: make() adds values
        const std::size_t spatial = xv.shape.size() - 2;
        ConvGeometry c = geometry(n, spatial, val(w).shape);
        std::vector<std::int64_t> outPad = attrInts(n, "output_padding");
        if (outPad.empty()) outPad.assign(spatial, 0);
        if (spatial == 1) outPad.push_back(0);
        if (xv.timeAxis == 2) {
            // With kernel 1, stride 1 and no padding in time, each input frame produces exactly
            // one output frame, so the delay passes through and nothing is kept. The other axis
            // may still stride and widen the output.
            if (c.kernel[0] != 1 || c.strides[0] != 1 || c.pads[0] != 0 || c.pads[2] != 0 ||
                outPad[0] != 0) {
                bad("a transposed convolution over the streaming axis cannot stream.");
            }
        } else if (xv.timeAxis != 0) {
            bad("it convolves over the streaming axis in a position that cannot stream.");
        }
        PNode node = make("ConvTranspose", {x, w, b}, xv.delay);
        node.setInts("kernel", c.kernel);
        node.setInts("strides", c.strides);
        node.setInts("dilations", c.dilations);
        node.setInts("pads", c.pads);
        node.setInts("outputPadding", outPad);
        node.setInt("group", attrInt(n, "group", 1));
        push(std::move(node));
    }

    void matmul(const onnx::Node&) {
        std::vector<int> ids = {in(0), in(1)};
        align(ids);
        // The references are taken after align(), which may add values and move the old ones.
        const PValue& a = val(ids[0]);
        const PValue& b = val(ids[1]);
        // A product sums over the last axis of the left operand and the second to last of the
        // right one. Time may sit on the remaining axes, where each frame is computed by itself.
        if (runtime(ids[0]) && a.timeAxis == static_cast<int>(a.shape.size()) - 1)
            bad("it sums over the streaming axis; it cannot stream.");
        if (runtime(ids[1]) && b.timeAxis == static_cast<int>(b.shape.size()) - 2)
            bad("it sums over the streaming axis; it cannot stream.");
        push(make("MatMul", ids, delayOf(ids)));
    }

    void gemm(const onnx::Node& n) {
        const int a = in(0);
        const int b = constIn(1, "second matrix");
        const int c = constIn(2, "bias");
        const std::int64_t transA = attrInt(n, "transA", 0);
        // Time must be on the rows of the matrix after transposition: axis 0 of [T,F] normally,
        // axis 1 of [F,T] with transA. The other operands are constants, so no alignment is
        // needed.
        if (val(a).timeAxis != (transA ? 1 : 0))
            bad("it sums over the streaming axis; it cannot stream.");
        PNode node = make("Gemm", {a, b, c}, val(a).delay);
        node.setInt("transA", transA);
        node.setFloat("alpha", attr(n, "alpha") ? attr(n, "alpha")->f : 1.0f);
        node.setFloat("beta", attr(n, "beta") ? attr(n, "beta")->f : 1.0f);
        node.setInt("transB", attrInt(n, "transB", 0));
        push(std::move(node));
    }

    void gru(const onnx::Node& n) {
        const int x = in(0);
        if (val(x).timeAxis != 0) bad("the streaming axis must be the sequence axis.");
        const int w = constIn(1, "input weights");
        const int r = constIn(2, "recurrent weights");
        const int b = constIn(3, "biases");
        if (n.inputs.size() > 4 && !n.inputs[4].empty()) bad("sequence lengths are not supported.");
        const int h0 = constIn(5, "initial state");
        if (attr(n, "direction") && attr(n, "direction")->s != "forward")
            bad("only a forward GRU can stream.");
        if (attr(n, "clip")) bad("clipping is not supported.");
        // The slot for sequence lengths is left out, so the initial state is input 4 of this node
        // and not 5 as in the source node. The bias and the initial state may be -1.
        PNode node = make("GRU", {x, w, r, b, h0}, val(x).delay);
        node.setInt("hidden", attrInt(n, "hidden_size", 0));
        node.setInt("linearBeforeReset", attrInt(n, "linear_before_reset", 0));
        node.setInt("maskUntil", val(x).validFrom);
        push(std::move(node));
    }

    void reduce(const onnx::Node& n) {
        const int x = in(0);
        std::vector<std::int64_t> axes = attrInts(n, "axes");
        const auto rank = static_cast<std::int64_t>(val(x).shape.size());
        // No axes means all of them. That includes the time axis, so such a node is refused just
        // below if its input carries time. Whether reduced axes are kept is not read here; it
        // already shows in the output shape from the typing.
        if (axes.empty())
            for (std::int64_t i = 0; i < rank; ++i)
                axes.push_back(i);
        for (auto& a : axes) {
            if (a < 0) a += rank;
            if (a == val(x).timeAxis) bad("it reduces over the streaming axis; it cannot stream.");
        }
        PNode node = make(n.opType, {x}, val(x).delay);
        node.setInts("axes", axes);
        push(std::move(node));
    }
};

} // namespace

// Inputs come first and `nodes` must list producers before consumers, because each conversion
// looks up its inputs by name. The outputs are not aligned with each other; each keeps its own
// delay.
PGraph pulseGraph(const std::vector<const onnx::Node*>& nodes, const TypedGraph& a,
                  const TypedGraph& b, std::int64_t sA, std::int64_t sB,
                  const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    Pulser p(a, b, sA, sB);
    for (const auto& name : inputs)
        p.addInput(name);
    for (const onnx::Node* n : nodes)
        p.convert(*n);
    for (const auto& name : outputs) {
        int id = p.g.find(name);
        // Absent when the value was folded and no runtime node read it. It can still be an output
        // if it is the same constant for both lengths.
        if (id < 0) {
            const TypedValue& va = a.at(name);
            const TypedValue& vb = b.at(name);
            if (!va.known) fail("The output '" + name + "' is not produced by the network.");
            if (va.shape != vb.shape || va.data != vb.data) {
                fail("The output '" + name +
                     "' depends only on the length of the stream; it cannot stream.");
            }
            id = p.g.addConst(name, va.shape, toFloat(va.data));
        }
        const PValue& v = p.g.values[static_cast<std::size_t>(id)];
        if (!v.usable) fail("The output '" + name + "' " + v.unusableReason);
        p.g.outputs.push_back(id);
    }
    // `p.g` is a member and not a local variable, so without the move it would be copied with all
    // its constants.
    return std::move(p.g);
}

// Works on a graph that is already pulsed, so there are no typings to consult and the output shape
// is computed here. Reduced axes stay with length 1, which keeps the rank and lets the time axis,
// the delay and validFrom be copied unchanged from the input.
void addReduceNode(PGraph& g, const std::string& name, const std::string& op, int input,
                   std::vector<std::int64_t> axes) {
    const PValue x = g.values.at(static_cast<std::size_t>(input));
    const auto rank = static_cast<std::int64_t>(x.shape.size());
    PValue out = x;
    out.name = name;
    out.isConst = false;
    out.data.clear();
    for (auto& ax : axes) {
        // Rank 3 accepts -3 to 2, and -1 becomes 2. All checks come before addValue(), so a
        // refused node leaves the graph as it was.
        if (ax < -rank || ax >= rank)
            fail("Node '" + name + "': axis " + std::to_string(ax) + " is out of range.");
        if (ax < 0) ax += rank;
        if (ax == x.timeAxis)
            fail("Node '" + name + "': it reduces over the streaming axis; it cannot stream.");
        out.shape[static_cast<std::size_t>(ax)] = 1;
    }
    if (x.isConst) fail("Node '" + name + "': reductions of constants are not supported.");
    PNode node;
    node.name = name;
    node.op = op;
    node.inputs = {input};
    node.setInts("axes", axes);
    const int id = g.addValue(std::move(out));
    node.outputs = {id};
    g.nodes.push_back(std::move(node));
}

// Unlike the conversion of a network's own binary nodes, this inserts no delay lines: two runtime
// inputs must already have equal delays. One of the inputs may be a constant.
void addBinaryNode(PGraph& g, const std::string& name, const std::string& op, int a, int b) {
    const PValue& va = g.values.at(static_cast<std::size_t>(a));
    const PValue& vb = g.values.at(static_cast<std::size_t>(b));
    if (va.isConst && vb.isConst) fail("Node '" + name + "': both inputs are constants.");
    if (!va.isConst && !vb.isConst && va.delay != vb.delay) {
        fail("Node '" + name + "': its inputs have different delays (" + std::to_string(va.delay) +
             " and " + std::to_string(vb.delay) + ").");
    }
    PValue out;
    out.name = name;
    std::optional<Dims> shape = broadcastShape(va.shape, vb.shape);
    if (!shape) {
        fail("Shapes " + dimsText(va.shape) + " and " + dimsText(vb.shape) + " do not broadcast.");
    }
    out.shape = std::move(*shape);
    const PValue& t = va.isConst ? vb : va;
    // Shapes broadcast from the right, so extra leading axes shift the time axis. A runtime [1,64]
    // with time on axis 0, combined with a constant [1,1,64], gives rank 3 and time on axis 1.
    out.timeAxis =
        t.timeAxis < 0 ? -1 : t.timeAxis + static_cast<int>(out.shape.size() - t.shape.size());
    out.delay = t.delay;
    out.validFrom = std::max(va.isConst ? 0 : va.validFrom, vb.isConst ? 0 : vb.validFrom);
    PNode node;
    node.name = name;
    node.op = op;
    node.inputs = {a, b};
    // `va`, `vb` and `t` may dangle after this call, so everything needed from them has been read
    // above.
    const int id = g.addValue(std::move(out));
    node.outputs = {id};
    g.nodes.push_back(std::move(node));
}

} // namespace calmora::nn::detail
