// The handover of voice values from the posting thread to the processing thread: whole records
// only, newest wins, neither side waits. Also run under ThreadSanitizer.
#include "dsp/triple_buffer.h"
#include "dsp/voice_fx.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>

namespace {

// A record whose eight fields all say the same thing: enabled is the parity of k, and every
// value is (k mod 1000) / 1000. A mixture of two postings breaks the agreement.
CalmoraVoiceParams uniform(std::uint64_t k) {
    const float v = static_cast<float>(k % 1000) / 1000.0f;
    return CalmoraVoiceParams{k % 2 == 1, v, v, v, v, v, v, v};
}

bool isWhole(const CalmoraVoiceParams& p) {
    const float v = p.bass;
    const bool odd = std::lround(v * 1000.0f) % 2 == 1;
    return p.warmth == v && p.clarity == v && p.air == v && p.deess == v && p.leveler == v &&
           p.loudness == v && p.enabled == odd;
}

bool sameRecord(const CalmoraVoiceParams& a, const CalmoraVoiceParams& b) {
    return a.enabled == b.enabled && a.bass == b.bass && a.warmth == b.warmth &&
           a.clarity == b.clarity && a.air == b.air && a.deess == b.deess &&
           a.leveler == b.leveler && a.loudness == b.loudness;
}

} // namespace

TEST(TripleBuffer, HandsOverTheNewestRecordOnce) {
    calmora::TripleBuffer<int> box;
    int out = -1;
    EXPECT_FALSE(box.take(out));
    box.post(1);
    box.post(2);
    EXPECT_TRUE(box.pending());
    EXPECT_TRUE(box.take(out));
    EXPECT_EQ(out, 2);
    EXPECT_FALSE(box.take(out));
    EXPECT_EQ(out, 2);
    for (int v = 3; v < 10; ++v) { // every slot takes every role
        box.post(v);
        ASSERT_TRUE(box.take(out));
        EXPECT_EQ(out, v);
    }
}

// A wide record takes long to copy, which gives a torn copy every chance to show; the reader
// also never sees the sequence go backwards.
TEST(TripleBuffer, ReaderSeesWholeRecordsInPostingOrderUnderContention) {
    using Wide = std::array<std::uint64_t, 32>;
    calmora::TripleBuffer<Wide> box;
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        Wide w{};
        for (std::uint64_t k = 1; !stop.load(std::memory_order_relaxed); ++k) {
            w.fill(k);
            box.post(w);
        }
    });
    std::uint64_t last = 0, taken = 0;
    Wide got{};
    while (taken < 20000) {
        if (!box.take(got)) {
            continue;
        }
        ++taken;
        for (const std::uint64_t v : got) {
            ASSERT_EQ(v, got[0]) << "torn record after " << taken << " takes";
        }
        ASSERT_GT(got[0], last);
        last = got[0];
    }
    stop.store(true);
    poster.join();
}

// The processing side adopts all eight values of one posting or none while postings arrive as
// fast as one thread can make them; after the last posting it adopts exactly that one. The
// poster makes a fixed number of postings, so the test does not depend on how the two threads
// are scheduled.
TEST(VoiceFxHandover, ProcessingSideAdoptsOnlyWholeRecords) {
    constexpr std::uint64_t kPostings = 2'000'000;
    calmora::VoiceFx fx(48000.0f);
    std::atomic<bool> done{false};
    std::thread poster([&] {
        for (std::uint64_t k = 1; k <= kPostings; ++k) {
            fx.setParams(uniform(k));
        }
        done.store(true, std::memory_order_release);
    });

    float block[4] = {};
    int adoptions = 0;
    CalmoraVoiceParams previous = fx.params();
    const auto check = [&](bool& ok) {
        fx.process(block, 4);
        const CalmoraVoiceParams& now = fx.params();
        ok = isWhole(now);
        if (ok && !sameRecord(now, previous)) {
            ++adoptions;
            previous = now;
        }
    };
    bool ok = true;
    while (ok && !done.load(std::memory_order_acquire)) {
        check(ok);
        std::this_thread::yield(); // lets the poster run on a machine with few cores
    }
    poster.join();
    ASSERT_TRUE(ok) << "mixed record adopted after " << adoptions << " adoptions";
    check(ok);
    ASSERT_TRUE(ok);
    EXPECT_GT(adoptions, 0);
    EXPECT_TRUE(sameRecord(fx.params(), uniform(kPostings)));
}
