// Clears a core's caches between timed calls, as a real-time thread sees them that sleeps between
// hops while other work runs: `walk()` touches a buffer of the given size with one read and one
// write per 64-byte line, so that what the caches held before is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace calmora::bench {

class CacheEvictor {
public:
    explicit CacheEvictor(std::size_t mib) : m_buffer(mib << 17, 1) {}

    void walk() {
        for (std::size_t i = 0; i < m_buffer.size(); i += 8) {
            m_sum += m_buffer[i];
            m_buffer[i] = m_sum;
        }
        // The running sum and this barrier keep the walk from being optimised away.
        asm volatile("" : : "r"(m_buffer.data()) : "memory");
    }

private:
    std::vector<std::uint64_t> m_buffer;
    std::uint64_t m_sum = 0;
};

} // namespace calmora::bench
