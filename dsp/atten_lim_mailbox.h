// A one-value mailbox for the denoiser's attenuation limit.
//
// `post` [any thread] clamps the limit into 0..100 dB (NaN becomes 0) and stores the bit pattern
// of the resulting float with one atomic store, replacing whatever was waiting; `take` [the
// processing thread] empties the box with one atomic exchange and returns what was in it, so that
// a limit is applied whole or not yet, and several posted within one hop collapse into the last.
// Lock-free; no allocation.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

namespace calmora {

class AttenLimMailbox {
public:
    void post(float attenLimDb) noexcept {
        const float clamped = std::isnan(attenLimDb) ? 0.0f : std::clamp(attenLimDb, 0.0f, 100.0f);
        m_bits.store(std::bit_cast<std::uint32_t>(clamped), std::memory_order_release);
    }

    std::optional<float> take() noexcept {
        const std::uint32_t bits = m_bits.exchange(kEmpty, std::memory_order_acquire);
        if (bits == kEmpty) return std::nullopt;
        return std::bit_cast<float>(bits);
    }

private:
    // All ones: a NaN pattern, which posting never stores.
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
    std::atomic<std::uint32_t> m_bits{kEmpty};
};

} // namespace calmora
