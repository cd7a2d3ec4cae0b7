// The pipeline with the real denoiser (the embedded model) and the real voice chain.
#include "cleaner/file_cleaner.h"
#include "cleaner/test_sources.h"
#include "dsp/cdsp.h"

#include "platform/media/audio_mix_reader.h"
#include "platform/media/media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>

namespace calmora {
namespace {

using testing::TempDir;
using testing::wavSource;

TEST(FileCleanerRealDsp, ChainSwitchedOffAndNoNoiseRemovalLeavesSamplesUntouched) {
    TempDir dir;
    std::vector<float> input(30001);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = 0.4f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    }
    const auto src = wavSource(dir / "in.wav", input);
    CancelFlag flag;
    FileCleaner::render(src, dir / "out.caf", std::nullopt, CalmoraVoiceParams{}, flag, {});
    EXPECT_EQ(media::decodeAudio(dir / "out.caf"), input);
}

// The lag at which the output best matches the input, searched over +-maxLag samples.
long bestLag(const std::vector<float>& in, const std::vector<float>& out, long maxLag) {
    long best = 0;
    double bestScore = -1.0;
    const long n = static_cast<long>(in.size());
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double score = 0.0;
        for (long i = std::max(0L, lag); i < std::min(n, n + lag); ++i) {
            score += static_cast<double>(out[static_cast<size_t>(i)]) *
                     static_cast<double>(in[static_cast<size_t>(i - lag)]);
        }
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

TEST(FileCleanerRealDsp, DenoisedSoundKeepsItsPlaceAndLengthIsExact) {
    cdsp_handle* probe = cdsp_create(100.0f);
    if (probe == nullptr) {
        GTEST_SKIP() << "the embedded noise model cannot be built in this tree";
    }
    EXPECT_EQ(cdsp_latency_samples(probe), 1440u);
    cdsp_destroy(probe);
    TempDir dir;

    // Shorter than the denoiser's delay: every sample still comes out.
    const auto shortSource = wavSource(dir / "short.wav", std::vector<float>(100, 0.1f));
    CancelFlag flag;
    FileCleaner::render(shortSource, dir / "short.caf", FileCleaner::attenuationForStrength(1.0),
                        CalmoraVoiceParams{}, flag, {});
    EXPECT_EQ(media::decodeAudio(dir / "short.caf").size(), 100u);

    // A voice-like burst between silences, of a length that is not a whole number of hops: a
    // fundamental gliding from 120 to 220 Hz with its harmonics and a sharp onset. The glide keeps
    // the correlation peak unique; a steady pitch would also match one period off.
    std::vector<float> input(9607, 0.0f);
    double phase = 0.0;
    for (size_t i = 2400; i < 7200; ++i) {
        const double f0 = 120.0 + 100.0 * static_cast<double>(i - 2400) / 4800.0;
        phase += 2.0 * 3.141592653589793 * f0 / 48000.0;
        double v = 0.0;
        for (int h = 1; h <= 10; ++h) {
            v += std::sin(h * phase) / h;
        }
        input[i] = static_cast<float>(0.2 * v);
    }
    const auto src = wavSource(dir / "burst.wav", input);
    FileCleaner::render(src, dir / "burst.caf", FileCleaner::attenuationForStrength(1.0),
                        CalmoraVoiceParams{}, flag, {});
    const std::vector<float> cleaned = media::decodeAudio(dir / "burst.caf");
    ASSERT_EQ(cleaned.size(), input.size());
    // The trained networks filter the burst, which can move the correlation peak by a sample;
    // a dropped or doubled delay would move it by 1,440. Exact alignment is pinned by the tests
    // with a delay-only denoiser.
    EXPECT_LE(std::abs(bestLag(input, cleaned, 1500)), 2);
}

// A float file can hold NaN and infinities. Each counts as silence: the cleaned sound is finite
// and the same, sample for sample, as that of the file with zeros in their place, with the real
// denoiser and voice chain as with both standing aside.
TEST(FileCleanerRealDsp, NonFiniteSamplesOfAFloatFileCountAsSilence) {
    cdsp_handle* probe = cdsp_create(100.0f);
    if (probe == nullptr) {
        GTEST_SKIP() << "the embedded noise model cannot be built in this tree";
    }
    cdsp_destroy(probe);
    TempDir dir;
    std::vector<float> clean(24000);
    for (size_t i = 0; i < clean.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        clean[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.141592653589793 * 220.0 * t) +
                                      0.02 * std::sin(0.37 * static_cast<double>(i * i % 9973)));
    }
    const size_t positions[] = {4800, 4801, 12000};
    std::vector<float> broken = clean;
    broken[4800] = std::numeric_limits<float>::quiet_NaN();
    broken[4801] = std::numeric_limits<float>::infinity();
    broken[12000] = -std::numeric_limits<float>::infinity();
    std::vector<float> zeroed = clean;
    for (const size_t p : positions) {
        zeroed[p] = 0.0f;
    }
    const auto brokenSource = wavSource(dir / "broken.wav", broken);
    const auto zeroedSource = wavSource(dir / "zeroed.wav", zeroed);

    struct Case {
        const char* name;
        std::optional<float> attenuationDb;
        CalmoraVoiceParams voice;
    };
    const CalmoraVoiceParams shaped{true, 0.3f, 0.2f, 0.5f, 0.1f, 0.6f, 0.5f, 0.4f};
    for (const Case& c :
         {Case{"denoiser and voice chain", FileCleaner::attenuationForStrength(1.0), shaped},
          Case{"neither", std::nullopt, CalmoraVoiceParams{}}}) {
        SCOPED_TRACE(c.name);
        CancelFlag flag;
        FileCleaner::render(brokenSource, dir / "broken.caf", c.attenuationDb, c.voice, flag, {});
        FileCleaner::render(zeroedSource, dir / "zeroed.caf", c.attenuationDb, c.voice, flag, {});
        const std::vector<float> out = media::decodeAudio(dir / "broken.caf");
        ASSERT_EQ(out.size(), clean.size());
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
        EXPECT_EQ(out, media::decodeAudio(dir / "zeroed.caf"));
        std::filesystem::remove(dir / "broken.caf");
        std::filesystem::remove(dir / "zeroed.caf");
    }
}

} // namespace
} // namespace calmora
