#include "engine/spsc_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using calmora::SpscRing;

TEST(SpscRing, CapacityIsTheNextPowerOfTwo) {
    struct Case {
        std::size_t requested, capacity;
    };
    for (const Case c : {Case{65536, 65536}, {40000, 65536}, {32768, 32768}, {1, 1}, {3, 4}}) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(SpscRing(c.requested).capacity(), c.capacity);
    }
}

TEST(SpscRing, OverflowKeepsTheOldestAndDropsTheNewest) {
    SpscRing ring(64);
    std::vector<float> filler(4, -1.0f);
    ASSERT_EQ(ring.push(filler.data(), 4), 4u); // room for 60 left

    std::vector<float> in(100);
    std::iota(in.begin(), in.end(), 0.0f);
    EXPECT_EQ(ring.push(in.data(), in.size()), 60u);
    EXPECT_EQ(ring.fill(), 64u);
    EXPECT_EQ(ring.push(in.data(), 1), 0u);

    std::vector<float> out(100, 99.0f);
    EXPECT_EQ(ring.pop(out.data(), out.size()), 64u);
    EXPECT_EQ(out[3], -1.0f);
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_EQ(out[63], 59.0f);
    EXPECT_EQ(out[64], 99.0f); // nothing written beyond what was there
}

TEST(SpscRing, WrapsAroundAndSkipsAndResets) {
    SpscRing ring(8);
    float seq = 0.0f;
    float expected = 0.0f;
    // Odd sizes walk the indices across the end of the storage many times.
    for (int round = 0; round < 50; ++round) {
        float in[5];
        for (float& v : in) {
            v = seq++;
        }
        ASSERT_EQ(ring.push(in, 5), 5u);
        float out[5] = {};
        ASSERT_EQ(ring.pop(out, 3), 3u);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(out[i], expected++);
        }
        ASSERT_EQ(ring.skip(2), 2u);
        expected += 2;
    }
    EXPECT_EQ(ring.fill(), 0u);
    EXPECT_EQ(ring.skip(10), 0u);

    float three[3] = {1, 2, 3};
    ring.push(three, 3);
    ring.reset();
    EXPECT_EQ(ring.fill(), 0u);
    float out = 0.0f;
    EXPECT_EQ(ring.pop(&out, 1), 0u);
}

// Two threads stream a counting sequence through a small ring in odd-sized pieces; the consumer
// must see every pushed sample exactly once and in order (drops happen only at the producer, which
// re-sends what did not fit).
TEST(SpscRing, TwoThreadsSeeEverySampleInOrder) {
    SpscRing ring(256);
    constexpr std::uint32_t kTotal = 200000;

    std::thread producer([&] {
        std::uint32_t next = 0;
        float chunk[37];
        while (next < kTotal) {
            const std::uint32_t n = std::min<std::uint32_t>(37, kTotal - next);
            for (std::uint32_t i = 0; i < n; ++i) {
                chunk[i] = static_cast<float>(next + i);
            }
            next += static_cast<std::uint32_t>(ring.push(chunk, n));
            if (ring.fill() == ring.capacity()) {
                std::this_thread::yield();
            }
        }
    });

    std::uint32_t expected = 0;
    bool inOrder = true;
    float chunk[29];
    while (expected < kTotal) {
        const std::size_t got = ring.pop(chunk, 29);
        for (std::size_t i = 0; i < got; ++i) {
            inOrder = inOrder && chunk[i] == static_cast<float>(expected);
            ++expected;
        }
        if (got == 0) {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(ring.fill(), 0u);
}

} // namespace
