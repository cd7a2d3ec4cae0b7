// A reader of the ONNX protobuf wire format, reduced to what the engine uses.
//
// Fields not listed here are skipped. Every length is bounds-checked: malformed bytes yield an
// Error, never a read outside the buffer.
#pragma once

#include "nn/result.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace calmora::nn::onnx {

enum DataType : int {
    kFloat = 1,
    kUint8 = 2,
    kInt8 = 3,
    kInt32 = 6,
    kInt64 = 7,
    kBool = 9,
    kDouble = 11
};

// A tensor with its values widened to double (integers are clamped to +-2^62 so that sentinel
// values such as INT64_MAX stay exact "very large" numbers).
struct TensorProto {
    std::string name;
    std::vector<std::int64_t> dims;
    int dataType = 0;
    std::vector<double> values;
};

struct Attribute {
    std::string name;
    int type = 0; // 1 float, 2 int, 3 string, 4 tensor, 6 floats, 7 ints
    float f = 0.0f;
    std::int64_t i = 0;
    std::string s;
    TensorProto t;
    std::vector<float> floats;
    std::vector<std::int64_t> ints;
    std::vector<std::string> strings;
};

struct Node {
    std::string name;
    std::string opType;
    std::string domain;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::map<std::string, Attribute> attributes;
};

struct Graph {
    std::vector<Node> nodes;
    std::vector<TensorProto> initializers;
    std::vector<std::string> inputs; // graph inputs in order, initialisers included
    std::vector<std::string> outputs;
};

struct ModelProto {
    std::int64_t irVersion = 0;
    std::int64_t opsetVersion = 0; // of the default domain
    Graph graph;
};

Result<ModelProto> parseModel(const std::uint8_t* data, std::size_t size);

} // namespace calmora::nn::onnx
