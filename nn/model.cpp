/*
 * Prepares an ONNX network for streaming and runs it one frame per call. Model moves through four
 * stages: the parsed graph is cut down to what the selected outputs need, typed at two lengths of
 * the time axis, turned into a per-frame graph, and optionally optimised. Stage checks at the head
 * of the preparing calls keep that order, and exceptions thrown inside them become a Status at the
 * API boundary. Model::plan() builds an immutable Plan from a copy of the per-frame graph. Each
 * State shares its Plan and owns one aligned arena, in which the plan's steps run in order on
 * buffers found by offset.
 */
#include "nn/model.h"

#include "nn/graph.h"
#include "nn/onnx_reader.h"
#include "nn/plan_impl.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <set>

namespace calmora::nn {

using detail::EngineError;
using detail::fail;

namespace {

// Two lengths of the streaming axis at which the graph is typed; their difference reveals which
// axes carry time. Long enough for any time kernel of a streaming network.
constexpr std::int64_t kLengthA = 29;
// Must differ from kLengthA, or no axis could be told apart as time: an input {1, 1, S, 32} is
// typed as {1, 1, 29, 32} and {1, 1, 41, 32}, and the axis that changed is the streaming one.
constexpr std::int64_t kLengthB = 41;

// Stages are passed in this order and none is entered again once left. plan() accepts both Pulsed
// and Optimised, so optimize() may be skipped.
enum class Stage { Loaded, Typed, Pulsed, Optimised };

// Runs the body of a preparing call and turns what it throws into an error Status. EngineError
// messages pass through unchanged, as they are already written for the caller. bad_alloc must be
// caught before std::exception, its base class, to keep its own message. Changes made before a
// throw are not rolled back.
template <class Fn> Status guarded(Fn&& fn) {
    try {
        fn();
        return {};
    } catch (const EngineError& e) {
        return Error(e.what());
    } catch (const std::bad_alloc&) {
        return Error("The inference engine ran out of memory.");
    } catch (const std::exception& e) {
        return Error(std::string("The inference engine failed: ") + e.what());
    }
}

} // namespace

struct Model::Impl {
    onnx::ModelProto proto;
    std::set<std::string> symbols;
    // Keyed by position among realInputs(), not among all graph inputs.
    std::map<std::size_t, InputFact> facts;
    std::vector<std::string> inputs, outputs;
    // False means that infer() fills the list from the graph. pulse() also reads outputsChosen:
    // default outputs that cannot stream are dropped, chosen ones are all passed on.
    bool inputsChosen = false, outputsChosen = false;
    Stage stage = Stage::Loaded;
    // The same nodes typed at kLengthA and kLengthB. Both are needed until pulse() has compared
    // them, and are empty afterwards.
    detail::TypedGraph typedA, typedB;
    // Points into proto.graph.nodes, so the list is valid only while proto is left unchanged;
    // pulse() empties both together.
    std::vector<const onnx::Node*> nodes;
    detail::PGraph pulsed;

    // An ONNX graph may list its initialisers among its inputs as well. Those have stored values
    // and are filtered out here, so that positions given to setInputFact() count just the inputs a
    // caller must feed.
    std::vector<std::string> realInputs() const {
        std::set<std::string> init;
        for (const auto& t : proto.graph.initializers)
            init.insert(t.name);
        std::vector<std::string> r;
        for (const auto& n : proto.graph.inputs)
            if (!init.count(n)) r.push_back(n);
        return r;
    }

    // The shape of the index-th of `names` (the selected inputs or outputs), which the pulsed graph
    // holds as `pulsedIds`: per call once pulsed; once typed, -1 on the streaming axis; empty
    // before that or for an index out of range.
    Shape shapeOf(const std::vector<int>& pulsedIds, const std::vector<std::string>& names,
                  std::size_t index) const;

    // Demands exactly this stage, not this one or a later one: a call that comes too late fails
    // just like one that comes too early.
    void need(Stage s, const char* call) const {
        if (stage != s) {
            fail(std::string("The call ") + call +
                 " is not valid at this stage of preparing the network.");
        }
    }

    // Types the kept nodes with every symbolic dimension replaced by `length`. Initialisers enter
    // with their data and marked known, so that values computed from them can be folded; inputs
    // enter with a shape alone. Clearing first matters when selectOutputs() repeats the inference,
    // as values of the earlier selection would otherwise remain.
    void typeAt(std::int64_t length, detail::TypedGraph& values) {
        values.clear();
        for (const auto& t : proto.graph.initializers) {
            detail::TypedValue v;
            v.shape = t.dims;
            v.isFloat = t.dataType == onnx::kFloat || t.dataType == onnx::kDouble;
            v.known = true;
            v.data = t.values;
            values[t.name] = std::move(v);
        }
        const auto real = realInputs();
        for (std::size_t pos = 0; pos < real.size(); ++pos) {
            // An unselected input needs no declared shape. infer() has already failed if a kept
            // node reads one, so skipping it here leaves no gap.
            if (std::find(inputs.begin(), inputs.end(), real[pos]) == inputs.end()) continue;
            auto it = facts.find(pos);
            if (it == facts.end()) fail("The input '" + real[pos] + "' has no declared shape.");
            detail::TypedValue v;
            for (const Dim& d : it->second)
                v.shape.push_back(d.isSymbol() ? length : d.size());
            values[real[pos]] = std::move(v);
        }
        detail::typeNodes(nodes, values);
    }

    // Finds the needed nodes by walking back from the outputs, then types them at both lengths. It
    // may run again in the Typed stage with other outputs, so it rebuilds `nodes` and both typed
    // graphs from proto, which it leaves unchanged.
    void infer() {
        const auto real = realInputs();
        if (!inputsChosen) inputs = real;
        if (!outputsChosen) outputs = proto.graph.outputs;
        // Nodes the selected outputs need, in graph order.
        std::map<std::string, std::size_t> producer;
        for (std::size_t i = 0; i < proto.graph.nodes.size(); ++i) {
            // ONNX marks an omitted optional output with an empty name; it must not be registered
            // as a value that a node produces.
            for (const auto& o : proto.graph.nodes[i].outputs)
                if (!o.empty()) producer[o] = i;
        }
        std::set<std::string> init;
        for (const auto& t : proto.graph.initializers)
            init.insert(t.name);
        std::vector<bool> used(proto.graph.nodes.size(), false);
        std::vector<std::string> stack(outputs.begin(), outputs.end());
        std::set<std::string> seen;
        while (!stack.empty()) {
            const std::string name = stack.back();
            stack.pop_back();
            // The walk ends at omitted optional inputs (empty names), at values already visited
            // and at initialisers. `seen` makes a value with several consumers expand once, and
            // also ends the walk if the graph has a cycle.
            if (name.empty() || !seen.insert(name).second || init.count(name)) continue;
            if (std::find(real.begin(), real.end(), name) != real.end()) {
                if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) {
                    fail("The network needs the input '" + name + "', which is not selected.");
                }
                continue;
            }
            auto it = producer.find(name);
            if (it == producer.end())
                fail("The value '" + name + "' is not produced by any node of the network.");
            used[it->second] = true;
            for (const auto& in : proto.graph.nodes[it->second].inputs)
                stack.push_back(in);
        }
        nodes.clear();
        // Collecting by ascending index restores graph order, which the walk does not follow. ONNX
        // lists a node after the producers of its inputs, so typing can go through the list front
        // to back.
        for (std::size_t i = 0; i < used.size(); ++i)
            if (used[i]) nodes.push_back(&proto.graph.nodes[i]);
        typeAt(kLengthA, typedA);
        typeAt(kLengthB, typedB);
        for (const auto& o : outputs) {
            if (!typedA.count(o)) fail("The output '" + o + "' is not produced by the network.");
        }
        stage = Stage::Typed;
    }

    // Index of the named value in pulsed.values. Usable from the Pulsed stage on, when the graph
    // is filled; an unknown name throws, so callers must be inside guarded().
    int valueOf(const std::string& name) const {
        const int id = pulsed.find(name);
        if (id < 0) fail("The network has no value named '" + name + "'.");
        return id;
    }
};

Result<Model> Model::fromBytes(std::span<const std::byte> bytes) {
    return fromBytes(bytes.data(), bytes.size());
}

// A parse error is returned as it is. On success the model starts in the Loaded stage with no
// symbols, facts or selections.
Result<Model> Model::fromBytes(const void* data, std::size_t size) {
    auto parsed = onnx::parseModel(static_cast<const std::uint8_t*>(data), size);
    if (!parsed) return parsed.error();
    auto impl = std::make_unique<Impl>();
    impl->proto = std::move(parsed).value();
    return Model(std::move(impl));
}

Model::Model(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The moves and the destructor are defaulted here rather than in the header because unique_ptr
// needs the complete Impl to delete it.
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Status Model::declareSymbol(std::string_view name) {
    return guarded([&] {
        if (name.empty()) fail("A symbol needs a name.");
        m_impl->symbols.insert(std::string(name));
    });
}

// Checks the whole fact before storing it. Symbols must be declared beforehand, and a second call
// for the same position replaces the first fact.
Status Model::setInputFact(std::size_t position, const InputFact& fact) {
    return guarded([&] {
        m_impl->need(Stage::Loaded, "setInputFact");
        const auto real = m_impl->realInputs();
        if (position >= real.size()) {
            fail("The network has " + std::to_string(real.size()) +
                 " inputs; there is no input at position " + std::to_string(position) + ".");
        }
        if (fact.size() > static_cast<std::size_t>(kMaxRank))
            fail("An input may have at most 8 dimensions.");
        int symbolic = 0;
        for (const Dim& d : fact) {
            if (d.isSymbol()) {
                if (!m_impl->symbols.count(d.symbol()))
                    fail("The symbol '" + d.symbol() + "' is not declared.");
                ++symbolic;
            } else if (d.size() <= 0) {
                fail("The input '" + real[position] + "' has a dimension that is not positive.");
            }
        }
        // typeAt() gives every symbol the same length, so two symbolic axes in one input would
        // both look like time.
        if (symbolic > 1)
            fail("The input '" + real[position] + "' has more than one symbolic axis.");
        m_impl->facts[position] = fact;
    });
}

Status Model::selectInputs(const std::vector<std::string>& names) {
    return guarded([&] {
        m_impl->need(Stage::Loaded, "selectInputs");
        const auto real = m_impl->realInputs();
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Searches just the names before i: for {"a", "b", "a"} the search at i = 2 covers the
            // first two, finds "a" at 0 and fails. At i = 0 the range is empty.
            if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i),
                          names[i]) != names.begin() + static_cast<std::ptrdiff_t>(i)) {
                fail("The input '" + names[i] + "' is selected twice.");
            }
        }
        for (const auto& n : names) {
            if (std::find(real.begin(), real.end(), n) == real.end())
                fail("The network has no input named '" + n + "'.");
        }
        m_impl->inputs = names;
        m_impl->inputsChosen = true;
    });
}

// What a name may refer to depends on the stage: a graph output or any node's output when Loaded,
// a value typed by the last inference when Typed, a value of the streaming graph when Pulsed.
// Hence choosing outputs early can rule out others later, since inference drops the nodes that the
// earlier choice did not need.
Status Model::selectOutputs(const std::vector<std::string>& names) {
    return guarded([&] {
        if (names.empty()) fail("At least one output must be selected.");
        if (m_impl->stage == Stage::Optimised)
            fail("Outputs must be selected before the network is optimised.");
        if (m_impl->stage == Stage::Pulsed) {
            // Collects all ids before changing anything, so one unknown or unusable name leaves
            // the previous selection in place. The graph keeps values that cannot stream, each
            // with its reason, and they fail here when chosen as outputs.
            std::vector<int> ids;
            for (const auto& n : names) {
                const int id = m_impl->valueOf(n);
                const auto& v = m_impl->pulsed.values[static_cast<std::size_t>(id)];
                if (!v.usable) fail("The output '" + n + "' " + v.unusableReason);
                ids.push_back(id);
            }
            m_impl->pulsed.outputs = ids;
            m_impl->outputs = names;
            return;
        }
        if (m_impl->stage == Stage::Loaded) {
            std::set<std::string> known(m_impl->proto.graph.outputs.begin(),
                                        m_impl->proto.graph.outputs.end());
            for (const auto& node : m_impl->proto.graph.nodes)
                known.insert(node.outputs.begin(), node.outputs.end());
            for (const auto& n : names)
                if (!known.count(n)) fail("The network has no output named '" + n + "'.");
        } else {
            for (const auto& n : names)
                if (!m_impl->typedA.count(n)) fail("The network has no output named '" + n + "'.");
        }
        m_impl->outputs = names;
        m_impl->outputsChosen = true;
        // The kept nodes depend on the outputs, so a new choice after inference repeats the
        // pruning and typing.
        if (m_impl->stage == Stage::Typed) m_impl->infer();
    });
}

Status Model::inferAndSimplify() {
    return guarded([&] {
        m_impl->need(Stage::Loaded, "inferAndSimplify");
        m_impl->infer();
    });
}

// Replaces the typed graph by one that advances a frame per call. The outputs are settled first,
// since the conversion takes them as an argument.
Status Model::pulse(std::string_view symbol, std::int64_t pulse) {
    return guarded([&] {
        m_impl->need(Stage::Typed, "pulse");
        if (!m_impl->symbols.count(std::string(symbol)))
            fail("The symbol '" + std::string(symbol) + "' is not declared.");
        if (pulse != 1) fail("Only a pulse of one frame is supported.");
        // Both typings used one length for all symbols, so time axes with different names could no
        // longer be told apart. Facts of unselected inputs are checked too.
        for (const auto& [pos, fact] : m_impl->facts) {
            for (const Dim& d : fact) {
                if (d.isSymbol() && d.symbol() != symbol)
                    fail("Only one streaming symbol is supported.");
            }
        }
        std::vector<std::string> outs = m_impl->outputs;
        if (!m_impl->outputsChosen) {
            // Without an explicit choice, graph outputs that cannot stream (such as a recurrent
            // layer's final state) are left out rather than failing the whole network.
            outs.clear();
            for (const auto& o : m_impl->outputs) {
                const auto& a = m_impl->typedA.at(o);
                const auto& b = m_impl->typedB.at(o);
                // An output can stream if its shape changes with the length, or if it is constant
                // at both lengths. A final recurrent state of shape {1, 1, 256} at both 29 and 41
                // frames, with no known value, is left out.
                if (a.shape != b.shape || (a.known && b.known)) outs.push_back(o);
            }
        }
        m_impl->pulsed = detail::pulseGraph(m_impl->nodes, m_impl->typedA, m_impl->typedB, kLengthA,
                                            kLengthB, m_impl->inputs, outs);
        m_impl->outputs = outs;
        m_impl->stage = Stage::Pulsed;
        // The streaming graph holds everything from here on: release the parsed and typed copies
        // of the weights.
        m_impl->typedA.clear();
        m_impl->typedB.clear();
        m_impl->nodes.clear();
        m_impl->proto = onnx::ModelProto{};
    });
}

// Returns 0 before pulse(), for an index out of range and for a constant output, which is the same
// at every frame.
std::int64_t Model::outputDelay(std::size_t index) const {
    if (m_impl->stage != Stage::Pulsed && m_impl->stage != Stage::Optimised) return 0;
    const auto& g = m_impl->pulsed;
    if (index >= g.outputs.size()) return 0;
    const auto& v = g.values[static_cast<std::size_t>(g.outputs[index])];
    return v.isConst ? 0 : v.delay;
}

namespace {
// Merges the two typings into one shape: {1, 1, 29, 32} and {1, 1, 41, 32} give {1, 1, -1, 32}. An
// unknown name or a rank above kMaxRank gives an empty shape.
Shape typedShape(const detail::TypedGraph& a, const detail::TypedGraph& b,
                 const std::string& name) {
    auto ia = a.find(name);
    auto ib = b.find(name);
    if (ia == a.end() || ib == b.end() ||
        ia->second.shape.size() > static_cast<std::size_t>(kMaxRank))
        return {};
    std::vector<std::int64_t> d = ia->second.shape;
    for (std::size_t i = 0; i < d.size() && i < ib->second.shape.size(); ++i) {
        if (d[i] != ib->second.shape[i]) d[i] = -1;
    }
    return Shape(std::span<const std::int64_t>(d));
}
} // namespace

Shape Model::Impl::shapeOf(const std::vector<int>& pulsedIds, const std::vector<std::string>& names,
                           std::size_t index) const {
    if (stage == Stage::Pulsed || stage == Stage::Optimised) {
        if (index >= pulsedIds.size()) return {};
        return Shape(pulsed.values[static_cast<std::size_t>(pulsedIds[index])].shape);
    }
    if (stage == Stage::Typed && index < names.size())
        return typedShape(typedA, typedB, names[index]);
    return {};
}

Shape Model::inputShape(std::size_t index) const {
    return m_impl->shapeOf(m_impl->pulsed.inputs, m_impl->inputs, index);
}

Shape Model::outputShape(std::size_t index) const {
    return m_impl->shapeOf(m_impl->pulsed.outputs, m_impl->outputs, index);
}

std::size_t Model::inputCount() const {
    return m_impl->inputs.size();
}
std::size_t Model::outputCount() const {
    return m_impl->outputs.size();
}
const std::vector<std::string>& Model::outputNames() const {
    return m_impl->outputs;
}
const std::vector<std::string>& Model::inputNames() const {
    return m_impl->inputs;
}

Status Model::addReduce(const std::string& name, ReduceOp op, const std::string& input,
                        const std::vector<std::int64_t>& axes) {
    return guarded([&] {
        m_impl->need(Stage::Pulsed, "addReduce");
        detail::addReduceNode(m_impl->pulsed, name, op == ReduceOp::Max ? "ReduceMax" : "ReduceSum",
                              m_impl->valueOf(input), axes);
    });
}

Status Model::addBinary(const std::string& name, BinaryOp op, const std::string& a,
                        const std::string& b) {
    return guarded([&] {
        m_impl->need(Stage::Pulsed, "addBinary");
        // Indexed by the enum's value, so the order must match BinaryOp: Mul is 2 and picks "Mul".
        static const char* const ops[] = {"Add", "Sub", "Mul", "Div"};
        detail::addBinaryNode(m_impl->pulsed, name, ops[static_cast<int>(op)], m_impl->valueOf(a),
                              m_impl->valueOf(b));
    });
}

Status Model::addConstant(const std::string& name, const Tensor& value) {
    return guarded([&] {
        m_impl->need(Stage::Pulsed, "addConstant");
        const auto dims = value.shape().dims();
        // Dimensions and values are copied into the new constant's own vectors.
        m_impl->pulsed.addConst(name, detail::Dims(dims.begin(), dims.end()),
                                std::vector<float>(value.values().begin(), value.values().end()));
    });
}

Status Model::optimize() {
    return guarded([&] {
        m_impl->need(Stage::Pulsed, "optimize");
        detail::optimizeGraph(m_impl->pulsed);
        m_impl->stage = Stage::Optimised;
    });
}

Result<std::shared_ptr<const Plan>> Model::plan(const PlanOptions& options) const {
    std::shared_ptr<const Plan> plan;
    Status s = guarded([&] {
        if (m_impl->stage != Stage::Optimised) m_impl->need(Stage::Pulsed, "plan");
        // Works on a copy because pruning removes nodes. The model keeps its full graph, so plan()
        // can be const and be called again with other options or after another selection.
        detail::PGraph g = m_impl->pulsed;
        detail::pruneGraph(g);
        plan = std::make_shared<Plan>(detail::buildPlan(g, options.matrixWeights));
    });
    if (!s) return s.error();
    return plan;
}

// ---- Plan -------------------------------------------------------------------------------------

Plan::Plan(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Plan::~Plan() = default;

std::size_t Plan::inputCount() const noexcept {
    return m_impl->inputShapes.size();
}
std::size_t Plan::outputCount() const noexcept {
    return m_impl->outputShapes.size();
}
// The index must be below inputCount(). Unlike Model::inputShape() this returns a reference and
// has no empty shape to fall back on; the same holds for outputShape() and outputDelay().
const Shape& Plan::inputShape(std::size_t index) const noexcept {
    return m_impl->inputShapes[index];
}
const Shape& Plan::outputShape(std::size_t index) const noexcept {
    return m_impl->outputShapes[index];
}
std::int64_t Plan::outputDelay(std::size_t index) const noexcept {
    return m_impl->outputDelays[index];
}
std::size_t Plan::weightBytes() const noexcept {
    std::size_t n = 0;
    for (const auto& step : m_impl->steps)
        n += step->weightBytes();
    for (const auto& c : m_impl->constants)
        n += c->size() * sizeof(float);
    return n;
}
// Counts the arena alone, without the 16 spare floats that makeState() allocates for alignment.
std::size_t Plan::stateBytes() const noexcept {
    return static_cast<std::size_t>(m_impl->arenaFloats) * sizeof(float);
}
std::int64_t Plan::macsPerCall() const noexcept {
    return m_impl->macs;
}

// ---- State ------------------------------------------------------------------------------------

struct State::Impl {
    std::vector<float> storage;
    // Points into storage at its first 64-byte boundary, so storage must not be resized. Moving a
    // State moves just the pointer to this struct, which keeps the address valid.
    float* arena = nullptr;
    std::int64_t floats = 0;
    // Number of calls completed since the last reset; each step receives it as the index of the
    // current call.
    std::int64_t call = 0;
};

// The plan must be owned by a shared_ptr, as Model::plan() returns it, because shared_from_this()
// throws otherwise. The state then holds its own reference to the plan.
State Plan::makeState() const {
    auto impl = std::make_unique<State::Impl>();
    impl->floats = m_impl->arenaFloats;
    impl->storage.assign(static_cast<std::size_t>(impl->floats + 16), 0.0f);
    // 64-byte alignment of the arena's start; offsets are multiples of 16 floats.
    auto addr = reinterpret_cast<std::uintptr_t>(impl->storage.data());
    // Skips to the next multiple of 64 bytes. With addr % 64 = 16 this is 48 bytes, or 12 floats;
    // with 0 the outer % 64 gives 0 rather than 64. The skip is at most 15 floats, which the 16
    // spare ones cover.
    impl->arena = impl->storage.data() + ((64 - addr % 64) % 64) / sizeof(float);
    State s(shared_from_this(), std::move(impl));
    s.reset();
    return s;
}

State::State(std::shared_ptr<const Plan> plan, std::unique_ptr<Impl> impl)
    : m_plan(std::move(plan)), m_impl(std::move(impl)) {}
State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;
State::~State() = default;

void State::reset() noexcept {
    std::fill_n(m_impl->arena, m_impl->floats, 0.0f);
    m_impl->call = 0;
    // Runs after the zero fill, so that whatever a step writes into the arena as its starting
    // state is kept.
    for (const auto& step : m_plan->impl().steps)
        step->reset(m_impl->arena);
}

TensorViewMut State::input(std::size_t index) noexcept {
    const auto& p = m_plan->impl();
    if (index >= p.inputOffsets.size()) return {};
    return {m_impl->arena + p.inputOffsets[index], p.inputShapes[index]};
}

TensorView State::output(std::size_t index) const noexcept {
    const auto& p = m_plan->impl();
    if (index >= p.outputs.size()) return {};
    return {p.outputs[index].in(m_impl->arena), p.outputShapes[index]};
}

// A wrong output count returns before any step runs, so neither the kept history nor the call
// counter advances. Steps run in plan order, as later ones read what earlier ones wrote.
bool State::runInPlace(std::span<TensorView> outputs) noexcept {
    const auto& p = m_plan->impl();
    if (outputs.size() != p.outputs.size()) return false;
    for (const auto& step : p.steps)
        step->run(m_impl->arena, m_impl->call);
    ++m_impl->call;
    for (std::size_t i = 0; i < outputs.size(); ++i)
        outputs[i] = output(i);
    return true;
}

bool State::run(std::span<const TensorView> inputs, std::span<TensorView> outputs) noexcept {
    const auto& p = m_plan->impl();
    if (inputs.size() != p.inputOffsets.size() || outputs.size() != p.outputs.size()) return false;
    // Checks all inputs before copying the first, so a rejected call leaves the arena untouched.
    // Element counts are compared, not shapes: {1, 32} is accepted for {1, 1, 1, 32}.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].data == nullptr ||
            inputs[i].shape.elementCount() != p.inputShapes[i].elementCount())
            return false;
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        float* dst = m_impl->arena + p.inputOffsets[i];
        // A caller may pass the view from input(i) itself. The data is then already in place, and
        // memcpy must not be given overlapping ranges.
        if (inputs[i].data != dst) {
            std::memcpy(dst, inputs[i].data,
                        static_cast<std::size_t>(p.inputShapes[i].elementCount()) * sizeof(float));
        }
    }
    return runInPlace(outputs);
}

} // namespace calmora::nn
