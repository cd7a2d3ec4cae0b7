// A queue of spectrum frames, oldest first, with room reserved up front.
//
// Each frame holds `channels` x `bins` complex values (channel-major), the layout of the
// suppressor's frame tensor [channels, 1, 1, bins, 2]. Slots are allocated by `reserve` and
// reused: as long as the queue holds no more frames than reserved, dropping the oldest frame and
// appending a new one never allocates, so the per-hop path can rotate it on a real-time thread.
//
// Threads: one thread at a time.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace calmora::df {

class FrameQueue {
public:
    using Complex = std::complex<float>;

    // Sets the frame size and empties the queue (allocating room for `capacity` frames).
    void reserve(std::size_t capacity, std::size_t channels, std::size_t bins);

    std::size_t size() const noexcept { return m_size; }
    std::size_t capacity() const noexcept { return m_slots.size(); }
    std::size_t channels() const noexcept { return m_channels; }
    std::size_t bins() const noexcept { return m_bins; }

    void clear() noexcept { m_size = 0; }
    // Appends a frame of zeros (allocates only when the reserved room is full).
    void pushZero();
    // Appends a copy of `frame` (channels x bins values).
    void pushCopy(std::span<const Complex> frame);
    // Drops the oldest frame; nothing when empty.
    void popFront() noexcept;

    // Frame `index`, 0 being the oldest (index < size()).
    std::span<Complex> at(std::size_t index) noexcept;
    std::span<const Complex> at(std::size_t index) const noexcept;
    // Channel `channel` of frame `index`.
    std::span<const Complex> at(std::size_t index, std::size_t channel) const noexcept {
        return at(index).subspan(channel * m_bins, m_bins);
    }

private:
    std::span<Complex> append();

    std::vector<std::vector<Complex>> m_slots;
    std::size_t m_head = 0; // slot of the oldest frame
    std::size_t m_size = 0;
    std::size_t m_channels = 0;
    std::size_t m_bins = 0;
};

} // namespace calmora::df
