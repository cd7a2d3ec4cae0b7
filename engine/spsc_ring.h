// Single-producer single-consumer ring of 32-bit float samples.
//
// One thread pushes, one other thread pops; neither waits, locks or allocates. The capacity is
// the smallest power of two not below the requested size (65,536 for 40,000; 1 for 1), so a
// position maps to its slot with a mask. The two indices run freely (total samples ever pushed
// and popped) and each sits on a cache line of its own: the producer publishes the write index
// with release ordering after copying, the consumer reads it with acquire ordering before copying,
// and the same holds the other way round for the read index.
//
// Overflow drops the newest samples: push stores what fits and returns how many it stored.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace calmora {

class SpscRing {
public:
    // Allocates and zeroes the storage. Not real-time safe.
    explicit SpscRing(std::size_t requestedSize);

    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    std::size_t capacity() const noexcept { return static_cast<std::size_t>(m_mask + 1); }

    // [producer] Copies up to n samples in, as many as there is room for; returns how many.
    std::size_t push(const float* samples, std::size_t n) noexcept;

    // [consumer] Copies up to n samples out, as many as are there; returns how many.
    std::size_t pop(float* samples, std::size_t n) noexcept;

    // [consumer] Discards up to n of the oldest samples; returns how many.
    std::size_t skip(std::size_t n) noexcept;

    // [either side] Samples pushed and not yet popped.
    std::size_t fill() const noexcept;

    // Empties the ring (both indices to 0). Only while neither side runs.
    void reset() noexcept;

private:
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

    std::unique_ptr<float[]> m_storage;
    std::uint64_t m_mask;
    alignas(64) std::atomic<std::uint64_t> m_write{0};
    alignas(64) std::atomic<std::uint64_t> m_read{0};
    // Keeps whatever follows the ring off the read index's cache line.
    char m_tailPad[64 - sizeof(std::atomic<std::uint64_t>)]{};
};

} // namespace calmora
