// TripleBuffer: hands whole records from one posting thread to one reading thread.
//
// post() [one producer thread] and take() [one consumer thread] never wait for each other and never
// lock: each is a plain copy plus one atomic exchange. The reader receives every record whole, as
// it was posted, never a mixture of two postings; a record posted before the reader took the
// previous one replaces it (the newest wins). Nothing allocates.
//
// How: three slots. The producer owns one (the back slot) and the consumer one (the front slot);
// the third is the middle slot, named by one atomic byte together with a "fresh" bit. Posting
// writes the back slot, then swaps it with the middle slot and raises "fresh" in the same exchange
// (release: the slot's contents are published with it). Taking swaps the front slot with the
// middle slot and lowers "fresh" in the same exchange (acquire: the reader sees the slot whole).
// A slot is written only while it is the producer's back slot and read only while it is the
// consumer's front slot, so neither side ever touches a slot that the other side is using.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace calmora {

template <class Record> class TripleBuffer {
    static_assert(std::is_trivially_copyable_v<Record>);

public:
    TripleBuffer() = default;
    TripleBuffer(const TripleBuffer&) = delete;
    TripleBuffer& operator=(const TripleBuffer&) = delete;

    // [producer] Publishes a copy of the record.
    void post(const Record& record) noexcept {
        m_slots[m_back] = record;
        const std::uint8_t previous = m_middle.exchange(static_cast<std::uint8_t>(m_back | kFresh),
                                                        std::memory_order_acq_rel);
        m_back = static_cast<std::uint8_t>(previous & kIndexMask);
    }

    // [consumer] When a record was posted since the last take, copies the newest one into `out`
    // and returns true; otherwise leaves `out` alone and returns false.
    bool take(Record& out) noexcept {
        // Only the producer raises "fresh" and only this thread lowers it, so a fresh middle slot
        // seen here is still fresh (or fresher) at the exchange below.
        if ((m_middle.load(std::memory_order_relaxed) & kFresh) == 0) {
            return false;
        }
        const std::uint8_t previous = m_middle.exchange(m_front, std::memory_order_acq_rel);
        m_front = static_cast<std::uint8_t>(previous & kIndexMask);
        out = m_slots[m_front];
        return true;
    }

    // [any thread] True while a posted record waits to be taken. Advisory across threads.
    bool pending() const noexcept {
        return (m_middle.load(std::memory_order_relaxed) & kFresh) != 0;
    }

private:
    static constexpr std::uint8_t kIndexMask = 0x3;
    static constexpr std::uint8_t kFresh = 0x4;
    static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

    std::array<Record, 3> m_slots{};
    std::uint8_t m_back = 0;               // producer's slot
    std::atomic<std::uint8_t> m_middle{1}; // middle slot index | kFresh
    std::uint8_t m_front = 2;              // consumer's slot
};

} // namespace calmora
