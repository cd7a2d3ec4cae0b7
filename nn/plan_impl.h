// Runnable plans: a fixed list of steps over one arena of floats per state.
#pragma once

#include "nn/graph.h"
#include "nn/kernels.h"
#include "nn/model.h"

#include <memory>
#include <vector>

namespace calmora::nn::detail {

// Where a step finds a tensor: in the plan's constants or at an offset of the state's arena.
struct Ref {
    const float* constant = nullptr;
    std::int64_t offset = -1;
    const float* in(const float* arena) const { return constant ? constant : arena + offset; }
};

struct Step {
    virtual ~Step() = default;
    // [RT] One call; `call` counts calls since the stream began.
    virtual void run(float* arena, std::int64_t call) const = 0;
    // Puts the step's kept memory into the state of a fresh stream (the arena is already zeroed).
    virtual void reset(float* /*arena*/) const {}
    // Bytes of packed weights and other constants the step owns.
    virtual std::size_t weightBytes() const { return 0; }
};

std::unique_ptr<Plan::Impl> buildPlan(const PGraph& g, kernels::WeightFormat format);

} // namespace calmora::nn::detail

namespace calmora::nn {

struct Plan::Impl {
    std::vector<std::unique_ptr<detail::Step>> steps;
    std::vector<std::unique_ptr<std::vector<float>>> constants;
    std::int64_t arenaFloats = 0;
    std::vector<std::int64_t> inputOffsets;
    std::vector<Shape> inputShapes;
    std::vector<detail::Ref> outputs;
    std::vector<Shape> outputShapes;
    std::vector<std::int64_t> outputDelays;
    std::int64_t macs = 0;
};

} // namespace calmora::nn
