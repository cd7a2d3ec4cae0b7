// A hop of the denoiser makes no heap allocation: the global allocation functions of this test
// program count their calls while hops run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "dsp/cdsp.h"

namespace {
std::atomic<long> g_allocations{0};
} // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

TEST(DenoiserHop, AllocatesNothingOnTheHeap) {
    cdsp_handle* h = cdsp_create(30.0f);
    ASSERT_NE(h, nullptr);
    const std::size_t hop = cdsp_frame_length(h);
    std::vector<float> in(hop), out(hop);
    std::uint32_t seed = 9;
    for (float& x : in) {
        seed = seed * 1664525u + 1013904223u;
        x = 0.1f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    // Warm-up hops first, then count: every buffer is sized at construction.
    for (int i = 0; i < 3; ++i)
        cdsp_process_frame(h, in.data(), out.data());
    const long before = g_allocations.load();
    for (int i = 0; i < 50; ++i) {
        cdsp_set_atten_lim(h, static_cast<float>(i % 3 == 0 ? 100 : 20));
        cdsp_process_frame(h, in.data(), out.data());
    }
    const long during = g_allocations.load() - before;
    cdsp_destroy(h);
    EXPECT_EQ(during, 0);
}

} // namespace
