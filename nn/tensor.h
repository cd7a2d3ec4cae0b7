// Small 32-bit float tensors and views for the inference engine.
//
// A Shape holds up to kMaxRank dimensions inline (no heap), so views can be built and passed on a
// real-time thread. Tensor owns its row-major, contiguous data; TensorView / TensorViewMut borrow
// row-major, contiguous data owned elsewhere and never outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace calmora::nn {

inline constexpr int kMaxRank = 8;

class Shape {
public:
    Shape() = default;
    Shape(std::initializer_list<std::int64_t> dims); // more than kMaxRank dims: std::length_error
    explicit Shape(std::span<const std::int64_t> dims);

    int rank() const noexcept { return m_rank; }
    std::int64_t operator[](int axis) const noexcept {
        return m_dims[static_cast<std::size_t>(axis)];
    }
    std::int64_t& operator[](int axis) noexcept { return m_dims[static_cast<std::size_t>(axis)]; }
    std::span<const std::int64_t> dims() const noexcept {
        return {m_dims.data(), static_cast<std::size_t>(m_rank)};
    }
    // Product of the dimensions (1 for rank 0).
    std::int64_t elementCount() const noexcept;

    friend bool operator==(const Shape& a, const Shape& b) noexcept;

private:
    std::array<std::int64_t, kMaxRank> m_dims{};
    int m_rank = 0;
};

// Read-only view of contiguous row-major floats.
struct TensorView {
    const float* data = nullptr;
    Shape shape;
    std::span<const float> values() const noexcept {
        return {data, static_cast<std::size_t>(shape.elementCount())};
    }
};

// Writable view of contiguous row-major floats.
struct TensorViewMut {
    float* data = nullptr;
    Shape shape;
    std::span<float> values() const noexcept {
        return {data, static_cast<std::size_t>(shape.elementCount())};
    }
    operator TensorView() const noexcept { return {data, shape}; } // NOLINT
};

// An owning float tensor (zero-filled unless values are given).
class Tensor {
public:
    Tensor() = default;
    explicit Tensor(Shape shape);
    // values.size() must equal shape.elementCount(), else std::invalid_argument.
    Tensor(Shape shape, std::vector<float> values);

    const Shape& shape() const noexcept { return m_shape; }
    std::span<float> values() noexcept { return m_data; }
    std::span<const float> values() const noexcept { return m_data; }
    TensorView view() const noexcept { return {m_data.data(), m_shape}; }
    TensorViewMut viewMut() noexcept { return {m_data.data(), m_shape}; }

private:
    Shape m_shape;
    std::vector<float> m_data;
};

} // namespace calmora::nn
