// The attenuation-limit mailbox: clamping, newest value wins, and a poster on another thread
// never hands over a torn or unclamped value (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "dsp/atten_lim_mailbox.h"

namespace calmora {
namespace {

TEST(AttenLimMailbox, ClampsIntoZeroToHundredDecibels) {
    struct Case {
        float posted, taken;
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case c : {Case{150.0f, 100.0f},
                         {-3.0f, 0.0f},
                         {std::nanf(""), 0.0f},
                         {inf, 100.0f},
                         {-inf, 0.0f},
                         {42.5f, 42.5f},
                         {0.0f, 0.0f},
                         {100.0f, 100.0f}}) {
        SCOPED_TRACE(c.posted);
        AttenLimMailbox box;
        box.post(c.posted);
        EXPECT_EQ(box.take(), std::optional<float>(c.taken));
    }
}

TEST(AttenLimMailbox, StartsEmptyKeepsTheNewestAndEmptiesWhenTaken) {
    AttenLimMailbox box;
    EXPECT_FALSE(box.take().has_value());
    box.post(10.0f);
    box.post(20.0f);
    EXPECT_EQ(box.take(), std::optional<float>(20.0f));
    EXPECT_FALSE(box.take().has_value());
}

TEST(AttenLimMailbox, ValuesPostedFromAnotherThreadArriveWhole) {
    AttenLimMailbox box;
    std::atomic<bool> done{false};
    std::thread poster([&] {
        // Alternating values whose bit patterns differ in every byte.
        for (int i = 0; !done.load(std::memory_order_relaxed); ++i) {
            box.post(i % 2 ? 3.0f : 97.5f);
        }
        box.post(55.0f);
    });
    // Take until 1,000 values have arrived, however the two threads are scheduled.
    for (int taken = 0; taken < 1000;) {
        if (const auto v = box.take()) {
            ASSERT_TRUE(*v == 3.0f || *v == 97.5f) << *v;
            ++taken;
        }
    }
    done = true;
    poster.join();
    EXPECT_EQ(box.take(), std::optional<float>(55.0f));
}

} // namespace
} // namespace calmora
