// Streaming ONNX inference engine.
//
// Turns an ONNX network (IR 7 / opset 12, as exported by PyTorch) whose inputs have one streaming
// time axis into a network that advances by one frame per call and keeps what it needs of earlier
// frames (convolution histories, recurrent states, delay lines) between calls.
//
// Preparing a network, in order (all on one thread, never on a real-time thread):
//
//   auto model = Model::fromBytes(bytes);                 // parse
//   model->declareSymbol("S");                            // the streaming axis' name
//   model->setInputFact(0, {Dim(1), Dim(1), Dim("S"), Dim(32)});
//   model->selectInputs({"feat_erb", "feat_spec"});       // order of State::run's inputs
//   model->selectOutputs({"e0", "e1", "lsnr"});           // order of State::run's outputs
//   model->inferAndSimplify();                            // types, shapes, constant folding
//   model->pulse("S", 1);                                 // one frame per call; reports delays
//   model->addReduce("m_max", ReduceOp::Max, "m", {0});   // optional extra nodes...
//   model->selectOutputs({"m_max"});
//   model->optimize();                                    // fold, fuse, pack
//   auto plan = model->plan();                            // immutable, shareable
//   State state = plan->makeState();                      // one per stream
//   state.run(inputs, outputs);                           // [RT] once per frame
//
// Delays: after pulse(), the output of call t is the batch network's output at frame t - d, d being
// that output's delay (its own lookahead); calls before d produce outputs for frames before the
// stream began. Inputs, outputs and every tensor are 32-bit floats; after pulse() every shape is
// fixed, with the time axis of length 1.
//
// Errors: each preparing call returns a Status or Result whose message names the failing node
// ("Node 'Conv_12' (Conv): ..."). After a failed call the Model must not be used further except to
// be destroyed. Calls made in the wrong order (for example plan() before pulse(), or a node added
// after optimize()) fail with an error. The Model may be destroyed once its plan is made.
//
// Supported operators (opset 12 as PyTorch exports them): Conv (1-D and 2-D, grouped and
// depthwise, strides and dilations), ConvTranspose (grouped; not over time), GRU (forward),
// MatMul (batched, broadcasting), Gemm, Add, Sub, Mul, Div, Relu, Sigmoid, Tanh, Clip,
// LeakyRelu, BatchNormalization, Pad (constant), Transpose, Reshape, Flatten, Squeeze, Unsqueeze,
// Identity, Concat, Split, Slice, Gather, Expand, Cast, ReduceMax, ReduceSum, ReduceMean; and as
// shape arithmetic that folds to constants: Shape, Constant, ConstantOfShape, Range, Equal, Less,
// Greater, Where, Not, Neg, Abs, Sqrt, Exp, Pow.
#pragma once

#include "nn/result.h"
#include "nn/tensor.h"
#include "nn/weight_format.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace calmora::nn {

// One dimension of a declared input: a fixed size or a named symbol.
class Dim {
public:
    Dim(std::int64_t size) : m_size(size) {}                 // NOLINT(google-explicit-constructor)
    Dim(const char* symbol) : m_symbol(symbol) {}            // NOLINT(google-explicit-constructor)
    Dim(std::string symbol) : m_symbol(std::move(symbol)) {} // NOLINT(google-explicit-constructor)
    bool isSymbol() const noexcept { return !m_symbol.empty(); }
    std::int64_t size() const noexcept { return m_size; }
    const std::string& symbol() const noexcept { return m_symbol; }

private:
    std::int64_t m_size = 0;
    std::string m_symbol;
};

// The fact declared for one input: element type is always 32-bit float.
using InputFact = std::vector<Dim>;

enum class ReduceOp { Max, Sum };
enum class BinaryOp { Add, Sub, Mul, Div };

class Plan;
class State;

// Choices made when a plan is built.
struct PlanOptions {
    // Storage of the constant weights of matrix-vector products (MatMul and Gemm with one row,
    // GRU). Products of more rows (convolutions) always keep float weights. Float16 is stored as
    // Float32 when the kernels in use have no hardware half conversion (no F16C).
    WeightFormat matrixWeights = WeightFormat::Float32;
};

class Model {
public:
    // Parses an ONNX ModelProto. Fails on bytes that are not an ONNX model, on external tensor
    // data and on tensor types other than float, int64, int32 and bool.
    static Result<Model> fromBytes(std::span<const std::byte> bytes);
    static Result<Model> fromBytes(const void* data, std::size_t size);

    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;
    ~Model();

    // Names a symbolic dimension usable in input facts (the streaming axis).
    Status declareSymbol(std::string_view name);
    // Declares the shape of the graph input at `position` (in the ONNX graph's input order, not
    // counting initialisers). Every symbol used must be declared; at most one symbolic axis.
    Status setInputFact(std::size_t position, const InputFact& fact);
    // Chooses the network's inputs, in the order State::run takes them. Unknown names fail.
    Status selectInputs(const std::vector<std::string>& names);
    // Chooses the network's outputs, in the order State::run returns them. Any value of the graph
    // (or a node added after pulse) may be chosen; unknown names fail. Without a choice, the
    // graph's own outputs are used (those that cannot stream, such as a recurrent layer's final
    // state, are left out).
    Status selectOutputs(const std::vector<std::string>& names);

    // Type and shape inference with the symbols, constant folding of shape arithmetic,
    // removal of nodes the selected outputs do not need. Fails on an unsupported operator or an
    // input whose fact is missing.
    Status inferAndSimplify();

    // Converts the network into one that advances by `pulse` frames of `symbol` per call (only 1
    // is supported). Fails, naming the node, on anything that reads across time in a way that
    // cannot stream (e.g. a strided or transposed convolution over time, a reduction or
    // concatenation over time, a reshape that merges time with another axis).
    Status pulse(std::string_view symbol, std::int64_t pulse = 1);

    // Delay, in frames, of the currently selected output `index` (valid after pulse()).
    std::int64_t outputDelay(std::size_t index) const;
    // Per-call shape of selected input / output `index` (valid after inferAndSimplify(), where the
    // streaming axis reads -1; after pulse() it reads 1).
    Shape inputShape(std::size_t index) const;
    Shape outputShape(std::size_t index) const;
    std::size_t inputCount() const;
    std::size_t outputCount() const;
    const std::vector<std::string>& outputNames() const;
    const std::vector<std::string>& inputNames() const;

    // After pulse(): adds a node `name` reducing value `input` over `axes` (negative counts from
    // the end; the axes are kept with length 1). Reducing over the streaming axis fails.
    Status addReduce(const std::string& name, ReduceOp op, const std::string& input,
                     const std::vector<std::int64_t>& axes);
    // After pulse(): adds an element-wise node `name` = a (op) b, with ONNX broadcasting.
    Status addBinary(const std::string& name, BinaryOp op, const std::string& a,
                     const std::string& b);
    // After pulse(): adds a named constant value. A name already in use fails.
    Status addConstant(const std::string& name, const Tensor& value);

    // Folds batch normalisations and constants into weights, fuses biases and activations,
    // drops unused nodes. After pulse().
    Status optimize();

    // Builds the runnable plan: packs the weights once (in the options' formats) and lays out
    // every buffer. May be called more than once, e.g. for plans in different weight formats.
    Result<std::shared_ptr<const Plan>> plan(const PlanOptions& options = {}) const;

private:
    struct Impl;
    explicit Model(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// An immutable, runnable network. Holds the only copy of the packed weights; shared by every
// State made from it (keep the shared_ptr alive as long as a State lives).
class Plan : public std::enable_shared_from_this<Plan> {
public:
    ~Plan();
    State makeState() const;

    std::size_t inputCount() const noexcept;
    std::size_t outputCount() const noexcept;
    const Shape& inputShape(std::size_t index) const noexcept;
    const Shape& outputShape(std::size_t index) const noexcept;
    std::int64_t outputDelay(std::size_t index) const noexcept;
    // Multiply-accumulates of one call (for measurements).
    std::int64_t macsPerCall() const noexcept;
    // Bytes of the plan's packed weights and constants (shared by every state), and of one
    // state (activations, histories, recurrent states, scratch).
    std::size_t weightBytes() const noexcept;
    std::size_t stateBytes() const noexcept;

    struct Impl;
    explicit Plan(std::unique_ptr<Impl> impl);
    const Impl& impl() const noexcept { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

// The memory of one stream: activations, convolution histories, recurrent states. Created zeroed
// (a fresh stream). Not thread-safe: one thread at a time.
class State {
public:
    State(State&&) noexcept;
    State& operator=(State&&) noexcept;
    ~State();

    // [RT] Runs one call. `inputs` in the selected order, each with exactly the plan's input
    // shape; `outputs` receives views (in the selected order) into this state's buffers, valid
    // until the next run/reset. No allocation, lock or exception. Returns false, without running,
    // when the number of inputs or outputs or an input's element count does not match.
    bool run(std::span<const TensorView> inputs, std::span<TensorView> outputs) noexcept;

    // [RT] Writable storage of input `index`; runInPlace() reads the inputs from there, so a caller
    // can write an input where the network reads it.
    TensorViewMut input(std::size_t index) noexcept;
    // [RT] Runs one call on the inputs already in input(i); outputs as in run().
    bool runInPlace(std::span<TensorView> outputs) noexcept;
    // [RT] View of output `index` of the last call.
    TensorView output(std::size_t index) const noexcept;

    // [RT] Back to a fresh stream (all kept memory zeroed).
    void reset() noexcept;

    const Plan& plan() const noexcept { return *m_plan; }

private:
    friend class Plan;
    struct Impl;
    State(std::shared_ptr<const Plan> plan, std::unique_ptr<Impl> impl);
    std::shared_ptr<const Plan> m_plan;
    std::unique_ptr<Impl> m_impl;
};

} // namespace calmora::nn
