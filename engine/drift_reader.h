// Drift-compensating reader of the engine's output ring, used by the bridge callback.
//
// The bridge device and the microphone run on different clocks and the DSP thread delivers in
// bursts of whole hops. The reader keeps the ring filled to a wanted level
//     want = largest request seen + the DSP thread's recent burst + the current target
// and absorbs both:
//   - priming: after a reset or an underrun it plays zeros until the ring holds `want` samples;
//   - excess: a ring holding more than want + 12,000 samples is cut back to `want` at once
//     (after a stall, playing the backlog out late would only add delay);
//   - drift: the fill is smoothed (factor 0.005 per call); outside a dead band of 128 samples
//     around `want` one callback reads one sample more (too full) or one less (too empty) and
//     stretches what it read over the request by linear interpolation whose first and last
//     samples land exactly on the ends of the output;
//   - backlog: when both the smoothed and the current fill stand more than 480 samples (one hop)
//     above `want`, the excess is dropped in one splice: the request begins with a 5 ms linear
//     crossfade (shorter for a shorter request) from the samples that would have come next to
//     the samples `avail - want` further on. One sample per callback would take minutes to work
//     off a backlog of a few thousand samples, all of it heard as delay; the crossfade keeps the
//     splice free of a step;
//   - underrun: whatever the ring still holds is played, the rest is zeros, the reader primes
//     again and the target grows by 128 samples, to at most 4,096.
// The burst follows the DSP thread's largest recent wake-up: it jumps up at once and decays by
// 1/32 of its excess over the current wake-up's output per productive wake-up (at least 2
// samples), so that one late wake-up raises the wanted fill for about a second, not for minutes.
//
// Threads: pull() runs on the bridge thread only (the ring's one consumer); noteBurst() on the
// DSP thread only; reset() only while neither runs. Nothing here allocates, locks or waits.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/spsc_ring.h"

namespace calmora {

class DriftReader {
public:
    static constexpr std::uint64_t kBaseTarget = 384;
    static constexpr std::uint64_t kTargetStep = 128;
    static constexpr std::uint64_t kMaxTarget = 4096;
    static constexpr std::uint64_t kHysteresis = 128;
    static constexpr std::uint64_t kMaxRequest = 4096;
    static constexpr std::uint64_t kExcessSlack = 12000;
    static constexpr double kFillSmoothing = 0.005;
    static constexpr std::uint64_t kSpliceThreshold = 480;
    static constexpr std::size_t kSpliceFade = 240;
    static constexpr std::uint64_t kBurstDecayDivisor = 32;

    DriftReader() noexcept { reset(); }

    // Back to priming with the base target; forgets the largest request and the burst.
    void reset() noexcept;

    // [bridge thread] Writes min(n, 4,096) samples to `out`. Returns true when they are real audio
    // from the ring, false when the reader primed or underran (then `out` is padded with zeros).
    // Each underrun adds 1 to `underruns`. `realSamples`, when given, receives how many of the
    // written samples came from the ring.
    bool pull(SpscRing& ring, float* out, std::size_t n, std::uint64_t& underruns,
              std::size_t* realSamples = nullptr) noexcept;

    // [DSP thread] Records how many samples one wake-up produced (0 = nothing, no change): the
    // burst jumps up to a larger value and otherwise shrinks by 1/32 of its excess over
    // `produced` (at least 2), not below `produced`.
    void noteBurst(std::uint64_t produced) noexcept;

    // [bridge thread] Total output buffering aimed at: burst + largest request + target.
    std::uint64_t bufferTarget() const noexcept { return burst() + maxPull() + currentTarget(); }

    // The parts of the wanted fill, readable from any thread (a measuring tool watches them).
    std::uint64_t currentTarget() const noexcept {
        return m_currentTarget.load(std::memory_order_relaxed);
    }
    std::uint64_t maxPull() const noexcept { return m_maxPull.load(std::memory_order_relaxed); }
    std::uint64_t burst() const noexcept { return m_burst.load(std::memory_order_relaxed); }
    bool priming() const noexcept { return m_priming; }
    double smoothedFill() const noexcept { return m_smoothedFill; }
    // Backlog splices since the last reset. [any thread]
    std::uint64_t splices() const noexcept { return m_splices.load(std::memory_order_relaxed); }

private:
    // Serves n samples that skip `excess` samples (> kSpliceFade) of the ring behind a crossfade.
    void splice(SpscRing& ring, float* out, std::size_t n, std::size_t excess) noexcept;

    std::atomic<std::uint64_t> m_currentTarget{kBaseTarget}; // written by the bridge thread
    std::array<float, kMaxRequest + 2> m_scratch{};
    bool m_priming = true;
    double m_smoothedFill = 0.0;
    std::atomic<std::uint64_t> m_maxPull{0}; // written by the bridge thread
    std::atomic<std::uint64_t> m_splices{0};
    std::atomic<std::uint64_t> m_burst{0};
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

} // namespace calmora
