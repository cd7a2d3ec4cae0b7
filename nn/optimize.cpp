// Folding and fusion on the pulsed graph: batch normalisations into convolution weights, constant
// biases into matrix products, activations into the node that produces their input; removal of
// nodes that no selected output needs.
#include "nn/graph.h"

#include <algorithm>
#include <set>

namespace calmora::nn::detail {
namespace {

// A snapshot that goes stale as soon as a pass rewrites a node or adds a constant. That is why the
// passes take a fresh one for each candidate node.
struct Uses {
    std::vector<int> consumers; // per value: how many node inputs read it
    std::set<int> selected;
};

Uses uses(const PGraph& g) {
    Uses u;
    u.consumers.assign(g.values.size(), 0);
    for (const PNode& n : g.nodes) {
        // Counts input slots, not nodes, so a node that reads the same value twice adds 2.
        // Negative ids mark inputs that are left out.
        for (int id : n.inputs)
            if (id >= 0) ++u.consumers[static_cast<std::size_t>(id)];
    }
    u.selected.insert(g.outputs.begin(), g.outputs.end());
    return u;
}

// A linear search over the outputs of the nodes. It gives -1 for values that no node computes,
// such as graph inputs and constants.
int producerOf(const PGraph& g, int value) {
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        const auto& outs = g.nodes[i].outputs;
        if (std::find(outs.begin(), outs.end(), value) != outs.end()) return static_cast<int>(i);
    }
    return -1;
}

// The condition for changing what a producer writes: one reader, and not selected as an output.
// With a second reader or a selection, someone else would see the changed value.
bool privateOutput(const Uses& u, int value) {
    return u.consumers[static_cast<std::size_t>(value)] == 1 && !u.selected.count(value);
}

// Turns node n into an alias of its first input (its work moved into the producer).
void becomeAlias(PNode& n) {
    n.op = "Alias";
    n.inputs.resize(1);
    n.attrs.clear();
}

// Rewrites scale * (W x + b) + shift as (scale * W) x + (scale * b + shift), channel by channel.
// With weight 2, bias 1, scale 3 and shift 4, the new weight is 6 and the new bias is 7. An
// activation already fused into the convolution would sit between the two, so such nodes are left
// alone.
void foldAffineIntoConv(PGraph& g) {
    for (PNode& n : g.nodes) {
        if (n.op != "ChannelAffine") continue;
        const Uses u = uses(g);
        const int x = n.inputs[0];
        const int p = producerOf(g, x);
        if (p < 0 || !privateOutput(u, x)) continue;
        PNode& conv = g.nodes[static_cast<std::size_t>(p)];
        if (conv.op != "Conv" || conv.i("act") != 0) continue;
        const std::vector<float> scale = g.values[static_cast<std::size_t>(n.inputs[1])].data;
        const std::vector<float> shift = g.values[static_cast<std::size_t>(n.inputs[2])].data;
        const PValue& w = g.values[static_cast<std::size_t>(conv.inputs[1])];
        const std::size_t co = static_cast<std::size_t>(w.shape[0]);
        if (scale.size() != co) continue;
        // The weights are scaled in a copy and stored as new constants, since another node may
        // read the old ones.
        std::vector<float> wd = w.data;
        const std::size_t per = wd.size() / co;
        for (std::size_t c = 0; c < co; ++c) {
            for (std::size_t k = 0; k < per; ++k)
                wd[c * per + k] *= scale[c];
        }
        std::vector<float> bd(co, 0.0f);
        if (conv.inputs[2] >= 0) bd = g.values[static_cast<std::size_t>(conv.inputs[2])].data;
        for (std::size_t c = 0; c < co; ++c)
            bd[c] = bd[c] * scale[c] + shift[c];
        // Copied before the first addConst, which may grow g.values and leave the reference w
        // dangling. After this line w is not used again.
        const Dims wShape = w.shape;
        conv.inputs[1] = g.addConst(n.name + "/folded_weight", wShape, std::move(wd));
        conv.inputs[2] =
            g.addConst(n.name + "/folded_bias", {static_cast<std::int64_t>(co)}, std::move(bd));
        becomeAlias(n);
    }
}

void fuseBias(PGraph& g) {
    for (PNode& n : g.nodes) {
        if (n.op != "Add") continue;
        const Uses u = uses(g);
        // Addition commutes, so the constant may stand on either side; both orders are tried and
        // the loop stops at the first that fits.
        for (int side = 0; side < 2; ++side) {
            const int x = n.inputs[static_cast<std::size_t>(side)];
            const int c = n.inputs[static_cast<std::size_t>(1 - side)];
            const PValue& cv = g.values[static_cast<std::size_t>(c)];
            if (!cv.isConst || g.values[static_cast<std::size_t>(x)].isConst) continue;
            const int p = producerOf(g, x);
            if (p < 0 || !privateOutput(u, x)) continue;
            PNode& mm = g.nodes[static_cast<std::size_t>(p)];
            if (mm.op != "MatMul" || mm.inputs.size() > 2 || mm.i("act") != 0) continue;
            if (!g.values[static_cast<std::size_t>(mm.inputs[1])].isConst) continue;
            const Dims& xs = g.values[static_cast<std::size_t>(x)].shape;
            const Dims& os = g.values[static_cast<std::size_t>(n.outputs[0])].shape;
            if (xs != os || cv.data.size() != static_cast<std::size_t>(xs.back())) continue;
            mm.inputs.push_back(c);
            // Brings the computed operand to inputs[0], because becomeAlias keeps that one.
            // Otherwise the node would alias the constant, which the plan refuses.
            if (side == 1) std::swap(n.inputs[0], n.inputs[1]);
            becomeAlias(n);
            break;
        }
    }
}

void fuseActivations(PGraph& g) {
    for (PNode& n : g.nodes) {
        // These numbers must agree with kernels::Act, since actOf in the plan casts the attribute
        // straight to that enum. Zero means no activation, which also makes it the test for a
        // producer that is still free.
        int act = 0;
        if (n.op == "Relu")
            act = 1;
        else if (n.op == "Sigmoid")
            act = 2;
        else if (n.op == "Tanh")
            act = 3;
        if (act == 0) continue;
        const Uses u = uses(g);
        const int x = n.inputs[0];
        const int p = producerOf(g, x);
        if (p < 0 || !privateOutput(u, x)) continue;
        PNode& prod = g.nodes[static_cast<std::size_t>(p)];
        if (prod.op != "Conv" && prod.op != "ConvTranspose" && prod.op != "MatMul" &&
            prod.op != "Gemm")
            continue;
        if (prod.i("act") != 0) continue;
        prod.setInt("act", act);
        becomeAlias(n);
    }
}

} // namespace

void pruneGraph(PGraph& g) {
    std::vector<bool> needed(g.values.size(), false);
    for (int id : g.outputs)
        needed[static_cast<std::size_t>(id)] = true;
    std::vector<bool> keep(g.nodes.size(), false);
    // Walks backwards so that the readers of a value are decided before its producer. One pass is
    // enough only if the nodes are ordered with producers first. Values are not removed, so their
    // ids stay valid.
    for (std::size_t i = g.nodes.size(); i-- > 0;) {
        const PNode& n = g.nodes[i];
        for (int o : n.outputs)
            if (o >= 0 && needed[static_cast<std::size_t>(o)]) keep[i] = true;
        if (!keep[i]) continue;
        for (int id : n.inputs)
            if (id >= 0) needed[static_cast<std::size_t>(id)] = true;
    }
    std::vector<PNode> kept;
    for (std::size_t i = 0; i < g.nodes.size(); ++i)
        if (keep[i]) kept.push_back(std::move(g.nodes[i]));
    g.nodes = std::move(kept);
}

void optimizeGraph(PGraph& g) {
    // The first pruning drops dead readers, which would otherwise count as consumers and block a
    // fusion. The second catches nodes that fed only an input dropped by becomeAlias; the aliases
    // themselves stay as long as something needs their output.
    pruneGraph(g);
    foldAffineIntoConv(g);
    fuseBias(g);
    fuseActivations(g);
    pruneGraph(g);
}

} // namespace calmora::nn::detail
