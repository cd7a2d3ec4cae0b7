/*
 * Every tensor's data is tied to its shape through elementCount: one constructor allocates that
 * many zeros, the other rejects any other count. The list constructor of Shape delegates to the
 * span one. There the rank check must precede the copy, because m_dims has only kMaxRank slots.
 */
#include "nn/tensor.h"

#include <stdexcept>

namespace calmora::nn {

Shape::Shape(std::initializer_list<std::int64_t> dims)
    : Shape(std::span<const std::int64_t>(dims.begin(), dims.size())) {}

Shape::Shape(std::span<const std::int64_t> dims) {
    if (dims.size() > static_cast<std::size_t>(kMaxRank)) {
        throw std::length_error("A tensor may have at most 8 dimensions.");
    }
    m_rank = static_cast<int>(dims.size());
    for (std::size_t i = 0; i < dims.size(); ++i)
        m_dims[i] = dims[i];
}

std::int64_t Shape::elementCount() const noexcept {
    std::int64_t n = 1;
    for (int i = 0; i < m_rank; ++i)
        n *= m_dims[static_cast<std::size_t>(i)];
    return n;
}

bool operator==(const Shape& a, const Shape& b) noexcept {
    if (a.m_rank != b.m_rank) return false;
    for (int i = 0; i < a.m_rank; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

Tensor::Tensor(Shape shape)
    : m_shape(shape), m_data(static_cast<std::size_t>(shape.elementCount()), 0.0f) {}

Tensor::Tensor(Shape shape, std::vector<float> values) : m_shape(shape), m_data(std::move(values)) {
    // The check reads m_data because values has already been moved from.
    if (static_cast<std::int64_t>(m_data.size()) != shape.elementCount()) {
        throw std::invalid_argument("The tensor's values do not match its shape.");
    }
}

} // namespace calmora::nn
