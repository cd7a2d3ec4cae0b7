/*
 * Moves samples between two threads through a power-of-two buffer addressed by two free-running
 * counters. push advances only the write counter, pop and skip only the read counter, and write -
 * read is the fill. Because the counters are masked only to find a slot, a full ring and an empty
 * one differ without a slot being kept free.
 */
#include "engine/spsc_ring.h"

#include <algorithm>
#include <bit>

namespace calmora {

SpscRing::SpscRing(std::size_t requestedSize)
    : m_storage(std::make_unique<float[]>(std::bit_ceil(std::max<std::size_t>(requestedSize, 1)))),
      m_mask(std::bit_ceil(std::max<std::size_t>(requestedSize, 1)) - 1) {}

std::size_t SpscRing::push(const float* samples, std::size_t n) noexcept {
    const std::uint64_t write = m_write.load(std::memory_order_relaxed);
    const std::uint64_t read = m_read.load(std::memory_order_acquire);
    const std::uint64_t room = (m_mask + 1) - (write - read);
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    const auto start = static_cast<std::size_t>(write & m_mask);
    // A block may wrap. With capacity 8, write 14 and read 10, a push of 4 starts at slot 6, puts
    // 2 samples in slots 6 and 7 and the other 2 in slots 0 and 1.
    const std::size_t first = std::min(k, capacity() - start);
    std::copy_n(samples, first, m_storage.get() + start);
    std::copy_n(samples + first, k - first, m_storage.get());
    m_write.store(write + k, std::memory_order_release);
    return k;
}

std::size_t SpscRing::pop(float* samples, std::size_t n) noexcept {
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::uint64_t write = m_write.load(std::memory_order_acquire);
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, write - read));
    const auto start = static_cast<std::size_t>(read & m_mask);
    const std::size_t first = std::min(k, capacity() - start);
    std::copy_n(m_storage.get() + start, first, samples);
    std::copy_n(m_storage.get(), k - first, samples + first);
    // Stored after the copies: released earlier, the slots could be overwritten by the producer
    // while still being read.
    m_read.store(read + k, std::memory_order_release);
    return k;
}

std::size_t SpscRing::skip(std::size_t n) noexcept {
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::uint64_t write = m_write.load(std::memory_order_acquire);
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, write - read));
    m_read.store(read + k, std::memory_order_release);
    return k;
}

std::size_t SpscRing::fill() const noexcept {
    // Read index first: it only grows, so the difference can never be negative.
    const std::uint64_t read = m_read.load(std::memory_order_acquire);
    // For the consumer the result is a lower bound, since the producer can only add; for the
    // producer it is an upper bound, since pops may follow the first load.
    const std::uint64_t write = m_write.load(std::memory_order_acquire);
    return static_cast<std::size_t>(write - read);
}

void SpscRing::reset() noexcept {
    m_write.store(0, std::memory_order_relaxed);
    m_read.store(0, std::memory_order_relaxed);
}

} // namespace calmora
