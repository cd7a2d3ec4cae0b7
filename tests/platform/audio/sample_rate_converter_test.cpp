/*
 * Checks pitch, level, chunk independence, reset and argument checks of a sample rate converter
 * that pulls its input through a callback. ChunkedSource stages a synthetic sine one chunk at a
 * time; convert() calls fill until the chunk is used up, collects the output and stages the next
 * chunk. The converter therefore has to carry its state from one fill to the next. The streamed
 * result is compared with a reference run or with the known shape of the sine.
 */
#include "platform/audio/sample_rate_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace calmora::audio;

namespace {

std::vector<float> sine(double hz, double rate, std::size_t frames, float amplitude = 0.5f) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = amplitude * static_cast<float>(
                                 std::sin(6.283185307179586 * hz * static_cast<double>(i) / rate));
    return out;
}

// Hands out the source in chunks of a repeating pattern of sizes, ending every chunk with 'csNo'
// the way a producer that has nothing more for now does. The chunk's buffer is overwritten after
// use, so a converter that reads a stale pointer produces wrong output.
struct ChunkedSource {
    const std::vector<float>* source = nullptr;
    std::vector<std::uint32_t> pattern;
    std::size_t position = 0;
    std::size_t chunkIndex = 0;
    std::vector<float> staging;
    std::uint32_t stagedCount = 0, stagedConsumed = 0;

    // Returns false at the end of the source. The last chunk may be short: 20000 frames in chunks
    // of 333 make 60 full chunks and one of 20.
    bool nextChunk() {
        if (position >= source->size()) return false;
        const std::uint32_t size = pattern[chunkIndex++ % pattern.size()];
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(size, source->size() - position));
        std::fill(staging.begin(), staging.end(), 1e9f); // poison what a stale reader would see
        std::copy_n(source->begin() + static_cast<std::ptrdiff_t>(position), n, staging.begin());
        position += n;
        stagedCount = n;
        stagedConsumed = 0;
        return true;
    }
    static Status proc(void* context, const float*& data, std::uint32_t& frames,
                       std::uint32_t maxFrames) {
        auto* self = static_cast<ChunkedSource*>(context);
        // Also true before the first nextChunk(), when both counts are 0.
        if (self->stagedConsumed == self->stagedCount) {
            frames = 0;
            return kStatusNoMoreInputNow;
        }
        frames = std::min(maxFrames, self->stagedCount - self->stagedConsumed);
        data = self->staging.data() + self->stagedConsumed;
        self->stagedConsumed += frames;
        return kStatusOk;
    }
};

// Converts the whole source, chunk by chunk, asking for at most `outChunk` frames per fill.
std::vector<float> convert(SampleRateConverter& converter, const std::vector<float>& source,
                           std::vector<std::uint32_t> pattern, std::uint32_t outChunk) {
    ChunkedSource input;
    input.source = &source;
    input.pattern = std::move(pattern);
    // Sized for the largest chunk, since nextChunk() copies into it without growing it.
    input.staging.assign(*std::max_element(input.pattern.begin(), input.pattern.end()), 0.0f);
    std::vector<float> out;
    std::vector<float> buffer(outChunk);
    while (input.nextChunk()) {
        for (;;) {
            // fill reads the wanted count from frames and writes the produced count back, so it is
            // set anew each time.
            std::uint32_t frames = outChunk;
            const Status s = converter.fill(buffer.data(), frames, &ChunkedSource::proc, &input);
            // Appended before the status is looked at, so frames that arrive together with a
            // no-more-input status are not lost.
            out.insert(out.end(), buffer.begin(), buffer.begin() + frames);
            if (s != kStatusOk) {
                EXPECT_EQ(s, kStatusNoMoreInputNow);
                break;
            }
            // Without this, a fill that succeeds but produces nothing would repeat for ever.
            if (frames == 0) break;
        }
    }
    return out;
}

std::unique_ptr<SampleRateConverter> make(double in, double out) {
    std::unique_ptr<SampleRateConverter> converter;
    EXPECT_EQ(SampleRateConverter::create(in, out, 1, converter), kStatusOk);
    return converter;
}

} // namespace

TEST(SampleRateConverter, Converts44kTo48kKeepingPitchAndLevel) {
    const auto source = sine(1000.0, 44100.0, 44100);
    auto converter = make(44100, 48000);
    // The source goes in as 100 chunks of 10 ms, and each fill asks for far more than the roughly
    // 480 frames a chunk can yield.
    const auto out = convert(*converter, source, {441}, 32768);
    // One second in gives one second out, less what the filter still holds back.
    EXPECT_GT(out.size(), 47000u);
    EXPECT_LE(out.size(), 48000u);
    float peak = 0;
    int crossings = 0;
    // The window from 0.25 s to 0.75 s leaves out the start and the end of the output. It holds
    // 500 periods of 1 kHz with two sign changes each, hence the 1000 crossings.
    for (std::size_t i = 12000; i < 12000 + 24000; ++i) {
        peak = std::max(peak, std::abs(out[i]));
        if (i > 12000 && (out[i - 1] < 0) != (out[i] < 0)) ++crossings;
    }
    EXPECT_NEAR(peak, 0.5f, 0.005f);
    EXPECT_NEAR(crossings, 1000, 2); // 1 kHz over 0.5 s at the new rate
}

TEST(SampleRateConverter, StreamingInAnyChunkingEqualsOneConversion) {
    const auto source = sine(440.0, 44100.0, 20000);
    auto reference = make(44100, 48000);
    const auto whole = convert(*reference, source, {20000}, 65536);
    struct Case {
        std::vector<std::uint32_t> in;
        std::uint32_t out;
    };
    for (const Case& c :
         {Case{{1, 7, 480, 1024}, 32768}, Case{{4096}, 100}, Case{{333}, 7}, Case{{1}, 1}}) {
        SCOPED_TRACE(testing::Message() << "first chunk " << c.in[0] << ", out " << c.out);
        auto converter = make(44100, 48000);
        const auto streamed = convert(*converter, source, c.in, c.out);
        // Both are prefixes of the same signal; lengths differ only by what the filter holds.
        const std::size_t common = std::min(streamed.size(), whole.size());
        // 20000 frames in make about 21769 out, so this bound keeps the comparison from passing on
        // a short prefix.
        ASSERT_GT(common, 20000u);
        for (std::size_t i = 0; i < common; ++i)
            ASSERT_NEAR(streamed[i], whole[i], 1e-6f) << "frame " << i;
    }
}

TEST(SampleRateConverter, NoMoreInputForNowKeepsStateAndResetForgetsIt) {
    const auto source = sine(440.0, 44100.0, 8820);
    auto fresh = make(44100, 48000);
    const auto expected = convert(*fresh, source, {882}, 4096);

    auto converter = make(44100, 48000);
    std::uint32_t frames = 512;
    std::vector<float> out(512);
    // No chunk is ever staged here, so the callback reports no more input on its first call.
    ChunkedSource empty;
    std::vector<float> nothing;
    empty.source = &nothing;
    empty.pattern = {1};
    // Nothing to give: the fill ends at once with the producer's status and no output.
    EXPECT_EQ(converter->fill(out.data(), frames, &ChunkedSource::proc, &empty),
              kStatusNoMoreInputNow);
    EXPECT_EQ(frames, 0u);

    // Leaves another tone in the converter's history, which would show at the start of the next
    // output if reset() kept it.
    convert(*converter, sine(3000.0, 44100.0, 5000), {700}, 4096); // some unrelated history
    converter->reset();
    const auto afterReset = convert(*converter, source, {882}, 4096);
    ASSERT_EQ(afterReset.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_FLOAT_EQ(afterReset[i], expected[i]) << i;
}

TEST(SampleRateConverter, RefusesImpossibleSettings) {
    struct Case {
        double in, out;
        std::uint32_t channels;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN needs its own case because every ordered comparison with it is false, so a check such as
    // rate <= 0 would let it through.
    for (const Case c : {Case{0, 48000, 1}, Case{44100, -1, 1}, Case{nan, 48000, 1},
                         Case{44100, 48000, 0}, Case{44100, 48000, 33}, Case{1e7, 48000, 1}}) {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out << " x" << c.channels);
        std::unique_ptr<SampleRateConverter> converter;
        EXPECT_EQ(SampleRateConverter::create(c.in, c.out, c.channels, converter),
                  kStatusBadParameter);
        EXPECT_EQ(converter, nullptr);
    }
    auto converter = make(44100, 48000);
    std::uint32_t frames = 10;
    // The context is null too and the callback would dereference it, so the refusal has to come
    // before any request for input.
    EXPECT_EQ(converter->fill(nullptr, frames, &ChunkedSource::proc, nullptr), kStatusBadParameter);
    EXPECT_EQ(frames, 0u);
}
