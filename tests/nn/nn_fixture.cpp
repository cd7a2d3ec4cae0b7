/*
 * Loads the test networks and their golden tensors, and turns a network into one that is ready to
 * stream. Network and tensor files are both read whole into memory; the tensor file is then parsed
 * into a Fixture, whose shapes, time axes and names tell preparedModel() how to declare the inputs
 * and which outputs to select. Failures are thrown as std::runtime_error, so a test needs no
 * status checks for its setup.
 */
#include "nn_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

namespace calmora::nn::test {

// The data is row-major, so a frame is one run of `inner` values from each of `outer` blocks. For
// dims [1, 3, 10, 16] with time on axis 2, outer is 3 and inner 16; frame 4 takes its second run
// from offset (1 * 10 + 4) * 16 = 224 and holds 48 values. t must lie in [0, frames()).
std::vector<float> FixtureTensor::frame(std::int64_t t) const {
    const auto axis = static_cast<std::size_t>(timeAxis);
    std::int64_t outer = 1, inner = 1;
    for (std::size_t i = 0; i < axis; ++i)
        outer *= dims[i];
    for (std::size_t i = axis + 1; i < dims.size(); ++i)
        inner *= dims[i];
    std::vector<float> f;
    for (std::int64_t o = 0; o < outer; ++o) {
        const auto* p = data.data() + (o * dims[axis] + t) * inner;
        f.insert(f.end(), p, p + inner);
    }
    return f;
}

std::vector<std::byte> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    // Stream buffer iterators hand over raw characters without skipping white space, which binary
    // data needs.
    std::vector<char> c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> b(c.size());
    std::memcpy(b.data(), c.data(), c.size());
    return b;
}

std::vector<std::byte> fixtureOnnx(const std::string& name) {
    return readBytes(std::string(CALMORA_NN_FIXTURES) + "/" + name + ".onnx");
}

Fixture loadFixture(const std::string& name) {
    const auto bytes = readBytes(std::string(CALMORA_NN_FIXTURES) + "/" + name + ".fix");
    std::size_t at = 0;
    // Reads are strictly sequential, so the order of the calls below is the file's layout. The
    // bound is checked before the copy.
    auto take = [&](void* dst, std::size_t n) {
        if (at + n > bytes.size()) throw std::runtime_error("truncated fixture " + name);
        std::memcpy(dst, bytes.data() + at, n);
        at += n;
    };
    auto u32 = [&] {
        std::uint32_t v;
        take(&v, 4);
        return v;
    };
    char magic[4];
    take(magic, 4);
    if (std::memcmp(magic, "CNNF", 4) != 0) throw std::runtime_error("not a fixture: " + name);
    const std::uint32_t nIn = u32(), nOut = u32();
    Fixture fx;
    for (std::uint32_t k = 0; k < nIn + nOut; ++k) {
        FixtureTensor t;
        t.name.resize(u32());
        take(t.name.data(), t.name.size());
        t.timeAxis = static_cast<int>(u32());
        t.dims.resize(u32());
        take(t.dims.data(), t.dims.size() * 8);
        // The element count is not stored but derived from the dims: [1, 3, 10, 16] gives 480
        // floats, or 1920 bytes. A tensor without dims holds one value.
        std::int64_t n = 1;
        for (auto d : t.dims)
            n *= d;
        t.data.resize(static_cast<std::size_t>(n));
        take(t.data.data(), t.data.size() * 4);
        (k < nIn ? fx.inputs : fx.outputs).push_back(std::move(t));
    }
    return fx;
}

Model preparedModel(const std::string& name, const Fixture& fx, bool optimise) {
    auto loaded = Model::fromBytes(fixtureOnnx(name));
    if (!loaded) throw std::runtime_error(loaded.error().message());
    Model m = std::move(loaded).value();
    auto check = [](const Status& s) {
        if (!s) throw std::runtime_error(s.error().message());
    };
    check(m.declareSymbol("S"));
    std::vector<std::string> ins, outs;
    for (std::size_t i = 0; i < fx.inputs.size(); ++i) {
        InputFact fact;
        for (std::size_t a = 0; a < fx.inputs[i].dims.size(); ++a) {
            if (static_cast<int>(a) == fx.inputs[i].timeAxis)
                fact.emplace_back("S");
            else
                fact.emplace_back(fx.inputs[i].dims[a]);
        }
        // Facts go by position while the selection below goes by name, so the fixture must list
        // its inputs in the network's order. Dims [1, 2, 10, 16] with time on axis 2 become {1, 2,
        // "S", 16}.
        check(m.setInputFact(i, fact));
        ins.push_back(fx.inputs[i].name);
    }
    for (const auto& o : fx.outputs)
        outs.push_back(o.name);
    check(m.selectInputs(ins));
    check(m.selectOutputs(outs));
    check(m.inferAndSimplify());
    check(m.pulse("S", 1));
    if (optimise) check(m.optimize());
    return m;
}

} // namespace calmora::nn::test
