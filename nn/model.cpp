#include "nn/model.h"

namespace calmora::nn {

struct Model::Impl {};
struct Plan::Impl {};
struct State::Impl {};

namespace {
Error notYet() { return Error("The inference engine is not built yet."); }
} // namespace

Result<Model> Model::fromBytes(std::span<const std::byte> bytes) {
    return fromBytes(bytes.data(), bytes.size());
}
Result<Model> Model::fromBytes(const void*, std::size_t) { return notYet(); }
Model::Model(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;
Status Model::declareSymbol(std::string_view) { return notYet(); }
Status Model::setInputFact(std::size_t, const InputFact&) { return notYet(); }
Status Model::selectInputs(const std::vector<std::string>&) { return notYet(); }
Status Model::selectOutputs(const std::vector<std::string>&) { return notYet(); }
Status Model::inferAndSimplify() { return notYet(); }
Status Model::pulse(std::string_view, std::int64_t) { return notYet(); }
std::int64_t Model::outputDelay(std::size_t) const { return 0; }
Shape Model::inputShape(std::size_t) const { return {}; }
Shape Model::outputShape(std::size_t) const { return {}; }
std::size_t Model::inputCount() const { return 0; }
std::size_t Model::outputCount() const { return 0; }
const std::vector<std::string>& Model::outputNames() const {
    static const std::vector<std::string> none;
    return none;
}
const std::vector<std::string>& Model::inputNames() const { return outputNames(); }
Status Model::addReduce(const std::string&, ReduceOp, const std::string&,
                        const std::vector<std::int64_t>&) {
    return notYet();
}
Status Model::addBinary(const std::string&, BinaryOp, const std::string&, const std::string&) {
    return notYet();
}
Status Model::addConstant(const std::string&, const Tensor&) { return notYet(); }
Status Model::optimize() { return notYet(); }
Result<std::shared_ptr<const Plan>> Model::plan() const { return notYet(); }

Plan::Plan(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Plan::~Plan() = default;
State Plan::makeState() const { return State(shared_from_this(), std::make_unique<State::Impl>()); }
std::size_t Plan::inputCount() const noexcept { return 0; }
std::size_t Plan::outputCount() const noexcept { return 0; }
const Shape& Plan::inputShape(std::size_t) const noexcept {
    static const Shape none;
    return none;
}
const Shape& Plan::outputShape(std::size_t i) const noexcept { return inputShape(i); }
std::int64_t Plan::outputDelay(std::size_t) const noexcept { return 0; }
std::int64_t Plan::macsPerCall() const noexcept { return 0; }

State::State(std::shared_ptr<const Plan> plan, std::unique_ptr<Impl> impl)
    : m_plan(std::move(plan)), m_impl(std::move(impl)) {}
State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;
State::~State() = default;
bool State::run(std::span<const TensorView>, std::span<TensorView>) noexcept { return false; }
TensorViewMut State::input(std::size_t) noexcept { return {}; }
bool State::runInPlace(std::span<TensorView>) noexcept { return false; }
TensorView State::output(std::size_t) const noexcept { return {}; }
void State::reset() noexcept {}

} // namespace calmora::nn
