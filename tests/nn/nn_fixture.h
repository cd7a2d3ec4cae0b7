// Golden fixtures of the inference engine (written by tests/data/nn/make_fixtures.py).
#pragma once

#include "nn/model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace calmora::nn::test {

struct FixtureTensor {
    std::string name;
    int timeAxis = 0;
    std::vector<std::int64_t> dims;
    std::vector<float> data;
    // Frame t along the time axis, as a tensor whose time axis has length 1.
    std::vector<float> frame(std::int64_t t) const;
    std::int64_t frames() const { return dims[static_cast<std::size_t>(timeAxis)]; }
};

struct Fixture {
    std::vector<FixtureTensor> inputs, outputs;
};

std::vector<std::byte> readBytes(const std::string& path);
std::vector<std::byte> fixtureOnnx(const std::string& name);
Fixture loadFixture(const std::string& name);

// Loads `name`.onnx and prepares it with the fixture's inputs (time axis as symbol "S") and
// outputs, up to and including pulse(); optimise on request.
Model preparedModel(const std::string& name, const Fixture& fx, bool optimise);

} // namespace calmora::nn::test
