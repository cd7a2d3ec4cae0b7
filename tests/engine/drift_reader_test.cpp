#include "engine/drift_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using calmora::DriftReader;
using calmora::SpscRing;

// Pushes `count` samples numbered from `first` (small integers are exact in float).
void pushRamp(SpscRing& ring, std::size_t first, std::size_t count) {
    std::vector<float> v(count);
    for (std::size_t i = 0; i < count; ++i) {
        v[i] = static_cast<float>(first + i);
    }
    ASSERT_EQ(ring.push(v.data(), count), count);
}

struct Pulled {
    bool real;
    std::vector<float> out;
    std::size_t realSamples;
};

Pulled pull(DriftReader& reader, SpscRing& ring, std::size_t n, std::uint64_t& underruns) {
    Pulled p{false, std::vector<float>(n, -7.0f), 0};
    p.real = reader.pull(ring, p.out.data(), n, underruns, &p.realSamples);
    return p;
}

// 256-sample requests, no burst: the wanted fill is 256 + 384 = 640.
TEST(DriftReader, PrimesWithSilenceUntilTheWantedFillIsThere) {
    SpscRing ring(32768);
    DriftReader reader;
    std::uint64_t underruns = 0;

    pushRamp(ring, 0, 639);
    const Pulled early = pull(reader, ring, 256, underruns);
    EXPECT_FALSE(early.real);
    EXPECT_TRUE(std::all_of(early.out.begin(), early.out.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(early.realSamples, 0u);
    EXPECT_EQ(ring.fill(), 639u);
    EXPECT_EQ(underruns, 0u); // priming is not an underrun
    EXPECT_EQ(reader.bufferTarget(), 640u);

    pushRamp(ring, 639, 1);
    const Pulled first = pull(reader, ring, 256, underruns);
    EXPECT_TRUE(first.real);
    EXPECT_FALSE(reader.priming());
    EXPECT_EQ(first.out.front(), 0.0f);
    EXPECT_EQ(first.out.back(), 255.0f);
    EXPECT_EQ(ring.fill(), 384u);
}

TEST(DriftReader, CutsAnExcessBeyondTwelveThousandBackToTheWantedFill) {
    struct Case {
        std::size_t extra;
        bool cut;
    };
    for (const Case c : {Case{12001, true}, {12000, false}}) {
        SCOPED_TRACE(c.extra);
        SpscRing ring(32768);
        DriftReader reader;
        std::uint64_t underruns = 0;
        pushRamp(ring, 0, 640 + c.extra);
        const Pulled p = pull(reader, ring, 256, underruns);
        EXPECT_TRUE(p.real);
        if (c.cut) {
            // Exactly `want` samples were left before serving: the newest 640.
            EXPECT_EQ(p.out.front(), static_cast<float>(c.extra));
            EXPECT_EQ(p.out.back(), static_cast<float>(c.extra + 255));
            EXPECT_EQ(ring.fill(), 640u - 256u);
            EXPECT_DOUBLE_EQ(reader.smoothedFill(), 640.0);
        } else {
            // Not cut at once; but the backlog splice takes it back to the wanted fill, fading
            // from the oldest sample into the newest 640.
            EXPECT_GT(p.out.front(), 0.0f);
            EXPECT_LT(p.out.front(), static_cast<float>(c.extra) / 200.0f);
            EXPECT_EQ(p.out.back(), static_cast<float>(c.extra + 255));
            EXPECT_EQ(ring.fill(), 640u - 256u);
            EXPECT_EQ(reader.splices(), 1u);
        }
    }
}

// The fill is smoothed, so a correction needs the smoothed value outside 640 +- 128. Leaving
// priming sets it to the fill found; a burst announced afterwards moves the wanted fill instead.
TEST(DriftReader, CorrectsDriftByOneSampleWithExactEnds) {
    struct Case {
        const char* name;
        std::size_t fill;     // ring fill when priming ends
        std::uint64_t burst;  // burst announced after the first pull
        std::size_t consumed; // samples the second pull takes
    };
    for (const Case c : {Case{"too full", 1000, 0, 257}, Case{"too empty", 2000, 1600, 255},
                         Case{"inside the band", 740, 0, 256}}) {
        SCOPED_TRACE(c.name);
        SpscRing ring(32768);
        DriftReader reader;
        std::uint64_t underruns = 0;
        pushRamp(ring, 0, c.fill);
        // Settle on the first pull, with the reader's own first decision, then top the ring up
        // so that the second pull sees the same fill.
        const std::size_t before = ring.fill();
        ASSERT_TRUE(pull(reader, ring, 256, underruns).real);
        const std::size_t taken = before - ring.fill();
        pushRamp(ring, c.fill, taken);
        reader.noteBurst(c.burst);

        const float firstSample = static_cast<float>(taken);
        const std::size_t fillBefore = ring.fill();
        const Pulled p = pull(reader, ring, 256, underruns);
        ASSERT_TRUE(p.real);
        EXPECT_EQ(fillBefore - ring.fill(), c.consumed);
        EXPECT_EQ(p.out.front(), firstSample);
        EXPECT_EQ(p.out.back(), firstSample + static_cast<float>(c.consumed - 1));
        // In between, a straight line from the first to the last consumed sample.
        const double slope = static_cast<double>(c.consumed - 1) / 255.0;
        for (std::size_t i = 0; i < 256; ++i) {
            ASSERT_NEAR(p.out[i], firstSample + slope * static_cast<double>(i), 1e-3) << i;
        }
        EXPECT_EQ(underruns, 0u);
    }
}

TEST(DriftReader, UnderrunPlaysWhatIsLeftThenPrimesWithAHigherTarget) {
    SpscRing ring(32768);
    DriftReader reader;
    std::uint64_t underruns = 0;
    pushRamp(ring, 0, 640);
    ASSERT_TRUE(pull(reader, ring, 256, underruns).real);
    ASSERT_TRUE(pull(reader, ring, 256, underruns).real);
    ASSERT_EQ(ring.fill(), 128u);

    const Pulled dry = pull(reader, ring, 256, underruns);
    EXPECT_FALSE(dry.real);
    EXPECT_EQ(dry.realSamples, 128u);
    EXPECT_EQ(dry.out[0], 512.0f);
    EXPECT_EQ(dry.out[127], 639.0f);
    EXPECT_TRUE(std::all_of(dry.out.begin() + 128, dry.out.end(), [](float s) { return s == 0; }));
    EXPECT_EQ(underruns, 1u);
    EXPECT_EQ(reader.currentTarget(), 512u);
    EXPECT_TRUE(reader.priming());

    // Five more underruns on an empty ring: the target reaches 384 + 6 x 128.
    for (int i = 0; i < 5; ++i) {
        pushRamp(ring, 0, 256 + reader.currentTarget());
        ASSERT_TRUE(pull(reader, ring, 256, underruns).real);
        ring.skip(ring.fill());
        const Pulled empty = pull(reader, ring, 256, underruns);
        ASSERT_FALSE(empty.real);
        ASSERT_EQ(empty.realSamples, 0u);
    }
    EXPECT_EQ(underruns, 6u);
    EXPECT_EQ(reader.currentTarget(), 1152u);

    for (int i = 0; i < 40; ++i) {
        pushRamp(ring, 0, 256 + reader.currentTarget());
        pull(reader, ring, 256, underruns);
        ring.skip(ring.fill());
        pull(reader, ring, 256, underruns);
    }
    EXPECT_EQ(reader.currentTarget(), 4096u);

    reader.reset();
    EXPECT_EQ(reader.currentTarget(), 384u);
    EXPECT_EQ(reader.maxPull(), 0u);
    EXPECT_TRUE(reader.priming());
}

TEST(DriftReader, RequestOfOneSampleTakesTheUnderrunPath) {
    SpscRing ring(32768);
    DriftReader reader;
    std::uint64_t underruns = 0;
    pushRamp(ring, 0, 1000);
    const Pulled p = pull(reader, ring, 1, underruns);
    EXPECT_FALSE(p.real);
    EXPECT_EQ(p.realSamples, 1u);
    EXPECT_EQ(p.out[0], 0.0f);
    EXPECT_EQ(ring.fill(), 999u);
    EXPECT_EQ(underruns, 1u);
    EXPECT_EQ(reader.currentTarget(), 512u);
}

TEST(DriftReader, ServesAtMost4096SamplesPerRequest) {
    SpscRing ring(32768);
    DriftReader reader;
    std::uint64_t underruns = 0;
    pushRamp(ring, 0, 4096 + 384);
    std::vector<float> out(5000, -7.0f);
    EXPECT_TRUE(reader.pull(ring, out.data(), out.size(), underruns));
    EXPECT_EQ(reader.maxPull(), 4096u);
    EXPECT_EQ(out[4095], 4095.0f);
    EXPECT_EQ(out[4096], -7.0f); // the rest of the device buffer stays as it was
    EXPECT_EQ(ring.fill(), 384u);
}

TEST(DriftReader, BurstJumpsUpAndDecaysByAThirtySecondOfItsExcess) {
    DriftReader reader;
    reader.noteBurst(960);
    EXPECT_EQ(reader.burst(), 960u);
    reader.noteBurst(480);
    EXPECT_EQ(reader.burst(), 945u); // (960 - 480) / 32 = 15
    reader.noteBurst(0); // a pass that produced nothing changes nothing
    EXPECT_EQ(reader.burst(), 945u);
    reader.noteBurst(940);
    EXPECT_EQ(reader.burst(), 943u); // at least 2
    reader.noteBurst(942);
    EXPECT_EQ(reader.burst(), 942u); // never below the wake-up's own output
    reader.noteBurst(4800);
    EXPECT_EQ(reader.burst(), 4800u);
    // A late wake-up's burst is forgotten within about a second of 10 ms wake-ups.
    for (int i = 0; i < 100; ++i) {
        reader.noteBurst(480);
    }
    EXPECT_LT(reader.burst(), 480u + 200u);
    for (int i = 0; i < 1000; ++i) {
        reader.noteBurst(1);
    }
    EXPECT_EQ(reader.burst(), 1u);
}

// A producer delivering 480-sample hops on the microphone's clock and a bridge pulling on its own
// clock, simulated event by event for minutes of audio. One sample of correction per callback
// can absorb up to 1/n of drift (0.78 % at 128-sample callbacks, 0.39 % at 256).
struct DriftRun {
    std::uint64_t underruns = 0;
    std::uint64_t cuts = 0;
    std::size_t minFill = SIZE_MAX, maxFill = 0;
    std::uint64_t minTarget = UINT64_MAX, maxTarget = 0;
};

DriftRun simulateDrift(double bridgeSpeed, std::size_t callbackFrames, double seconds) {
    SpscRing ring(32768);
    DriftReader reader;
    DriftRun run;
    std::vector<float> hop(480, 0.25f);
    std::vector<float> out(callbackFrames);
    const double hopPeriod = 480.0 / 48000.0;
    const double pullPeriod = static_cast<double>(callbackFrames) / (48000.0 * bridgeSpeed);
    double nextHop = 0.0;
    double nextPull = 0.0;
    std::uint64_t pulls = 0;
    while (nextPull < seconds) {
        if (nextHop <= nextPull) {
            ring.push(hop.data(), hop.size());
            reader.noteBurst(hop.size());
            nextHop += hopPeriod;
            continue;
        }
        const std::size_t before = ring.fill();
        std::uint64_t underruns = 0;
        reader.pull(ring, out.data(), callbackFrames, underruns);
        run.underruns += underruns;
        if (before - ring.fill() > callbackFrames + 1) {
            ++run.cuts;
        }
        nextPull = static_cast<double>(++pulls) * pullPeriod;
        if (nextPull > 2.0) { // after the start-up
            run.minFill = std::min(run.minFill, ring.fill());
            run.maxFill = std::max(run.maxFill, ring.fill());
            run.minTarget = std::min(run.minTarget, reader.bufferTarget());
            run.maxTarget = std::max(run.maxTarget, reader.bufferTarget());
        }
    }
    return run;
}

TEST(DriftReader, AbsorbsClockDriftWithinItsCorrectionRange) {
    struct Case {
        double speed;
        std::size_t frames;
    };
    for (const Case c : {Case{1.005, 128}, {0.995, 128}, {1.003, 256}, {0.997, 256}, {1.0, 480}}) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << ", " << c.frames << " frames");
        const DriftRun run = simulateDrift(c.speed, c.frames, 300.0);
        EXPECT_EQ(run.underruns, 0u);
        EXPECT_EQ(run.cuts, 0u);
        // The buffering aimed at, and so the latency estimate, does not move.
        EXPECT_EQ(run.minTarget, run.maxTarget);
        EXPECT_EQ(run.maxTarget, 480u + c.frames + 384u);
        // The fill stays within one burst and one callback of the dead band around the target.
        const auto want = static_cast<double>(run.maxTarget);
        EXPECT_GE(static_cast<double>(run.minFill), want - 128.0 - 480.0 - double(c.frames));
        EXPECT_LE(static_cast<double>(run.maxFill), want + 128.0 + 480.0 + double(c.frames));
    }
}

// Beyond the correction range the reader still keeps the fill bounded: a slow bridge is cut back
// when the backlog passes 12,000 samples, a fast one underruns and raises its target (to at most
// 4,096), after which it plays on.
TEST(DriftReader, KeepsTheFillBoundedBeyondItsCorrectionRange) {
    const DriftRun slow = simulateDrift(0.995, 256, 600.0);
    EXPECT_EQ(slow.underruns, 0u);
    EXPECT_GE(slow.cuts, 1u);
    EXPECT_LE(slow.maxFill, slow.maxTarget + 12000u + 480u);
    EXPECT_EQ(slow.minTarget, slow.maxTarget);

    const DriftRun fast = simulateDrift(1.005, 256, 600.0);
    EXPECT_GE(fast.underruns, 1u);
    EXPECT_EQ(fast.cuts, 0u);
    EXPECT_LE(fast.maxTarget, 480u + 256u + 4096u);
    EXPECT_LE(fast.maxFill, fast.maxTarget + 128u + 480u + 256u);
}

// A phase-continuous 440 Hz tone from the DSP side, a bridge pulling 256-sample callbacks on the
// same clock, and one fault: a late DSP wake-up that delivers `stallHops` hops at once, or a
// bridge that stops pulling for `stallHops` hops' worth of time. Records every output sample and
// the fill's excess over the wanted fill from the fault on.
struct BacklogRun {
    std::vector<float> output;
    std::vector<std::pair<double, double>> excess; // (seconds after the fault, fill - want)
    std::uint64_t underruns = 0;
    std::uint64_t splices = 0;
};

BacklogRun simulateBacklog(bool dspLate, int stallHops) {
    constexpr double kRate = 48000.0;
    constexpr std::size_t kFrames = 256;
    constexpr double kFaultAt = 3.0;
    constexpr double kSeconds = 8.0;
    SpscRing ring(32768);
    DriftReader reader;
    BacklogRun run;
    std::vector<float> hop(480), out(kFrames);
    std::uint64_t produced = 0, hops = 0, pulls = 0;
    const double stall = stallHops * 480.0 / kRate;
    for (;;) {
        const double hopTime = static_cast<double>(hops) * 480.0 / kRate;
        double pullTime = static_cast<double>(pulls) * kFrames / kRate;
        if (!dspLate && pullTime >= kFaultAt) {
            pullTime += stall; // the bridge resumes late and keeps its period after that
        }
        if (pullTime >= kSeconds + kFaultAt) {
            break;
        }
        const bool late = dspLate && hopTime >= kFaultAt && hopTime < kFaultAt + stall;
        const double deliverAt = late ? kFaultAt + stall : hopTime;
        if (deliverAt <= pullTime) {
            for (float& s : hop) {
                s = 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 *
                                                        static_cast<double>(produced++) / kRate));
            }
            ring.push(hop.data(), hop.size());
            ++hops;
            // The catch-up wake-up delivers all the late hops together.
            if (!(late && static_cast<double>(hops) * 480.0 / kRate < kFaultAt + stall)) {
                reader.noteBurst(late ? static_cast<std::uint64_t>(stallHops) * 480 : 480);
            }
            continue;
        }
        std::uint64_t underruns = 0;
        reader.pull(ring, out.data(), kFrames, underruns);
        run.underruns += underruns;
        run.output.insert(run.output.end(), out.begin(), out.end());
        ++pulls;
        if (pullTime >= kFaultAt) {
            const double want = static_cast<double>(reader.bufferTarget());
            run.excess.emplace_back(pullTime - kFaultAt,
                                    static_cast<double>(ring.fill()) + kFrames - want);
        }
    }
    run.splices = reader.splices();
    return run;
}

TEST(DriftReader, WorksOffAPersistingBacklogWithinTwoSecondsWithoutASteppedOutput) {
    struct Case {
        const char* name;
        bool dspLate;
        int stallHops;
    };
    for (const Case c : {Case{"late DSP wake-up, 100 ms", true, 10},
                         Case{"late DSP wake-up, 200 ms", true, 20},
                         Case{"bridge paused, 100 ms", false, 10},
                         Case{"bridge paused, 240 ms", false, 24}}) {
        SCOPED_TRACE(c.name);
        const BacklogRun run = simulateBacklog(c.dspLate, c.stallHops);
        // A DSP thread 100 ms late lets the ring run dry once; the bridge's pause does not.
        EXPECT_EQ(run.underruns, c.dspLate ? 1u : 0u);
        EXPECT_GE(run.splices, 1u);
        // From two seconds after the fault on, the fill stays within one burst, one callback and
        // the dead band of the wanted fill.
        double worst = 0.0;
        for (const auto& [t, excess] : run.excess) {
            if (t >= 2.0) {
                worst = std::max(worst, std::fabs(excess));
            }
        }
        EXPECT_LE(worst, 480.0 + 256.0 + 128.0);
        // No step: a 440 Hz tone at 0.5 moves by at most 0.029 per sample; the splices' crossfade
        // adds at most 1/241 of the two sides' difference. A cut without one would jump by up to 1.
        float largest = 0.0f;
        std::size_t at = 0;
        for (std::size_t i = 1; i < run.output.size(); ++i) {
            if (run.output[i - 1] == 0.0f || run.output[i] == 0.0f) {
                continue; // priming, and the silence of an underrun
            }
            const float step = std::fabs(run.output[i] - run.output[i - 1]);
            if (step > largest) {
                largest = step;
                at = i;
            }
        }
        EXPECT_LE(largest, 0.035f) << "at sample " << at;
    }
}

} // namespace
