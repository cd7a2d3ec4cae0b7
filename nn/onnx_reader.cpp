/*
 * Decodes the protobuf bytes of an ONNX model in one forward pass into plain structs. parseModel
 * wraps the buffer in a Reader and walks its tags; where a field holds a nested message,
 * Reader::sub cuts out a child Reader bounded to that message for the matching parser, from graph
 * to node to attribute to tensor. No parser calls itself, so the nesting depth is set by the code
 * and not by the input. Malformed input throws ParseError, which parseModel turns into the
 * returned Error. Bytes are copied, so the result does not point into the caller's buffer.
 */
#include "nn/onnx_reader.h"

#include <cstring>
#include <stdexcept>

namespace calmora::nn::onnx {
namespace {

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A power of two is exact as a double and still fits when cast back to int64. INT64_MAX itself
// would round up to 2^63, which does not fit.
constexpr double kIntClamp = 4611686018427387904.0; // 2^62

// The comparison happens after the conversion, in double: INT64_MAX becomes 2^63 and is cut to
// 2^62, INT64_MIN likewise to -2^62. Magnitudes above 2^53 may be rounded by the cast.
double clampInt(std::int64_t v) {
    const double d = static_cast<double>(v);
    return d > kIntClamp ? kIntClamp : (d < -kIntClamp ? -kIntClamp : d);
}

class Reader {
public:
    Reader(const std::uint8_t* p, std::size_t n) : m_p(p), m_end(p + n) {}
    bool atEnd() const { return m_p >= m_end; }

    // Seven payload bits per byte, lowest group first, with the top bit saying that more follow.
    // The bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300. The loop allows ten bytes (shifts 0
    // to 63); a tenth byte that still has its top bit set is rejected.
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_p >= m_end) throw ParseError("truncated varint");
            const std::uint8_t b = *m_p++;
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return v;
        }
        throw ParseError("overlong varint");
    }
    Reader sub() {
        const std::uint64_t n = varint();
        // The length is compared as a 64-bit unsigned number before it is added to the pointer, so
        // a huge value cannot wrap around and pass the test.
        if (n > static_cast<std::uint64_t>(m_end - m_p)) throw ParseError("length past the end");
        Reader r(m_p, static_cast<std::size_t>(n));
        // The parent moves past the whole message at once, however much of it the child goes on to
        // read, so the two readers stay independent.
        m_p += n;
        return r;
    }
    std::string string() {
        Reader r = sub();
        return {reinterpret_cast<const char*>(r.m_p), static_cast<std::size_t>(r.m_end - r.m_p)};
    }
    template <class T> T fixed() {
        // m_p does not pass m_end in any method, so the difference is not negative and the cast to
        // an unsigned size holds.
        if (static_cast<std::size_t>(m_end - m_p) < sizeof(T)) throw ParseError("truncated value");
        T v;
        // memcpy because the value may start at an odd address. The bytes are taken in the order
        // of the host, which matches the wire on little-endian machines.
        std::memcpy(&v, m_p, sizeof(T));
        m_p += sizeof(T);
        return v;
    }
    // Works by reading the value and dropping it, so an unknown field passes the same bounds
    // checks as a known one. Wire types outside 0, 1, 2 and 5 have no length that could be skipped
    // and end the parse.
    void skip(int wireType) {
        switch (wireType) {
        case 0:
            varint();
            break;
        case 1:
            fixed<std::uint64_t>();
            break;
        case 2:
            sub();
            break;
        case 5:
            fixed<std::uint32_t>();
            break;
        default:
            throw ParseError("invalid wire type");
        }
    }
    // Reads (field, wire type).
    std::pair<int, int> tag() {
        // The low three bits are the wire type and the rest is the field number: 0x0A is field 1
        // with wire type 2. A zero byte gives field 0, which is refused.
        const std::uint64_t t = varint();
        const int field = static_cast<int>(t >> 3);
        if (field == 0) throw ParseError("field number 0");
        return {field, static_cast<int>(t & 7)};
    }
    const std::uint8_t* pos() const { return m_p; }
    const std::uint8_t* end() const { return m_end; }

private:
    const std::uint8_t* m_p;
    const std::uint8_t* m_end;
};

void expectWire(int got, int want) {
    if (got != want) throw ParseError("unexpected wire type");
}

// A repeated scalar field, packed (wire type 2) or not.
template <class Fn> void repeated(Reader& r, int wire, int scalarWire, Fn&& readOne) {
    // An unpacked field brings one element per tag, so the caller's loop comes back here for the
    // next one. Both forms append, which lets a message mix them; an empty packed run adds
    // nothing.
    if (wire == 2) {
        Reader p = r.sub();
        while (!p.atEnd())
            readOne(p);
    } else {
        expectWire(wire, scalarWire);
        readOne(r);
    }
}

// Fields may arrive in any order, so the loop only gathers the values into one list per storage
// kind. The conversion to double waits until the loop has ended and both the element type and the
// shape are known.
TensorProto parseTensor(Reader r) {
    TensorProto t;
    std::vector<float> floatData;
    std::vector<std::int64_t> intData;
    std::vector<double> doubleData;
    std::string raw;
    bool hasRaw = false;
    while (!r.atEnd()) {
        auto [field, wire] = r.tag();
        switch (field) {
        case 1:
            repeated(r, wire, 0,
                     [&](Reader& p) { t.dims.push_back(static_cast<std::int64_t>(p.varint())); });
            break;
        case 2:
            expectWire(wire, 0);
            t.dataType = static_cast<int>(r.varint());
            break;
        case 4:
            repeated(r, wire, 5, [&](Reader& p) { floatData.push_back(p.fixed<float>()); });
            break;
        case 5: // int32_data (also carries bool, int8, uint8)
            repeated(r, wire, 0, [&](Reader& p) {
                // A negative int32 travels as a sign-extended 64-bit varint. Keeping the low 32
                // bits restores it: -1 arrives as 64 one bits, becomes 0xFFFFFFFF and then -1
                // again.
                intData.push_back(
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(p.varint())));
            });
            break;
        case 7:
            repeated(r, wire, 0,
                     [&](Reader& p) { intData.push_back(static_cast<std::int64_t>(p.varint())); });
            break;
        case 8:
            expectWire(wire, 2);
            t.name = r.string();
            break;
        case 9:
            expectWire(wire, 2);
            raw = r.string();
            hasRaw = true;
            break;
        case 10:
            repeated(r, wire, 1, [&](Reader& p) { doubleData.push_back(p.fixed<double>()); });
            break;
        case 13:
            throw ParseError("tensor '" + t.name + "' keeps its data in an external file");
        case 14:
            if (wire == 0 && r.varint() == 1) throw ParseError("tensor with external data");
            break;
        default:
            r.skip(wire);
        }
    }
    // At most 2^24 values (64 MB as floats): far above any network this engine runs.
    std::int64_t count = 1;
    for (std::int64_t d : t.dims) {
        if (d < 0 || d > (std::int64_t{1} << 24)) throw ParseError("invalid tensor dimension");
        // Both factors are at most 2^24 here, so the product stays within 2^48 and cannot overflow
        // before the next line tests it. Without dimensions the count stays 1, a scalar.
        count *= d;
        if (count > (std::int64_t{1} << 24)) throw ParseError("tensor too large");
    }
    const auto n = static_cast<std::size_t>(count);
    t.values.reserve(n);
    // The argument serves only to pass a type; its value is not read. The byte count must match
    // the shape exactly before any element is copied, so the loop stays inside raw.
    auto rawAs = [&](auto sample) {
        using T = decltype(sample);
        if (raw.size() != n * sizeof(T))
            throw ParseError("raw data size does not match the shape of '" + t.name + "'");
        for (std::size_t i = 0; i < n; ++i) {
            T v;
            std::memcpy(&v, raw.data() + i * sizeof(T), sizeof(T));
            // Integers go through clampInt, floating-point values are widened unchanged,
            // infinities and NaN included.
            if constexpr (std::is_integral_v<T>)
                t.values.push_back(clampInt(static_cast<std::int64_t>(v)));
            else
                t.values.push_back(static_cast<double>(v));
        }
    };
    // The integer kinds narrower than 64 bits: raw bytes of their own width, else the listed
    // integers as they stand.
    auto narrowInts = [&](auto sample) {
        if (hasRaw)
            rawAs(sample);
        else
            for (std::int64_t v : intData)
                t.values.push_back(static_cast<double>(v));
    };
    switch (t.dataType) {
    case kFloat:
        if (hasRaw)
            rawAs(float{});
        else
            for (float v : floatData)
                t.values.push_back(v);
        break;
    case kDouble:
        if (hasRaw)
            rawAs(double{});
        else
            t.values = doubleData;
        break;
    case kInt64:
        if (hasRaw)
            rawAs(std::int64_t{});
        else
            for (std::int64_t v : intData)
                t.values.push_back(clampInt(v));
        break;
    case kInt32:
        narrowInts(std::int32_t{});
        break;
    case kBool:
    case kUint8:
        narrowInts(std::uint8_t{});
        break;
    case kInt8:
        narrowInts(std::int8_t{});
        break;
    default:
        throw ParseError("tensor '" + t.name + "' has an unsupported element type " +
                         std::to_string(t.dataType));
    }
    // Needed for the list branches, which push whatever the message held. A raw block has already
    // been checked against n in rawAs.
    if (t.values.size() != n)
        throw ParseError("tensor '" + t.name + "' holds the wrong number of values");
    return t;
}

Attribute parseAttribute(Reader r) {
    Attribute a;
    while (!r.atEnd()) {
        auto [field, wire] = r.tag();
        switch (field) {
        case 1:
            expectWire(wire, 2);
            a.name = r.string();
            break;
        case 2:
            expectWire(wire, 5);
            a.f = r.fixed<float>();
            break;
        case 3:
            expectWire(wire, 0);
            a.i = static_cast<std::int64_t>(r.varint());
            break;
        case 4:
            expectWire(wire, 2);
            a.s = r.string();
            break;
        case 5:
            expectWire(wire, 2);
            a.t = parseTensor(r.sub());
            break;
        case 7:
            repeated(r, wire, 5, [&](Reader& p) { a.floats.push_back(p.fixed<float>()); });
            break;
        case 8:
            repeated(r, wire, 0,
                     [&](Reader& p) { a.ints.push_back(static_cast<std::int64_t>(p.varint())); });
            break;
        case 9:
            expectWire(wire, 2);
            a.strings.push_back(r.string());
            break;
        case 20:
            expectWire(wire, 0);
            a.type = static_cast<int>(r.varint());
            break;
        default:
            r.skip(wire);
        }
    }
    return a;
}

Node parseNode(Reader r) {
    Node n;
    while (!r.atEnd()) {
        auto [field, wire] = r.tag();
        switch (field) {
        case 1:
            expectWire(wire, 2);
            n.inputs.push_back(r.string());
            break;
        case 2:
            expectWire(wire, 2);
            n.outputs.push_back(r.string());
            break;
        case 3:
            expectWire(wire, 2);
            n.name = r.string();
            break;
        case 4:
            expectWire(wire, 2);
            n.opType = r.string();
            break;
        case 5: {
            expectWire(wire, 2);
            Attribute a = parseAttribute(r.sub());
            // operator[] copies the name as its key before the move assignment empties a, so the
            // order within this statement is sound. A second attribute with the same name replaces
            // the first.
            n.attributes[a.name] = std::move(a);
            break;
        }
        case 7:
            expectWire(wire, 2);
            n.domain = r.string();
            break;
        default:
            r.skip(wire);
        }
    }
    return n;
}

// Keeps the name alone; the other fields of the entry, whatever they hold, are stepped over.
std::string parseValueInfoName(Reader r) {
    std::string name;
    while (!r.atEnd()) {
        auto [field, wire] = r.tag();
        if (field == 1) {
            expectWire(wire, 2);
            name = r.string();
        } else {
            r.skip(wire);
        }
    }
    return name;
}

Graph parseGraph(Reader r) {
    Graph g;
    while (!r.atEnd()) {
        auto [field, wire] = r.tag();
        switch (field) {
        case 1:
            expectWire(wire, 2);
            g.nodes.push_back(parseNode(r.sub()));
            break;
        case 5:
            expectWire(wire, 2);
            g.initializers.push_back(parseTensor(r.sub()));
            break;
        case 11:
            expectWire(wire, 2);
            g.inputs.push_back(parseValueInfoName(r.sub()));
            break;
        case 12:
            expectWire(wire, 2);
            g.outputs.push_back(parseValueInfoName(r.sub()));
            break;
        default:
            r.skip(wire);
        }
    }
    return g;
}

// More lenient than the other parsers: a known field with an unexpected wire type is skipped
// instead of ending the parse. Without a version field the result keeps version 0.
std::pair<std::string, std::int64_t> parseOpset(Reader r) {
    std::pair<std::string, std::int64_t> o{"", 0};
    while (!r.atEnd()) {
        auto [field, wire] = r.tag();
        if (field == 1 && wire == 2)
            o.first = r.string();
        else if (field == 2 && wire == 0)
            o.second = static_cast<std::int64_t>(r.varint());
        else
            r.skip(wire);
    }
    return o;
}

} // namespace

Result<ModelProto> parseModel(const std::uint8_t* data, std::size_t size) {
    try {
        if (data == nullptr || size == 0) throw ParseError("the buffer is empty");
        Reader r(data, size);
        ModelProto m;
        bool hasGraph = false;
        while (!r.atEnd()) {
            auto [field, wire] = r.tag();
            switch (field) {
            case 1:
                expectWire(wire, 0);
                m.irVersion = static_cast<std::int64_t>(r.varint());
                break;
            case 7:
                expectWire(wire, 2);
                // A second graph field replaces the first one whole; the two are not merged.
                m.graph = parseGraph(r.sub());
                hasGraph = true;
                break;
            case 8: {
                expectWire(wire, 2);
                auto [domain, version] = parseOpset(r.sub());
                if (domain.empty() || domain == "ai.onnx") m.opsetVersion = version;
                break;
            }
            default:
                r.skip(wire);
            }
        }
        // irVersion starts at 0, so this test catches a missing field as well as a zero or
        // negative one. It must wait for the end of the loop, since the fields have no fixed
        // order.
        if (m.irVersion <= 0 || !hasGraph) throw ParseError("no IR version or no graph");
        if (m.graph.outputs.empty()) throw ParseError("the graph has no outputs");
        return m;
    } catch (const std::exception& e) {
        return Error(std::string("The bytes are not a readable ONNX model (") + e.what() + ").");
    }
}

} // namespace calmora::nn::onnx
