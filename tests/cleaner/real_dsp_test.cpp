// The pipeline with the real denoiser (the embedded model) and the real voice chain.
#include "cleaner/file_cleaner.h"
#include "dsp/cdsp.h"

#include "platform/media/audio_mix_reader.h"
#include "platform/media/media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace calmora {
namespace {

using testing::TempDir;

FileCleaner::Source wavSource(const std::filesystem::path& file,
                              const std::vector<float>& samples) {
    testing::writeFloatWav(file, samples);
    return {file, file.filename().string(), false, static_cast<double>(samples.size()) / 48000.0};
}

size_t loudestSample(const std::vector<float>& v) {
    return static_cast<size_t>(
        std::distance(v.begin(), std::max_element(v.begin(), v.end(), [](float a, float b) {
                          return std::abs(a) < std::abs(b);
                      })));
}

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

TEST(FileCleanerRealDsp, DenoisedImpulseKeepsItsPlaceAndLengthIsExact) {
    cdsp_handle* probe = cdsp_create(100.0f);
    if (probe == nullptr) {
        GTEST_SKIP() << "the embedded noise model cannot be built in this tree";
    }
    EXPECT_EQ(cdsp_latency_samples(probe), 1440u);
    cdsp_destroy(probe);
    TempDir dir;
    int run = 0;
    for (const size_t n : {size_t{100}, size_t{1441}, size_t{24000}}) {
        for (const size_t k : {size_t{0}, size_t{50}, n / 2, n - 1}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << ", k " << k);
            std::vector<float> input(n, 0.0f);
            input[k] = 0.5f;
            const auto src = wavSource(dir / ("in" + std::to_string(run) + ".wav"), input);
            const auto out = dir / ("out" + std::to_string(run++) + ".caf");
            CancelFlag flag;
            FileCleaner::render(src, out, FileCleaner::attenuationForStrength(1.0),
                                CalmoraVoiceParams{}, flag, {});
            const std::vector<float> cleaned = media::decodeAudio(out);
            ASSERT_EQ(cleaned.size(), n);
            EXPECT_EQ(loudestSample(cleaned), k);
        }
    }
}

} // namespace
} // namespace calmora
