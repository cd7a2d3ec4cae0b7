// Internal representation of a network between loading and planning.
//
// Two stages: the typed view (every value's shape, element kind and, where it is computable
// without the inputs, its data) evaluated for a concrete length of the streaming axis; and the
// pulsed graph, in which every shape is the shape of one call, every runtime value knows which
// axis is time (or none) and its delay in frames, and every constant is folded to float data.
#pragma once

#include "nn/onnx_reader.h"
#include "nn/tensor.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace calmora::nn::detail {

// Thrown inside the engine and turned into an Error at the public boundary.
struct EngineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message);
[[noreturn]] void failNode(const onnx::Node& node, const std::string& what);
std::string describe(const onnx::Node& node);

// Attribute look-ups on a node: the attribute or nullptr; its integer, or `def` when absent; its
// integer list, empty when absent.
const onnx::Attribute* attr(const onnx::Node& n, const char* name);
std::int64_t attrInt(const onnx::Node& n, const char* name, std::int64_t def);
std::vector<std::int64_t> attrInts(const onnx::Node& n, const char* name);

using Dims = std::vector<std::int64_t>;

std::int64_t product(const Dims& d, std::size_t from = 0, std::size_t to = SIZE_MAX);
std::string dimsText(const Dims& d);
// Row-major element strides of a tensor of `shape` (the last axis has stride 1).
Dims contiguousStrides(const Dims& shape);
// The shape two shapes broadcast to (aligned at the last axis); nullopt when they do not.
std::optional<Dims> broadcastShape(const Dims& a, const Dims& b);

// A value of the typed graph for one concrete length of the streaming axis.
struct TypedValue {
    Dims shape;
    bool isFloat = true;
    bool known = false;       // data is computable without the inputs
    std::vector<double> data; // row-major when known
};

using TypedGraph = std::map<std::string, TypedValue>;

// Evaluates shapes and foldable data of `nodes` (in order) given the values already in `values`
// (graph inputs and initialisers).
void typeNodes(const std::vector<const onnx::Node*>& nodes, TypedGraph& values);

// Slice parameters normalised against `shape`: per axis the first index, the step and the
// length taken (axes not sliced: 0, 1, full length).
struct SliceSpec {
    Dims begin, step, length;
};
SliceSpec sliceSpec(const onnx::Node& n, const TypedGraph& values, const Dims& shape);

// ---- pulsed graph --------------------------------------------------------------------------

struct PValue {
    std::string name;
    Dims shape;             // per call
    int timeAxis = -1;      // -1: constant over time (or a constant)
    std::int64_t delay = 0; // frames; meaningful when timeAxis >= 0
    bool isConst = false;
    std::vector<float> data;    // when isConst
    std::int64_t validFrom = 0; // first call at which the value holds a real frame (see pulse.cpp)
    bool usable = true;         // false: a runtime value without a time axis that cannot stream
    std::string unusableReason;
};

struct PAttr {
    std::vector<std::int64_t> ints;
    std::vector<float> floats;
    std::string s;
};

struct PNode {
    std::string name;
    std::string op;          // ONNX operator, or "Delay", "Alias"
    std::vector<int> inputs; // value indices, -1 for an absent optional input
    std::vector<int> outputs;
    std::map<std::string, PAttr> attrs;
    std::int64_t i(const std::string& key, std::int64_t def = 0) const {
        auto it = attrs.find(key);
        return it == attrs.end() || it->second.ints.empty() ? def : it->second.ints[0];
    }
    const std::vector<std::int64_t>& ints(const std::string& key) const {
        static const std::vector<std::int64_t> none;
        auto it = attrs.find(key);
        return it == attrs.end() ? none : it->second.ints;
    }
    float f(const std::string& key, float def = 0.0f) const {
        auto it = attrs.find(key);
        return it == attrs.end() || it->second.floats.empty() ? def : it->second.floats[0];
    }
    void setInts(const std::string& key, std::vector<std::int64_t> v) {
        attrs[key].ints = std::move(v);
    }
    void setInt(const std::string& key, std::int64_t v) { attrs[key].ints = {v}; }
    void setFloat(const std::string& key, float v) { attrs[key].floats = {v}; }
};

struct PGraph {
    std::vector<PValue> values;
    std::vector<PNode> nodes;
    std::map<std::string, int> byName;
    std::vector<int> inputs;  // selected, in order
    std::vector<int> outputs; // selected, in order

    int addValue(PValue v);
    int find(const std::string& name) const; // -1 when absent
    int addConst(const std::string& name, Dims shape, std::vector<float> data);
};

// Builds the pulsed graph from two typings of the same graph at lengths sA < sB of the
// streaming axis.
PGraph pulseGraph(const std::vector<const onnx::Node*>& nodes, const TypedGraph& a,
                  const TypedGraph& b, std::int64_t sA, std::int64_t sB,
                  const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// Nodes added after pulsing (shared by the public addReduce / addBinary).
void addReduceNode(PGraph& g, const std::string& name, const std::string& op, int input,
                   std::vector<std::int64_t> axes);
void addBinaryNode(PGraph& g, const std::string& name, const std::string& op, int a, int b);

// Removes nodes that no selected output needs.
void pruneGraph(PGraph& g);
// Folding and fusion on the pulsed graph.
void optimizeGraph(PGraph& g);

} // namespace calmora::nn::detail
