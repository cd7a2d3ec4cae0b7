// Shape inference and constant folding for one concrete length of the streaming axis.
#include "nn/graph.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

namespace calmora::nn::detail {

void fail(const std::string& message) {
    throw EngineError(message);
}

std::string describe(const onnx::Node& node) {
    return "Node '" +
           (node.name.empty() ? (node.outputs.empty() ? std::string("?") : node.outputs[0])
                              : node.name) +
           "' (" + node.opType + ")";
}

// Leaves by throwing, and its callers depend on that: evaluate and constant end in a call to it
// without returning a value, and the checks below use it to keep later code from running on bad
// input.
void failNode(const onnx::Node& node, const std::string& what) {
    throw EngineError(describe(node) + ": " + what);
}

// `to` is exclusive and cut to the rank, and an empty range gives 1. Callers can therefore ask for
// the part behind the last axis: for [2, 3, 4], the range from 1 on is 12 and the range from 3 on
// is 1.
std::int64_t product(const Dims& d, std::size_t from, std::size_t to) {
    std::int64_t p = 1;
    for (std::size_t i = from; i < std::min(to, d.size()); ++i)
        p *= d[i];
    return p;
}

// Row-major strides, built from the last axis towards the first: [2, 3, 4] gives [12, 4, 1].
Dims contiguousStrides(const Dims& shape) {
    Dims s(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;)
        s[i - 1] = s[i] * shape[i];
    return s;
}

// Aligns the shapes at their last axis and treats missing leading axes as 1, so [3, 1] and [4]
// give [3, 4]. A 0 pairs with 0 or 1 and stays 0, while 0 against 3 gives nullopt.
std::optional<Dims> broadcastShape(const Dims& a, const Dims& b) {
    const std::size_t r = std::max(a.size(), b.size());
    Dims out(r);
    for (std::size_t i = 0; i < r; ++i) {
        const std::int64_t da = i + a.size() >= r ? a[i + a.size() - r] : 1;
        const std::int64_t db = i + b.size() >= r ? b[i + b.size() - r] : 1;
        if (da != db && da != 1 && db != 1) return std::nullopt;
        out[i] = da == 1 ? db : da;
    }
    return out;
}

std::string dimsText(const Dims& d) {
    std::string s = "[";
    for (std::size_t i = 0; i < d.size(); ++i)
        s += (i ? ", " : "") + std::to_string(d[i]);
    return s + "]";
}

const onnx::Attribute* attr(const onnx::Node& n, const char* name) {
    auto it = n.attributes.find(name);
    return it == n.attributes.end() ? nullptr : &it->second;
}
std::int64_t attrInt(const onnx::Node& n, const char* name, std::int64_t def) {
    const auto* a = attr(n, name);
    return a ? a->i : def;
}
std::vector<std::int64_t> attrInts(const onnx::Node& n, const char* name) {
    const auto* a = attr(n, name);
    return a ? a->ints : std::vector<std::int64_t>{};
}

namespace {

// Calls fn(index) for every multi-index of shape in row-major order.
void forEachIndex(const Dims& shape, const std::function<void(const Dims&)>& fn) {
    if (product(shape) == 0) return;
    Dims idx(shape.size(), 0);
    while (true) {
        fn(idx);
        // Counts like an odometer: the last axis moves first, and an axis that reaches its size
        // returns to 0 and carries to the one before. [2, 3] runs (0,0), (0,1), (0,2), (1,0) and
        // so on until axis 0 overflows. fn sees the same idx object each time, so a callback must
        // copy what it wants to keep.
        std::size_t a = shape.size();
        while (a > 0) {
            --a;
            if (++idx[a] < shape[a]) break;
            idx[a] = 0;
            if (a == 0) return;
        }
        // A rank-0 shape has one element: fn has run once with an empty index, and without this
        // return the loop would never end.
        if (shape.empty()) return;
    }
}

// Turns -1 of rank 4 into 3. Callers convert the result to an unsigned index, so the range test
// has to come first. With rank 0 no axis is valid.
std::int64_t normAxis(const onnx::Node& n, std::int64_t axis, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(rank);
    if (axis < -r || axis >= r) failNode(n, "axis " + std::to_string(axis) + " is out of range.");
    return axis < 0 ? axis + r : axis;
}

Dims broadcastShapes(const onnx::Node& n, const Dims& a, const Dims& b) {
    std::optional<Dims> out = broadcastShape(a, b);
    if (!out) failNode(n, "shapes " + dimsText(a) + " and " + dimsText(b) + " do not broadcast.");
    return std::move(*out);
}

// Linear index into `shape` (right-aligned broadcast) of output multi-index `idx`.
std::int64_t broadcastOffset(const Dims& shape, const Dims& st, const Dims& idx) {
    std::int64_t off = 0;
    const std::size_t shift = idx.size() - shape.size();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // An axis of length 1 adds nothing, so its single element is reused along the whole output
        // axis. Shape [3, 1] has strides [1, 1], and output index (2, 3) reads element 2, not 5.
        if (shape[i] != 1) off += idx[i + shift] * st[i];
    }
    return off;
}

// Spells a value out to the full output shape, one entry per output index, so that binary, Where
// and Expand can work on plain vectors of equal length. v must be known, since a runtime value
// carries no data.
std::vector<double> broadcastData(const TypedValue& v, const Dims& out) {
    std::vector<double> r;
    r.reserve(static_cast<std::size_t>(product(out)));
    const Dims st = contiguousStrides(v.shape);
    forEachIndex(out, [&](const Dims& idx) {
        r.push_back(v.data[static_cast<std::size_t>(broadcastOffset(v.shape, st, idx))]);
    });
    return r;
}

constexpr std::int64_t kMaxDim = std::int64_t{1} << 24;
constexpr std::int64_t kMaxElements = std::int64_t{1} << 22;

// Every dimension in 0 .. kMaxDim and the element count at most kMaxElements (computed without
// overflow).
bool sizeAllowed(const Dims& shape) {
    std::int64_t n = 1;
    for (auto d : shape) {
        if (d < 0 || d > kMaxDim) return false;
        if (d == 0) return true;
        // Before this step n is at most 2^22 and d at most 2^24, so the product stays within 2^46
        // and the test after it sees the true count.
        n *= d;
        if (n > kMaxElements) return false;
    }
    return true;
}

// Derives each node's outputs from the values already in the shared TypedGraph and writes them
// back under the output names. A value is either known, with its data held as doubles whatever the
// element type, or a runtime value with just a shape and isFloat. Folding known values lets shape
// arithmetic end in the concrete sizes that Reshape, Expand or Slice need.
class Typer {
public:
    explicit Typer(TypedGraph& values) : m_values(values) {}

    void run(const onnx::Node& n) {
        m_node = &n;
        // Results are built apart from m_values and stored only after all size checks have passed.
        // A failing node thus leaves no outputs behind, and the references handed out by in() stay
        // valid while evaluate runs.
        std::vector<TypedValue> outs = evaluate(n);
        for (const TypedValue& v : outs) {
            // Far beyond any streaming network; refusing early keeps damaged files from asking
            // for gigabytes.
            if (!sizeAllowed(v.shape)) failNode(n, "its output would be too large.");
        }
        // evaluate may return fewer values than the node names outputs; BatchNormalization returns
        // one. The extra names stay undefined, and a later node that reads one fails in in(). An
        // empty name marks an optional output that is not wanted.
        for (std::size_t i = 0; i < n.outputs.size() && i < outs.size(); ++i) {
            if (!n.outputs[i].empty()) m_values[n.outputs[i]] = std::move(outs[i]);
        }
    }

private:
    TypedGraph& m_values;
    const onnx::Node* m_node = nullptr;

    // ONNX leaves out an optional input either by ending the list early or by giving an empty
    // name; both count as absent.
    bool has(std::size_t i) const {
        return i < m_node->inputs.size() && !m_node->inputs[i].empty();
    }
    const TypedValue& in(std::size_t i) const {
        if (!has(i)) failNode(*m_node, "input " + std::to_string(i) + " is missing.");
        auto it = m_values.find(m_node->inputs[i]);
        // Nodes must come after the nodes that feed them, and values that no node produces must
        // already be in the map, or the lookup fails here.
        if (it == m_values.end())
            failNode(*m_node, "input '" + m_node->inputs[i] + "' is not defined before the node.");
        return it->second;
    }
    const TypedValue& knownIn(std::size_t i, const char* what) const {
        const TypedValue& v = in(i);
        if (!v.known) failNode(*m_node, std::string("its ") + what + " must be a constant.");
        return v;
    }
    std::vector<std::int64_t> intsOf(const TypedValue& v) const {
        std::vector<std::int64_t> r;
        for (double d : v.data)
            r.push_back(static_cast<std::int64_t>(d));
        return r;
    }
    bool allKnown() const {
        for (std::size_t i = 0; i < m_node->inputs.size(); ++i) {
            if (has(i) && !in(i).known) return false;
        }
        return true;
    }
    static TypedValue unknown(Dims shape, bool isFloat = true) {
        TypedValue v;
        v.shape = std::move(shape);
        v.isFloat = isFloat;
        return v;
    }
    static TypedValue known(Dims shape, std::vector<double> data, bool isFloat) {
        TypedValue v;
        v.shape = std::move(shape);
        v.isFloat = isFloat;
        v.known = true;
        v.data = std::move(data);
        return v;
    }

    // Picks the rule by operator name and returns values in the order of the node's outputs. Some
    // operators fold when their inputs are known; others, such as MatMul and Conv, give a runtime
    // value even for constant inputs.
    std::vector<TypedValue> evaluate(const onnx::Node& n) {
        const std::string& op = n.opType;
        if (!n.domain.empty() && n.domain != "ai.onnx")
            failNode(n, "operators of domain '" + n.domain + "' are not supported.");
        if (op == "Constant") return {constant(n)};
        if (op == "Identity") return {in(0)};
        if (op == "Shape") {
            // The sizes are concrete even when the input's data is not, so the result is known in
            // either case. This is how a runtime tensor yields constants that later Gather, Concat
            // and Reshape nodes can use.
            const Dims& s = in(0).shape;
            return {known({static_cast<std::int64_t>(s.size())},
                          std::vector<double>(s.begin(), s.end()), false)};
        }
        if (op == "Cast") {
            const std::int64_t to = attrInt(n, "to", 1);
            const bool toFloat = to == onnx::kFloat || to == onnx::kDouble;
            TypedValue v = in(0);
            // A float-to-float cast of a runtime value changes nothing that is recorded here, so
            // it passes. Known values are converted below: for an integer type 2.7 becomes 2 and
            // -2.7 becomes -2, and for bool anything but 0 becomes 1.
            if (!v.known && !(v.isFloat && toFloat))
                failNode(n, "a cast of a runtime value to a non-float type is not supported.");
            if (v.known && !toFloat)
                for (double& d : v.data)
                    d = to == onnx::kBool ? (d != 0.0) : std::trunc(d);
            v.isFloat = toFloat;
            return {v};
        }
        if (op == "ConstantOfShape") {
            const Dims shape = intsOf(knownIn(0, "shape"));
            checkSize(shape);
            double value = 0.0;
            bool isFloat = true;
            if (const auto* a = attr(n, "value")) {
                if (!a->t.values.empty()) value = a->t.values[0];
                isFloat = a->t.dataType == onnx::kFloat || a->t.dataType == onnx::kDouble;
            }
            return {known(shape,
                          std::vector<double>(static_cast<std::size_t>(product(shape)), value),
                          isFloat)};
        }
        if (op == "Gather") return {gather(n)};
        if (op == "Concat") return {concat(n)};
        if (op == "Unsqueeze" || op == "Squeeze") return {squeeze(n, op == "Unsqueeze")};
        if (op == "Reshape") return {reshape(n)};
        if (op == "Flatten") {
            const TypedValue& x = in(0);
            const auto axis =
                static_cast<std::size_t>(normAxis(n, attrInt(n, "axis", 1), x.shape.size() + 1));
            return {withShape(x, {product(x.shape, 0, axis), product(x.shape, axis)})};
        }
        if (op == "Transpose") return {transpose(n)};
        if (op == "Slice") return {slice(n)};
        if (op == "Expand") {
            const TypedValue& x = in(0);
            // Broadcasting goes both ways, so a 1 in the requested shape keeps the input's size:
            // [3] expanded to [2, 1] gives [2, 3]. Only the requested shape has to be constant.
            const Dims out = broadcastShapes(n, x.shape, intsOf(knownIn(1, "shape")));
            checkSize(out);
            if (x.known) return {known(out, broadcastData(x, out), x.isFloat)};
            return {unknown(out, x.isFloat)};
        }
        if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div" || op == "Equal" ||
            op == "Less" || op == "Greater" || op == "Pow") {
            return {binary(n)};
        }
        if (op == "Where") {
            const Dims s =
                broadcastShapes(n, broadcastShapes(n, in(0).shape, in(1).shape), in(2).shape);
            if (!allKnown()) failNode(n, "Where on runtime values is not supported.");
            auto c = broadcastData(in(0), s), x = broadcastData(in(1), s),
                 y = broadcastData(in(2), s);
            for (std::size_t i = 0; i < c.size(); ++i)
                c[i] = c[i] != 0.0 ? x[i] : y[i];
            return {known(s, c, in(1).isFloat)};
        }
        if (op == "Relu" || op == "Sigmoid" || op == "Tanh" || op == "Neg" || op == "Sqrt" ||
            op == "Exp" || op == "Abs" || op == "Clip" || op == "LeakyRelu" || op == "Not") {
            return {unary(n)};
        }
        if (op == "Range") {
            if (!allKnown()) failNode(n, "Range needs constant inputs.");
            const double start = in(0).data.at(0), limit = in(1).data.at(0),
                         delta = in(2).data.at(0);
            if (delta == 0.0) failNode(n, "Range with a step of 0.");
            // Tested before the loop so that the vector cannot grow without limit. From 0 to 10 by
            // 3 the quotient is 3.33 and the loop gives 0, 3, 6, 9; a limit on the wrong side of
            // start gives an empty result.
            if (std::fabs((limit - start) / delta) > static_cast<double>(kMaxElements))
                failNode(n, "the range is too long.");
            std::vector<double> d;
            for (double x = start; delta > 0 ? x < limit : x > limit; x += delta)
                d.push_back(x);
            return {known({static_cast<std::int64_t>(d.size())}, d, in(0).isFloat)};
        }
        if (op == "BatchNormalization") {
            const Dims& x = in(0).shape;
            if (x.size() < 2) failNode(n, "needs a channel axis.");
            for (std::size_t i = 1; i < 5; ++i) {
                if (product(in(i).shape) != x[1])
                    failNode(n, "its parameters do not match the channels.");
            }
            return {unknown(x)};
        }
        if (op == "Pad") return {pad(n)};
        if (op == "Split") return split(n);
        if (op == "Conv") return {conv(n, false)};
        if (op == "ConvTranspose") return {conv(n, true)};
        if (op == "MatMul") {
            const Dims& a = in(0).shape;
            const Dims& b = in(1).shape;
            if (a.size() < 2 || b.size() < 2)
                failNode(n, "only matrices of rank 2 or more are supported.");
            if (a.back() != b[b.size() - 2])
                failNode(n, "inner dimensions " + dimsText(a) + " x " + dimsText(b) + " differ.");
            Dims batch =
                broadcastShapes(n, Dims(a.begin(), a.end() - 2), Dims(b.begin(), b.end() - 2));
            batch.push_back(a[a.size() - 2]);
            batch.push_back(b.back());
            return {unknown(batch)};
        }
        if (op == "Gemm") {
            const Dims& a = in(0).shape;
            const Dims& b = in(1).shape;
            if (a.size() != 2 || b.size() != 2) failNode(n, "Gemm needs matrices.");
            // m and k are the rows and columns of a after its optional transpose, kb and nn those
            // of b. With transB set, a b of [32, 16] gives kb = 16 and nn = 32, so it fits an a of
            // [m, 16].
            const std::int64_t m = attrInt(n, "transA", 0) ? a[1] : a[0];
            const std::int64_t k = attrInt(n, "transA", 0) ? a[0] : a[1];
            const std::int64_t kb = attrInt(n, "transB", 0) ? b[1] : b[0];
            const std::int64_t nn = attrInt(n, "transB", 0) ? b[0] : b[1];
            if (k != kb) failNode(n, "inner dimensions differ.");
            return {unknown({m, nn})};
        }
        if (op == "GRU") {
            const Dims& x = in(0).shape;
            const std::int64_t hidden = attrInt(n, "hidden_size", 0);
            if (x.size() != 3 || hidden <= 0) failNode(n, "needs a rank-3 input and hidden_size.");
            const std::int64_t dirs =
                attr(n, "direction") && attr(n, "direction")->s == "bidirectional" ? 2 : 1;
            if (attrInt(n, "layout", 0) != 0) failNode(n, "layout 1 is not supported.");
            // Each direction has three weight blocks, two gates and the candidate state, and the
            // bias holds one set for the input side and one for the recurrent side, hence 6. With
            // 40 inputs, hidden size 64 and one direction, the counts are 7680, 12288 and 384.
            if (product(in(1).shape) != dirs * 3 * hidden * x[2] ||
                product(in(2).shape) != dirs * 3 * hidden * hidden ||
                (has(3) && product(in(3).shape) != dirs * 6 * hidden)) {
                failNode(n, "its weights do not match the input and hidden sizes.");
            }
            if (const auto* act = attr(n, "activations")) {
                const bool standard = act->strings.size() == 2 && act->strings[0] == "Sigmoid" &&
                                      act->strings[1] == "Tanh";
                if (!standard)
                    failNode(n, "only the standard activations (Sigmoid, Tanh) are supported.");
            }
            return {unknown({x[0], dirs, x[1], hidden}), unknown({dirs, x[1], hidden})};
        }
        if (op == "ReduceMax" || op == "ReduceSum" || op == "ReduceMean") return {reduce(n)};
        failNode(n, "the operator is not supported.");
    }

    // Used where a shape is about to size a vector or enter a product; the check in run would come
    // too late, after evaluate has returned.
    void checkSize(const Dims& shape) const {
        if (!sizeAllowed(shape)) failNode(*m_node, "the result would be too large.");
    }

    // Relabels x without moving data: row-major order is unaffected by a new shape with the same
    // element count, so a known value keeps its data as it is. Flatten, Squeeze, Unsqueeze and
    // Reshape all end here.
    TypedValue withShape(const TypedValue& x, Dims shape) const {
        checkSize(shape); // so that its element count cannot overflow
        if (product(shape) != product(x.shape))
            failNode(*m_node,
                     "cannot reshape " + dimsText(x.shape) + " to " + dimsText(shape) + ".");
        TypedValue v = x;
        v.shape = std::move(shape);
        return v;
    }

    TypedValue constant(const onnx::Node& n) {
        if (const auto* a = attr(n, "value")) {
            return known(a->t.dims, a->t.values,
                         a->t.dataType == onnx::kFloat || a->t.dataType == onnx::kDouble);
        }
        if (const auto* a = attr(n, "value_float")) return known({}, {a->f}, true);
        if (const auto* a = attr(n, "value_floats"))
            return known({static_cast<std::int64_t>(a->floats.size())},
                         std::vector<double>(a->floats.begin(), a->floats.end()), true);
        if (const auto* a = attr(n, "value_int"))
            return known({}, {static_cast<double>(a->i)}, false);
        if (const auto* a = attr(n, "value_ints")) {
            std::vector<double> d;
            for (auto v : a->ints)
                d.push_back(static_cast<double>(v));
            return known({static_cast<std::int64_t>(d.size())}, d, false);
        }
        failNode(n, "the constant has no supported value attribute.");
    }

    TypedValue gather(const onnx::Node& n) {
        const TypedValue& x = in(0);
        const TypedValue& idx = knownIn(1, "indices");
        const auto axis =
            static_cast<std::size_t>(normAxis(n, attrInt(n, "axis", 0), x.shape.size()));
        // The indexed axis is replaced by the whole shape of the indices. With x of [2, 3, 4] and
        // axis 1, indices of shape [5] give [2, 5, 4], and a scalar index drops the axis and gives
        // [2, 4].
        Dims out(x.shape.begin(), x.shape.begin() + static_cast<std::ptrdiff_t>(axis));
        out.insert(out.end(), idx.shape.begin(), idx.shape.end());
        out.insert(out.end(), x.shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1,
                   x.shape.end());
        // Checked for runtime data too, since the axis length is known either way. Negative
        // indices count from the end, so -3 to 2 are valid on an axis of 3.
        for (double d : idx.data) {
            if (d < -static_cast<double>(x.shape[axis]) || d >= static_cast<double>(x.shape[axis]))
                failNode(n, "an index is out of range.");
        }
        if (!x.known) return unknown(out, x.isFloat);
        // The data is seen as outer groups of x.shape[axis] rows with inner elements each. For [2,
        // 3, 4] and axis 1, inner is 4; index -1 becomes 2, and for o = 1 the copy starts at (1 *
        // 3 + 2) * 4 = 20.
        const std::int64_t outer = product(x.shape, 0, axis), inner = product(x.shape, axis + 1);
        std::vector<double> d;
        for (std::int64_t o = 0; o < outer; ++o) {
            for (double id : idx.data) {
                auto i = static_cast<std::int64_t>(id);
                if (i < 0) i += x.shape[axis];
                for (std::int64_t k = 0; k < inner; ++k)
                    d.push_back(
                        x.data[static_cast<std::size_t>((o * x.shape[axis] + i) * inner + k)]);
            }
        }
        return known(out, d, x.isFloat);
    }

    TypedValue concat(const onnx::Node& n) {
        if (shapeVectorsOfMixedRank()) return concatShapeVectors();
        const TypedValue& first = in(0);
        const auto axis =
            static_cast<std::size_t>(normAxis(n, attrInt(n, "axis", 0), first.shape.size()));
        Dims out = first.shape;
        out[axis] = 0;
        for (std::size_t i = 0; i < n.inputs.size(); ++i) {
            const Dims& s = in(i).shape;
            if (s.size() != out.size()) failNode(n, "inputs differ in rank.");
            for (std::size_t a = 0; a < s.size(); ++a) {
                if (a != axis && s[a] != first.shape[a])
                    failNode(n, "inputs differ outside the axis.");
            }
            out[axis] += s[axis];
        }
        if (!allKnown()) return unknown(out, first.isFloat);
        // One block of each input is appended per outer position. Joining [2, 3] and [2, 5] on
        // axis 1 takes 3, 5, 3 and 5 elements in turn; appending whole inputs would mix up the
        // rows as soon as outer exceeds 1.
        const std::int64_t outer = product(out, 0, axis);
        std::vector<double> d;
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::size_t i = 0; i < n.inputs.size(); ++i) {
                const TypedValue& v = in(i);
                const std::int64_t block = product(v.shape, axis);
                d.insert(d.end(), v.data.begin() + o * block, v.data.begin() + (o + 1) * block);
            }
        }
        return known(out, d, first.isFloat);
    }

    // Shape arithmetic whose scalars were stored as one-element vectors (as some ONNX
    // post-processing tools do) concatenates a [1, 1] with [1]s. Integer constants whose values
    // all lie along one axis are joined as plain vectors.
    bool shapeVectorsOfMixedRank() const {
        if (!allKnown()) return false;
        bool mixed = false;
        for (std::size_t i = 0; i < m_node->inputs.size(); ++i) {
            const TypedValue& v = in(i);
            if (v.isFloat || v.shape.empty()) return false;
            if (v.shape.size() != in(0).shape.size()) mixed = true;
            for (std::size_t a = 0; a + 1 < v.shape.size(); ++a)
                if (v.shape[a] != 1) return false;
        }
        // Inputs of equal rank go through the general path and keep their rank. Only a mix such as
        // [1, 1], [1], [1] becomes a flat vector, here of shape [3].
        return mixed;
    }
    TypedValue concatShapeVectors() const {
        std::vector<double> d;
        for (std::size_t i = 0; i < m_node->inputs.size(); ++i)
            d.insert(d.end(), in(i).data.begin(), in(i).data.end());
        return known({static_cast<std::int64_t>(d.size())}, d, false);
    }

    TypedValue squeeze(const onnx::Node& n, bool un) {
        const TypedValue& x = in(0);
        std::vector<std::int64_t> axes = attrInts(n, "axes");
        if (has(1)) axes = intsOf(knownIn(1, "axes"));
        Dims out;
        if (un) {
            // Unsqueeze axes refer to the output, so they are normalized against its rank. [3, 4]
            // with axes 0 and -1 has r = 4, marks places 0 and 3 and gives [1, 3, 4, 1], with k
            // walking through the input sizes.
            const std::size_t r = x.shape.size() + axes.size();
            std::vector<bool> isNew(r, false);
            for (auto a : axes)
                isNew[static_cast<std::size_t>(normAxis(n, a, r))] = true;
            std::size_t k = 0;
            for (std::size_t i = 0; i < r; ++i)
                out.push_back(isNew[i] ? 1 : x.shape[k++]);
        } else {
            std::vector<bool> drop(x.shape.size(), false);
            // Without axes every axis of length 1 is dropped, so [1, 3, 1] becomes [3]; an axis
            // that is named must have length 1.
            if (axes.empty()) {
                for (std::size_t i = 0; i < x.shape.size(); ++i)
                    drop[i] = x.shape[i] == 1;
            }
            for (auto a : axes) {
                const auto i = static_cast<std::size_t>(normAxis(n, a, x.shape.size()));
                if (x.shape[i] != 1)
                    failNode(n, "cannot squeeze an axis of length " + std::to_string(x.shape[i]) +
                                    ".");
                drop[i] = true;
            }
            for (std::size_t i = 0; i < x.shape.size(); ++i)
                if (!drop[i]) out.push_back(x.shape[i]);
        }
        return withShape(x, out);
    }

    TypedValue reshape(const onnx::Node& n) {
        const TypedValue& x = in(0);
        std::vector<std::int64_t> target = intsOf(knownIn(1, "shape"));
        // A 0 copies the input's size at the same place, and a single -1 takes what is left. [2,
        // 3, 4] with target [0, -1] becomes [2, -1], then rest is 2 and 24 / 2 gives [2, 12].
        int minusOne = -1;
        for (std::size_t i = 0; i < target.size(); ++i) {
            if (target[i] == 0) {
                if (i >= x.shape.size()) failNode(n, "a 0 in the shape has no input axis.");
                target[i] = x.shape[i];
            } else if (target[i] == -1) {
                if (minusOne >= 0) failNode(n, "more than one -1 in the shape.");
                minusOne = static_cast<int>(i);
            } else if (target[i] < 0) {
                failNode(n, "a negative size in the shape.");
            }
        }
        if (minusOne >= 0) {
            Dims known = target;
            // The -1 is replaced by 1 in a copy because checkSize rejects negative sizes.
            known[static_cast<std::size_t>(minusOne)] = 1;
            checkSize(known); // so that `rest` cannot overflow
            std::int64_t rest = 1;
            for (std::size_t i = 0; i < target.size(); ++i)
                if (static_cast<int>(i) != minusOne) rest *= target[i];
            // The test for 0 must come first, as the remainder and the division below need a
            // nonzero rest. A remainder means that no whole size fits, as with 24 elements and
            // rest = 5.
            if (rest == 0 || product(x.shape) % rest != 0)
                failNode(n, "cannot infer the -1 of the shape.");
            target[static_cast<std::size_t>(minusOne)] = product(x.shape) / rest;
        }
        return withShape(x, target);
    }

    TypedValue transpose(const onnx::Node& n) {
        const TypedValue& x = in(0);
        std::vector<std::int64_t> perm = attrInts(n, "perm");
        if (perm.empty())
            for (std::size_t i = x.shape.size(); i-- > 0;)
                perm.push_back(static_cast<std::int64_t>(i));
        if (perm.size() != x.shape.size()) failNode(n, "the permutation does not match the rank.");
        std::vector<bool> seen(perm.size(), false);
        for (auto& p : perm) {
            p = normAxis(n, p, perm.size());
            if (seen[static_cast<std::size_t>(p)]) failNode(n, "the permutation repeats an axis.");
            seen[static_cast<std::size_t>(p)] = true;
        }
        Dims out;
        for (auto p : perm)
            out.push_back(x.shape.at(static_cast<std::size_t>(normAxis(n, p, x.shape.size()))));
        if (!x.known) return unknown(out, x.isFloat);
        const Dims st = contiguousStrides(x.shape);
        std::vector<double> d;
        // Output axis i walks input axis perm[i] and so moves by that axis's stride. For x of [2,
        // 3] and perm [1, 0] the strides are [3, 1], and output index (2, 1) reads element 2 * 1 +
        // 1 * 3 = 5.
        forEachIndex(out, [&](const Dims& idx) {
            std::int64_t off = 0;
            for (std::size_t i = 0; i < idx.size(); ++i)
                off += idx[i] * st[static_cast<std::size_t>(perm[i])];
            d.push_back(x.data[static_cast<std::size_t>(off)]);
        });
        return known(out, d, x.isFloat);
    }

    TypedValue slice(const onnx::Node& n) {
        const TypedValue& x = in(0);
        const SliceSpec spec = sliceSpec(n, m_values, x.shape);
        const std::size_t r = x.shape.size();
        const Dims& b = spec.begin;
        const Dims& st = spec.step;
        const Dims& len = spec.length;
        if (!x.known) return unknown(len, x.isFloat);
        const Dims xs = contiguousStrides(x.shape);
        std::vector<double> d;
        forEachIndex(len, [&](const Dims& idx) {
            std::int64_t off = 0;
            for (std::size_t i = 0; i < r; ++i)
                off += (b[i] + idx[i] * st[i]) * xs[i];
            d.push_back(x.data[static_cast<std::size_t>(off)]);
        });
        return known(len, d, x.isFloat);
    }

    TypedValue binary(const onnx::Node& n) {
        const TypedValue& a = in(0);
        const TypedValue& b = in(1);
        const Dims out = broadcastShapes(n, a.shape, b.shape);
        const std::string& op = n.opType;
        const bool cmp = op == "Equal" || op == "Less" || op == "Greater";
        // One runtime operand makes the whole result a runtime value, and then only Add, Sub, Mul
        // and Div on floats are accepted.
        if (!a.known || !b.known) {
            if (cmp || op == "Pow") failNode(n, "the operator is only supported on constants.");
            if (!a.isFloat || !b.isFloat)
                failNode(n, "integer arithmetic on runtime values is not supported.");
            return unknown(out);
        }
        auto x = broadcastData(a, out), y = broadcastData(b, out);
        const bool isFloat = a.isFloat;
        for (std::size_t i = 0; i < x.size(); ++i) {
            double& r = x[i];
            const double v = y[i];
            if (op == "Add")
                r += v;
            else if (op == "Sub")
                r -= v;
            else if (op == "Mul")
                r *= v;
            else if (op == "Div") {
                // Floats are divided in 32-bit precision, so the folded number is a float quotient
                // and not a double one. Integers truncate towards zero: -7 / 2 gives -3.
                if (isFloat)
                    r = static_cast<double>(static_cast<float>(r) / static_cast<float>(v));
                else if (v == 0.0)
                    failNode(n, "an integer division by zero.");
                else
                    r = std::trunc(r / v);
            } else if (op == "Pow")
                r = std::pow(r, v);
            else if (op == "Equal")
                r = r == v;
            else if (op == "Less")
                r = r < v;
            else if (op == "Greater")
                r = r > v;
        }
        return known(out, x, cmp ? false : isFloat);
    }

    TypedValue unary(const onnx::Node& n) {
        TypedValue v = in(0);
        if (!v.known) {
            if (!v.isFloat) failNode(n, "the operator is not supported on integer runtime values.");
            if (n.opType == "Not" || n.opType == "Neg" || n.opType == "Sqrt" || n.opType == "Exp" ||
                n.opType == "Abs") {
                failNode(n, "the operator is only supported on constants.");
            }
            return unknown(v.shape);
        }
        // Without bounds Clip changes nothing. Older operator sets carry them as attributes and
        // newer ones as inputs 1 and 2; an input overrides the attribute, and either bound may be
        // given alone.
        float lo = -INFINITY, hi = INFINITY;
        if (n.opType == "Clip") {
            if (const auto* a = attr(n, "min")) lo = a->f;
            if (const auto* a = attr(n, "max")) hi = a->f;
            if (has(1)) lo = static_cast<float>(knownIn(1, "minimum").data.at(0));
            if (has(2)) hi = static_cast<float>(knownIn(2, "maximum").data.at(0));
        }
        const double alpha = attr(n, "alpha") ? attr(n, "alpha")->f : 0.01;
        for (double& d : v.data) {
            const std::string& op = n.opType;
            if (op == "Relu")
                d = std::max(d, 0.0);
            else if (op == "Sigmoid")
                d = 1.0 / (1.0 + std::exp(-d));
            else if (op == "Tanh")
                d = std::tanh(d);
            else if (op == "Neg")
                d = -d;
            else if (op == "Sqrt")
                d = std::sqrt(d);
            else if (op == "Exp")
                d = std::exp(d);
            else if (op == "Abs")
                d = std::fabs(d);
            else if (op == "Not")
                d = d == 0.0;
            else if (op == "LeakyRelu")
                d = d < 0 ? d * alpha : d;
            else if (op == "Clip")
                d = std::clamp(d, static_cast<double>(lo), static_cast<double>(hi));
        }
        return v;
    }

    TypedValue pad(const onnx::Node& n) {
        const TypedValue& x = in(0);
        std::vector<std::int64_t> pads = has(1) ? intsOf(knownIn(1, "pads")) : attrInts(n, "pads");
        const std::size_t r = x.shape.size();
        if (pads.size() != 2 * r) failNode(n, "the pads do not match the rank.");
        Dims out = x.shape;
        for (std::size_t i = 0; i < r; ++i) {
            // Bounding each pad first keeps the sum below from overflowing. Pads list all begins
            // and then all ends, and negative ones crop: an axis of 5 with -1 and -2 becomes 2.
            if (std::llabs(pads[i]) > kMaxDim || std::llabs(pads[i + r]) > kMaxDim)
                failNode(n, "a pad is out of range.");
            out[i] += pads[i] + pads[i + r];
            if (out[i] < 0) failNode(n, "the pads remove more than the axis holds.");
        }
        checkSize(out);
        if (!x.known) return unknown(out, x.isFloat);
        double value = 0.0;
        if (has(2)) value = knownIn(2, "constant value").data.at(0);
        std::vector<double> d;
        const Dims xs = contiguousStrides(x.shape);
        forEachIndex(out, [&](const Dims& idx) {
            std::int64_t off = 0;
            bool inside = true;
            for (std::size_t i = 0; i < r; ++i) {
                // j is the matching input position. With 2 leading pads, output index 1 gives j =
                // -1, which lies outside and takes the fill value. off can then point outside the
                // data, so it is used only while inside is still true.
                const std::int64_t j = idx[i] - pads[i];
                if (j < 0 || j >= x.shape[i]) inside = false;
                off += j * xs[i];
            }
            d.push_back(inside ? x.data[static_cast<std::size_t>(off)] : value);
        });
        return known(out, d, x.isFloat);
    }

    std::vector<TypedValue> split(const onnx::Node& n) {
        const TypedValue& x = in(0);
        const auto axis =
            static_cast<std::size_t>(normAxis(n, attrInt(n, "axis", 0), x.shape.size()));
        std::vector<std::int64_t> parts =
            has(1) ? intsOf(knownIn(1, "split")) : attrInts(n, "split");
        if (parts.empty()) {
            const auto k = static_cast<std::int64_t>(n.outputs.size());
            if (k == 0 || x.shape[axis] % k != 0) failNode(n, "the axis does not split evenly.");
            parts.assign(n.outputs.size(), x.shape[axis] / k);
        }
        if (std::accumulate(parts.begin(), parts.end(), std::int64_t{0}) != x.shape[axis])
            failNode(n, "the parts do not add up to the axis.");
        std::vector<TypedValue> outs;
        // start is where the current part begins on the axis, and each part takes p * inner
        // elements from every outer group. When [2, 6] is split on axis 1 into 2 and 4, the second
        // part has start = 2 and copies from elements 2 and 8.
        std::int64_t start = 0;
        for (auto p : parts) {
            Dims s = x.shape;
            s[axis] = p;
            TypedValue v = unknown(s, x.isFloat);
            if (x.known) {
                v.known = true;
                const std::int64_t outer = product(x.shape, 0, axis),
                                   inner = product(x.shape, axis + 1);
                for (std::int64_t o = 0; o < outer; ++o) {
                    const auto base = static_cast<std::size_t>((o * x.shape[axis] + start) * inner);
                    v.data.insert(v.data.end(), x.data.begin() + static_cast<std::ptrdiff_t>(base),
                                  x.data.begin() + static_cast<std::ptrdiff_t>(
                                                       base + static_cast<std::size_t>(p * inner)));
                }
            }
            start += p;
            outs.push_back(std::move(v));
        }
        return outs;
    }

    // Works out the output shape for Conv and ConvTranspose. Conv weights are laid out as [output
    // channels, input channels / group, kernel] and ConvTranspose weights as [input channels,
    // output channels / group, kernel], which is why w[0] and w[1] swap roles in the channel
    // checks.
    TypedValue conv(const onnx::Node& n, bool transposed) {
        const Dims& x = in(0).shape;
        const Dims& w = in(1).shape;
        if (x.size() < 3 || x.size() > 4 || w.size() != x.size())
            failNode(n, "only 1-D and 2-D convolutions are supported.");
        const std::size_t sp = x.size() - 2;
        auto ks = attrInts(n, "kernel_shape");
        if (ks.empty()) ks.assign(w.begin() + 2, w.end());
        auto strides_ = attrInts(n, "strides");
        if (strides_.empty()) strides_.assign(sp, 1);
        auto dil = attrInts(n, "dilations");
        if (dil.empty()) dil.assign(sp, 1);
        auto pads = attrInts(n, "pads");
        if (pads.empty()) pads.assign(2 * sp, 0);
        const auto* ap = attr(n, "auto_pad");
        if (ap && !ap->s.empty() && ap->s != "NOTSET" && ap->s != "VALID")
            failNode(n, "auto_pad " + ap->s + " is not supported.");
        const std::int64_t group = attrInt(n, "group", 1);
        if (group <= 0 || x[1] % group != 0)
            failNode(n, "the group count does not divide the channels.");
        if (!std::equal(ks.begin(), ks.end(), w.begin() + 2, w.end()))
            failNode(n, "the kernel shape does not match the weights.");
        // The list lengths are checked only further down, so the loop stops at the shortest.
        // Strides must be positive before they serve as divisors below.
        for (std::size_t i = 0; i < sp && i < strides_.size() && i < dil.size(); ++i) {
            if (strides_[i] <= 0 || dil[i] <= 0)
                failNode(n, "strides and dilations must be positive.");
        }
        for (auto p : pads)
            if (p < 0) failNode(n, "negative pads are not supported.");
        if (has(2) && product(in(2).shape) != (transposed ? w[1] * group : w[0]))
            failNode(n, "the bias does not match the output channels.");
        if (!transposed && w[0] % group != 0)
            failNode(n, "the group count does not divide the output channels.");
        if (ks.size() != sp || strides_.size() != sp || dil.size() != sp || pads.size() != 2 * sp)
            failNode(n, "attributes do not match the rank.");
        Dims out = {x[0], transposed ? w[1] * group : w[0]};
        if (!transposed && x[1] != w[1] * group)
            failNode(n, "input channels do not match the weights.");
        if (transposed && x[1] != w[0]) failNode(n, "input channels do not match the weights.");
        auto op = attrInts(n, "output_padding");
        if (!attrInts(n, "output_shape").empty()) failNode(n, "output_shape is not supported.");
        for (std::size_t i = 0; i < sp; ++i) {
            // k is the span of the dilated kernel: 3 taps with dilation 2 cover 5 positions. An
            // input of 10 without pads and with stride 1 then gives (10 - 5) / 1 + 1 = 6.
            const std::int64_t k = dil[i] * (ks[i] - 1) + 1;
            std::int64_t o;
            if (transposed) {
                // Runs the Conv relation backwards. Input 5, stride 2, kernel 4 and pads 1 and 1
                // give 2 * 4 + 0 + 4 - 1 - 1 = 10, and a Conv with these settings takes 10 back to
                // 5.
                o = strides_[i] * (x[2 + i] - 1) + (op.empty() ? 0 : op[i]) + k - pads[i] -
                    pads[i + sp];
            } else {
                o = (x[2 + i] + pads[i] + pads[i + sp] - k) / strides_[i] + 1;
            }
            if (o <= 0) failNode(n, "the output would be empty.");
            out.push_back(o);
        }
        return unknown(out);
    }

    TypedValue reduce(const onnx::Node& n) {
        const TypedValue& x = in(0);
        std::vector<std::int64_t> axes = attrInts(n, "axes");
        if (has(1)) axes = intsOf(knownIn(1, "axes"));
        const bool keep = attrInt(n, "keepdims", 1) != 0;
        // Without axes, every axis is reduced. keepdims decides whether a reduced axis stays as 1
        // or vanishes: [2, 3, 4] over axis 1 gives [2, 1, 4] or [2, 4].
        std::vector<bool> red(x.shape.size(), axes.empty());
        for (auto a : axes)
            red[static_cast<std::size_t>(normAxis(n, a, x.shape.size()))] = true;
        Dims out;
        for (std::size_t i = 0; i < x.shape.size(); ++i) {
            if (!red[i])
                out.push_back(x.shape[i]);
            else if (keep)
                out.push_back(1);
        }
        if (x.known) failNode(n, "reductions of constants are not supported.");
        return unknown(out);
    }
};

} // namespace

// Turns a node's slice parameters into a begin, step and length for each axis of shape. It takes
// the value map as an argument and needs no Typer; Typer::slice calls it and uses length as the
// output shape.
SliceSpec sliceSpec(const onnx::Node& n, const TypedGraph& values, const Dims& shape) {
    auto intsAt = [&](std::size_t i) {
        std::vector<std::int64_t> r;
        if (i >= n.inputs.size() || n.inputs[i].empty()) return r;
        auto it = values.find(n.inputs[i]);
        if (it == values.end() || !it->second.known)
            failNode(n, "its slice parameters must be constants.");
        for (double d : it->second.data)
            r.push_back(static_cast<std::int64_t>(d));
        return r;
    };
    std::vector<std::int64_t> starts, ends, axes, steps;
    // More than one input means that the parameters come as inputs 1 to 4; otherwise they are
    // attributes, a form without steps.
    if (n.inputs.size() > 1) {
        starts = intsAt(1);
        ends = intsAt(2);
        axes = intsAt(3);
        steps = intsAt(4);
    } else {
        starts = attrInts(n, "starts");
        ends = attrInts(n, "ends");
        axes = attrInts(n, "axes");
    }
    if (axes.empty())
        for (std::size_t i = 0; i < starts.size(); ++i)
            axes.push_back(static_cast<std::int64_t>(i));
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size() ||
        steps.size() != starts.size())
        failNode(n, "slice parameters differ in length.");
    const std::size_t r = shape.size();
    // Axes that the node does not name keep these defaults: begin 0, step 1 and their full length.
    SliceSpec spec{Dims(r, 0), Dims(r, 1), shape};
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const auto a = static_cast<std::size_t>(normAxis(n, axes[k], r));
        const std::int64_t dim = shape[a], step = steps[k];
        if (step == 0) failNode(n, "a step of 0.");
        std::int64_t s = starts[k], e = ends[k];
        // The axis length is added once to a negative position, and the clamps then pull in what
        // still lies outside. An end far beyond the axis therefore just means the end of the axis.
        if (s < 0) s += dim;
        if (e < 0) e += dim;
        if (step > 0) {
            s = std::clamp<std::int64_t>(s, 0, dim);
            e = std::clamp<std::int64_t>(e, 0, dim);
            // The division rounds up so that a last partial step still counts: from 1 to 8 by 3 it
            // is (8 - 1 + 3 - 1) / 3 = 3, for positions 1, 4 and 7.
            spec.length[a] = e > s ? (e - s + step - 1) / step : 0;
        } else {
            s = std::clamp<std::int64_t>(s, 0, dim - 1);
            // The end is exclusive going backwards as well, so it must be able to reach -1 for
            // element 0 to be included. An end of -1 has already become dim - 1 above; only one
            // below -dim gets there. On an axis of 5 with start -1 and step -2, such an end gives
            // s = 4, e = -1 and (4 + 1 + 2 - 1) / 2 = 3 positions: 4, 2 and 0.
            e = std::clamp<std::int64_t>(e, -1, dim - 1);
            spec.length[a] = s > e ? (s - e - step - 1) / (-step) : 0;
        }
        spec.begin[a] = s;
        spec.step[a] = step;
    }
    return spec;
}

// Types the nodes in the order given, each one building on the entries that earlier ones left in
// values. If a node throws, the results of the nodes before it remain in the map.
void typeNodes(const std::vector<const onnx::Node*>& nodes, TypedGraph& values) {
    Typer t(values);
    for (const onnx::Node* n : nodes)
        t.run(*n);
}

} // namespace calmora::nn::detail
