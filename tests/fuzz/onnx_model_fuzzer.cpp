// Fuzzing harness: the ONNX reader and the inference engine's preparation of what it read.
//
// Input: a small header that declares the facts of the network's inputs, then the ONNX bytes.
//   byte 0            number of declared inputs (value mod 8)
//   per input         one byte rank (1 + value mod 4), then one byte per dimension:
//                     0 is the streaming axis "S", any other value a fixed size
// The network is parsed, its inputs declared, typed and simplified, made to stream one frame per
// call, optimised and planned; a state then runs two frames of zeros. Errors are the expected
// answer to bad input; every crash, sanitizer report or leak is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn/model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace calmora::nn;
    std::size_t pos = 0;
    const auto next = [&](std::uint8_t& out) {
        if (pos >= size) return false;
        out = data[pos++];
        return true;
    };
    std::uint8_t count = 0;
    if (!next(count)) return 0;
    std::vector<InputFact> facts(count % 8);
    for (auto& fact : facts) {
        std::uint8_t rank = 0;
        if (!next(rank)) return 0;
        for (int d = 0; d < 1 + rank % 4; ++d) {
            std::uint8_t dim = 0;
            if (!next(dim)) return 0;
            if (dim == 0) {
                fact.emplace_back("S");
            } else {
                fact.emplace_back(static_cast<std::int64_t>(dim));
            }
        }
    }

    auto parsed = Model::fromBytes(data + pos, size - pos);
    if (!parsed) return 0;
    Model model = std::move(parsed).value();
    if (!model.declareSymbol("S")) return 0;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        if (!model.setInputFact(i, facts[i])) return 0;
    }
    if (!model.inferAndSimplify() || !model.pulse("S", 1) || !model.optimize()) return 0;
    auto plan = model.plan();
    if (!plan) return 0;
    State state = plan.value()->makeState();
    std::vector<TensorView> outputs(plan.value()->outputCount());
    for (int frame = 0; frame < 2; ++frame) {
        if (!state.runInPlace(outputs)) return 0;
    }
    return 0;
}
