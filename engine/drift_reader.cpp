/*
 * Feeds a consumer from a ring while holding the ring's fill near a wanted level. Each pull
 * compares the fill and its running average with that level, then skips, splices, or stretches by
 * one sample to correct it. noteBurst raises the level to cover uneven production, and a shortage
 * raises it further and makes later pulls wait until the ring has refilled.
 */
#include "engine/drift_reader.h"

#include <algorithm>

namespace calmora {

void DriftReader::reset() noexcept {
    m_priming = true;
    m_smoothedFill = 0.0;
    m_maxPull.store(0, std::memory_order_relaxed);
    m_currentTarget.store(kBaseTarget, std::memory_order_relaxed);
    m_splices.store(0, std::memory_order_relaxed);
    m_burst.store(0, std::memory_order_relaxed);
}

void DriftReader::noteBurst(std::uint64_t produced) noexcept {
    if (produced == 0) {
        return;
    }
    const std::uint64_t current = m_burst.load(std::memory_order_relaxed);
    if (produced >= current) {
        m_burst.store(produced, std::memory_order_relaxed);
        return;
    }
    // The minimum step of 2 keeps small gaps from rounding to zero and stalling the decay, and the
    // min stops it at `produced`: from 512 towards 511 the step is 2, but only 1 is subtracted.
    const std::uint64_t step =
        std::max<std::uint64_t>((current - produced) / kBurstDecayDivisor, 2);
    m_burst.store(current - std::min(step, current - produced), std::memory_order_relaxed);
}

bool DriftReader::pull(SpscRing& ring, float* out, std::size_t n, std::uint64_t& underruns,
                       std::size_t* realSamples) noexcept {
    n = std::min<std::size_t>(n, kMaxRequest);
    const std::uint64_t maxPullNow = std::max<std::uint64_t>(maxPull(), n);
    m_maxPull.store(maxPullNow, std::memory_order_relaxed);
    if (realSamples != nullptr) {
        *realSamples = 0;
    }

    // The wanted fill is measured before this pull takes its samples: a largest pull of 512, a
    // burst of 480 and a target of 256 give 1248.
    const std::uint64_t want = maxPullNow + burst() + currentTarget();
    std::uint64_t avail = ring.fill();

    if (m_priming) {
        if (avail < want) {
            std::fill_n(out, n, 0.0f);
            return false;
        }
        m_priming = false;
        // Starting the average at the real fill avoids a climb from zero that would look like a
        // deficit.
        m_smoothedFill = static_cast<double>(avail);
    }

    if (avail > want + kExcessSlack) {
        ring.skip(static_cast<std::size_t>(avail - want));
        avail = want;
        m_smoothedFill = static_cast<double>(want);
    } else {
        m_smoothedFill += kFillSmoothing * (static_cast<double>(avail) - m_smoothedFill);
    }

    // Both values must exceed the threshold, so a momentary burst alone causes no splice.
    if (n >= 2 && avail > want + kSpliceThreshold &&
        m_smoothedFill > static_cast<double>(want + kSpliceThreshold)) {
        splice(ring, out, n, static_cast<std::size_t>(avail - want));
        m_smoothedFill = static_cast<double>(want);
        if (realSamples != nullptr) {
            *realSamples = n;
        }
        return true;
    }

    const auto wantD = static_cast<double>(want);
    const auto bandD = static_cast<double>(kHysteresis);
    int d = 0;
    if (m_smoothedFill > wantD + bandD) {
        d = 1;
    } else if (m_smoothedFill < wantD - bandD) {
        d = -1;
    }

    // For d = -1 the cast wraps around and the unsigned sum comes out as n - 1.
    const std::size_t take = n + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(d));
    if (n >= 2 && avail >= take) {
        if (d == 0) {
            ring.pop(out, n);
        } else {
            ring.pop(m_scratch.data(), take);
            // Output i sits at input position i * (take - 1) / (n - 1); integer arithmetic keeps
            // both ends exact (position 0 and position take - 1).
            const std::size_t span = take - 1;
            // Needs n >= 2 to avoid dividing by zero. With n = 4 and take = 5, output 1 has num =
            // 4, so it lies a third of the way from sample 1 to sample 2.
            const std::size_t steps = n - 1;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t num = i * span;
                const std::size_t i0 = num / steps;
                const std::size_t i1 = std::min(i0 + 1, span);
                const float frac = static_cast<float>(static_cast<double>(num % steps) /
                                                      static_cast<double>(steps));
                out[i] = m_scratch[i0] + (m_scratch[i1] - m_scratch[i0]) * frac;
            }
        }
        if (realSamples != nullptr) {
            *realSamples = n;
        }
        return true;
    }

    const std::size_t got =
        ring.pop(out, std::min<std::size_t>(n, static_cast<std::size_t>(avail)));
    std::fill(out + got, out + n, 0.0f);
    m_priming = true;
    // The larger cushion lasts until reset.
    m_currentTarget.store(std::min(currentTarget() + kTargetStep, kMaxTarget),
                          std::memory_order_relaxed);
    ++underruns;
    if (realSamples != nullptr) {
        *realSamples = got;
    }
    return false;
}

// Consumes n + excess samples in total; `excess` must be at least the fade length, because the
// subtraction is unsigned.
void DriftReader::splice(SpscRing& ring, float* out, std::size_t n, std::size_t excess) noexcept {
    // The fade's "from" side: the samples that would have been played next.
    const std::size_t fade = std::min(n, kSpliceFade);
    ring.pop(m_scratch.data(), fade);
    ring.skip(excess - fade);
    ring.pop(out, n);
    for (std::size_t i = 0; i < fade; ++i) {
        const float w = static_cast<float>(i + 1) / static_cast<float>(fade + 1);
        out[i] = m_scratch[i] + (out[i] - m_scratch[i]) * w;
    }
    m_splices.store(m_splices.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

} // namespace calmora
