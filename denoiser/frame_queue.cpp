/*
 * Keeps the frames in a ring of slots: frame i sits in slot (m_head + i) modulo the slot count, so
 * dropping the oldest only moves the head. append hands out a slot that may still hold an old
 * frame, and both push methods overwrite all of it.
 */
#include "denoiser/frame_queue.h"

#include <algorithm>

#include "denoiser/df_error.h"

namespace calmora::df {

void FrameQueue::reserve(std::size_t capacity, std::size_t channels, std::size_t bins) {
    m_channels = channels;
    m_bins = bins;
    m_slots.assign(capacity, std::vector<Complex>(channels * bins));
    m_head = 0;
    m_size = 0;
}

std::span<FrameQueue::Complex> FrameQueue::append() {
    // With slots d, b, c and head 1, a slot added at the end would fall between c and d, hence the
    // rotation to b, c, d first.
    if (m_size == m_slots.size()) {
        // Full: lay the frames out oldest first and add one slot at the end.
        std::rotate(m_slots.begin(), m_slots.begin() + static_cast<std::ptrdiff_t>(m_head),
                    m_slots.end());
        m_head = 0;
        m_slots.emplace_back(m_channels * m_bins);
    }
    auto& slot = m_slots[(m_head + m_size) % m_slots.size()];
    ++m_size;
    return slot;
}

void FrameQueue::pushZero() {
    auto frame = append();
    std::fill(frame.begin(), frame.end(), Complex{});
}

void FrameQueue::pushCopy(std::span<const Complex> frame) {
    CALMORA_DF_ASSERT(frame.size() == m_channels * m_bins);
    auto slot = append();
    std::copy(frame.begin(), frame.end(), slot.begin());
}

void FrameQueue::popFront() noexcept {
    // Also avoids a modulo by zero while there are no slots.
    if (m_size == 0) return;
    m_head = (m_head + 1) % m_slots.size();
    --m_size;
}

std::span<FrameQueue::Complex> FrameQueue::at(std::size_t index) noexcept {
    return m_slots[(m_head + index) % m_slots.size()];
}

std::span<const FrameQueue::Complex> FrameQueue::at(std::size_t index) const noexcept {
    return m_slots[(m_head + index) % m_slots.size()];
}

} // namespace calmora::df
