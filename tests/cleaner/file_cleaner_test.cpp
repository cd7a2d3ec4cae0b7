/*
 * Renders short files through FileCleaner::render with the DSP doubles and compares the decoded
 * result with the input sample by sample. The denoiser double only delays and the voice double
 * only scales by voiceGain, which is 1 unless a test changes it, so any difference is a lost,
 * added or shifted sample. The doubles share one static state, which tests reset before a render
 * and whose counters they read afterwards. Further tests cover progress, cancelling, failures, the
 * temporary file and the value mappings.
 */
#include "cleaner/file_cleaner.h"
#include "cleaner/test_sources.h"

#include "cleaner/fake_dsp.h"
#include "platform/media/audio_mix_reader.h"
#include "platform/media/media_error.h"
#include "platform/media/media_fixtures.h"
#include "platform/media/media_info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>

namespace calmora {
namespace {

using testing::FakeDsp;
using testing::MediaFixtures;
using testing::sourceFor;
using testing::TempDir;
using testing::wavSource;

CalmoraVoiceParams someVoice() {
    CalmoraVoiceParams v{};
    v.enabled = true;
    // 0.25 and 0.5 are exact in binary, so a test can compare them with plain equality after the
    // render.
    v.bass = 0.25f;
    v.loudness = 0.5f;
    return v;
}

std::optional<float> noiseRemoval(bool on) {
    // nullopt leaves the denoiser out altogether, unlike a strength of zero, which still maps to 6
    // dB.
    return on ? std::optional<float>(FileCleaner::attenuationForStrength(0.5)) : std::nullopt;
}

// Renders with the doubles and returns the cleaned samples.
std::vector<float> renderSamples(const FileCleaner::Source& source, const std::filesystem::path& to,
                                 bool removeNoise) {
    CancelFlag flag;
    // The progress callback is left empty here, so render has to work without one.
    FileCleaner::render(source, to, noiseRemoval(removeNoise), someVoice(), flag, {},
                        FakeDsp::api());
    return media::decodeAudio(to);
}

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        // 37 and 2001 share no factor, so the values repeat only after 2,001 samples and a smaller
        // shift changes them. They run from -0.5 to 0.5: i = 0 gives -0.5 and i = 1 gives 37 /
        // 2000 - 0.5 = -0.4815.
        v[i] = static_cast<float>((i * 37) % 2001) / 2000.0f - 0.5f;
    }
    return v;
}

TEST(FileCleanerRender, ImpulseStaysOnItsSampleWithAndWithoutNoiseRemoval) {
    TempDir dir;
    const size_t n = 20000;
    int run = 0;
    for (const bool removeNoise : {false, true}) {
        // The positions are the first and last sample and both sides of the 480-sample hop and the
        // 1,440-sample delay. With noise removal, the impulse at 19,999 comes out of the delay
        // line only if the line is flushed after the input ends.
        for (const size_t k : {size_t{0}, size_t{1}, size_t{479}, size_t{480}, size_t{1439},
                               size_t{1440}, size_t{12345}, n - 1}) {
            SCOPED_TRACE(::testing::Message() << "noise removal " << removeNoise << ", k " << k);
            FakeDsp::reset();
            std::vector<float> input(n, 0.0f);
            input[k] = 0.75f;
            const auto src = wavSource(dir / ("in" + std::to_string(run) + ".wav"), input);
            const auto out =
                renderSamples(src, dir / ("out" + std::to_string(run++) + ".caf"), removeNoise);
            ASSERT_EQ(out.size(), n);
            EXPECT_EQ(out, input);
        }
    }
}

TEST(FileCleanerRender, OutputHasExactlyTheInputsLengthAroundHopBoundaries) {
    TempDir dir;
    int run = 0;
    for (const bool removeNoise : {false, true}) {
        // The lengths lie around one hop (480), the delay of three hops (1,440), four hops (1,920)
        // and 48,000. The denoiser double always reads 480 samples, so with n = 481 the second hop
        // has one real sample; the other 479 must be filled in but never written out.
        for (const size_t n :
             {size_t{1}, size_t{100}, size_t{479}, size_t{480}, size_t{481}, size_t{959},
              size_t{1439}, size_t{1440}, size_t{1441}, size_t{1919}, size_t{1920}, size_t{1921},
              size_t{47999}, size_t{48000}, size_t{48001}, size_t{100000}}) {
            SCOPED_TRACE(::testing::Message() << "noise removal " << removeNoise << ", n " << n);
            FakeDsp::reset();
            const std::vector<float> input = ramp(n);
            const auto src = wavSource(dir / ("in" + std::to_string(run) + ".wav"), input);
            const auto out =
                renderSamples(src, dir / ("out" + std::to_string(run++) + ".caf"), removeNoise);
            EXPECT_EQ(out, input);
            EXPECT_EQ(FakeDsp::instance().denoisersCreated, removeNoise ? 1 : 0);
            // Equal counts show that each handle created was released; without noise removal both
            // are 0.
            EXPECT_EQ(FakeDsp::instance().denoisersDestroyed, FakeDsp::instance().denoisersCreated);
            EXPECT_EQ(FakeDsp::instance().voicesDestroyed, 1);
        }
    }
}

TEST(FileCleanerRender, FileWithoutSamplesGivesEmptyResultAndFinalProgress) {
    TempDir dir;
    FakeDsp::reset();
    const auto src = wavSource(dir / "empty.wav", {});
    std::vector<double> reports;
    CancelFlag flag;
    FileCleaner::render(
        src, dir / "out.caf", 30.0f, someVoice(), flag, [&](double p) { reports.push_back(p); },
        FakeDsp::api());
    // No samples is not an error: the output must exist and decode to nothing, and the closing 1.0
    // is the only report.
    EXPECT_TRUE(std::filesystem::exists(dir / "out.caf"));
    EXPECT_TRUE(media::decodeAudio(dir / "out.caf").empty());
    EXPECT_EQ(reports, std::vector<double>{1.0});
}

TEST(FileCleanerRender, VoiceChainIsSetAndResetFirstThenRunsInSecondLongBlocks) {
    TempDir dir;
    // reset() assigns into the same static object, so this reference stays valid and shows what
    // the render records.
    FakeDsp& dsp = FakeDsp::reset();
    dsp.voiceGain = 0.5f;
    const std::vector<float> input = ramp(48000 * 3 + 700);
    const auto src = wavSource(dir / "in.wav", input);
    const auto out = renderSamples(src, dir / "out.caf", true);

    ASSERT_GE(dsp.voiceCalls.size(), 3u);
    EXPECT_EQ(dsp.voiceCalls[0], "set");
    EXPECT_EQ(dsp.voiceCalls[1], "reset");
    EXPECT_EQ(dsp.voiceSampleRate, 48000.0f);
    EXPECT_TRUE(dsp.params.enabled);
    EXPECT_EQ(dsp.params.bass, 0.25f);
    EXPECT_EQ(dsp.params.loudness, 0.5f);
    EXPECT_FLOAT_EQ(dsp.attenuationDb, FileCleaner::attenuationForStrength(0.5));

    size_t total = 0;
    for (size_t i = 0; i < dsp.blocks.size(); ++i) {
        // The last block is exempt because it takes the remainder; the input is three seconds plus
        // 700 samples.
        if (i + 1 < dsp.blocks.size()) {
            EXPECT_GE(dsp.blocks[i], FileCleaner::kChunkSamples);
        }
        total += dsp.blocks[i];
    }
    EXPECT_EQ(total, input.size());
    ASSERT_EQ(out.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        // Halving these floats is exact, so equality is the right test. A sample that went through
        // the chain twice would come out at a quarter, and one that missed it unchanged.
        ASSERT_EQ(out[i], input[i] * 0.5f) << i;
    }
}

TEST(FileCleanerRender, ProgressRisesToAtMost099ThenReportsOneOnce) {
    TempDir dir;
    struct Case {
        const char* name;
        double duration;
    };
    for (const Case c :
         {Case{"true duration", 2.5}, {"unknown duration", 0.0}, {"not a number", std::nan("")}}) {
        SCOPED_TRACE(c.name);
        FakeDsp::reset();
        auto src = wavSource(dir / "in.wav", ramp(48000 * 5 / 2));
        // Replaces the declared duration while the file keeps its 120,000 samples, since that
        // duration is what progress is measured against. Zero and NaN stand for a length that is
        // not known.
        src.duration = c.duration;
        std::vector<double> reports;
        CancelFlag flag;
        const auto out = dir / (std::string(c.name) + ".caf");
        FileCleaner::render(
            src, out, 20.0f, someVoice(), flag, [&](double p) { reports.push_back(p); },
            FakeDsp::api());
        ASSERT_GE(reports.size(), 2u);
        EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
        EXPECT_EQ(reports.back(), 1.0);
        EXPECT_EQ(std::count(reports.begin(), reports.end(), 1.0), 1);
        // The report before the last may reach 0.99 at most, which keeps 1.0 for a finished run.
        EXPECT_LE(reports[reports.size() - 2], 0.99);
        if (c.duration > 0.0) {
            // A first report below one half shows that the values follow the work done instead of
            // starting at the cap.
            EXPECT_LT(reports.front(), 0.5);
        } else {
            EXPECT_EQ(reports.front(), 0.99); // nothing to measure against
        }
    }
}

TEST(FileCleanerRender, CancelStopsAtTheNextBlockAndLeavesNoFile) {
    TempDir dir;
    const auto src = wavSource(dir / "in.wav", ramp(48000 * 4));
    for (const bool early : {true, false}) {
        SCOPED_TRACE(early ? "cancelled before the start" : "cancelled during the run");
        FakeDsp& dsp = FakeDsp::reset();
        CancelFlag flag;
        if (early) {
            flag.cancel();
        }
        int reportsAfterCancel = 0;
        size_t hopsAtCancel = 0;
        // Both rounds use the same name. That works only because the first leaves no file, as
        // render refuses a target that already exists.
        const auto out = dir / "out.caf";
        EXPECT_THROW(FileCleaner::render(
                         src, out, 50.0f, someVoice(), flag,
                         [&](double) {
                             // The first report sets the flag from inside the callback and notes
                             // the hop count; a report after that is counted as a mistake.
                             if (flag.isCancelled()) {
                                 ++reportsAfterCancel;
                             } else {
                                 flag.cancel();
                                 hopsAtCancel = dsp.hops;
                             }
                         },
                         FakeDsp::api()),
                     CancelledError);
        EXPECT_EQ(reportsAfterCancel, 0);
        // No hop may run after the cancel. In the early case no report arrives, hopsAtCancel stays
        // 0, and so no hop at all is allowed.
        EXPECT_EQ(dsp.hops, hopsAtCancel);
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_EQ(dsp.denoisersDestroyed, dsp.denoisersCreated);
        EXPECT_EQ(dsp.voicesDestroyed, dsp.voicesCreated);
    }
}

TEST(FileCleanerRender, EachFailureGivesItsSentenceAndLeavesNoFile) {
    TempDir dir;
    MediaFixtures fx(dir.path());
    const auto sound = wavSource(dir / "in.wav", ramp(4800));
    struct Case {
        const char* name;
        FileCleaner::Source source;
        bool failDenoiser;
        bool failVoice;
        const char* message;
    };
    const Case cases[] = {
        {"video without sound", sourceFor(fx.get("silent_video")), false, false,
         CleanError::kUnreadableSound},
        {"denoiser cannot be created", sound, true, false, CleanError::kModelFailed},
        {"voice chain cannot be created", sound, false, true, CleanError::kModelFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDsp& dsp = FakeDsp::reset();
        dsp.failDenoiser = c.failDenoiser;
        dsp.failVoice = c.failVoice;
        CancelFlag flag;
        const auto out = dir / "out.caf";
        try {
            // An attenuation is passed so that the denoiser is wanted; with nullopt, failDenoiser
            // would have nothing to act on.
            FileCleaner::render(c.source, out, 40.0f, someVoice(), flag, {}, FakeDsp::api());
            // ADD_FAILURE records the failure without leaving the test, so the checks on the file
            // and the handles still run.
            ADD_FAILURE() << "rendering succeeded";
        } catch (const CleanError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_EQ(dsp.denoisersDestroyed, dsp.denoisersCreated);
    }

    // A file that cannot be opened at all is the platform's failure, described in its words.
    CancelFlag flag;
    try {
        FileCleaner::render({fx.get("corrupt"), "corrupt.mp4", false, 0.0}, dir / "out.caf",
                            std::nullopt, someVoice(), flag, {}, FakeDsp::api());
        ADD_FAILURE() << "a corrupt file was cleaned";
    } catch (const media::MediaError& e) {
        EXPECT_EQ(e.kind(), media::MediaError::Kind::platform);
        EXPECT_STRNE(e.what(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.caf"));
}

TEST(FileCleanerRender, EveryFormatCleansToItsFullDecodedLength) {
    TempDir dir;
    MediaFixtures fx(dir.path());
    for (const char* name : {"wav", "mp3", "m4a", "flac", "mp4", "mov", "two_tracks"}) {
        SCOPED_TRACE(name);
        FakeDsp::reset();
        const auto src = sourceFor(fx.get(name));
        const auto out = renderSamples(src, dir / (std::string(name) + ".caf"), true);
        // The decoded source is the reference, because lossy formats do not give back the exact
        // samples they were encoded from.
        EXPECT_EQ(out, media::decodeAudio(src.url));
    }
}

TEST(FileCleanerRender, TemporaryResultIsPrivateAndNamedAsExpected) {
    testing::PrivateTmpdir tmp;
    const std::filesystem::path path = FileCleaner::temporaryCleanedPath();
    EXPECT_EQ(path.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex("calmora-clean-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-["
                                            "89AB][0-9A-F]{3}-[0-9A-F]{12}\\.caf")));
    // The path is only a name until render creates the file, so two calls must differ even though
    // nothing exists on disk yet.
    EXPECT_NE(FileCleaner::temporaryCleanedPath(), path);
    EXPECT_FALSE(std::filesystem::exists(path));

    TempDir dir;
    FakeDsp::reset();
    const auto src = wavSource(dir / "in.wav", ramp(96000));
    CancelFlag flag;
    const auto modeOf = [](const std::filesystem::path& p) {
        struct stat st {};
        // A file that cannot be examined gives 0, so a missing file fails the comparison with
        // 0600.
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
    };
    unsigned modeDuringRun = 0;
    // The mode is read inside the progress callback, because a file created with wider access and
    // narrowed at the end would pass the later check alone.
    FileCleaner::render(
        src, path, 100.0f, someVoice(), flag, [&](double) { modeDuringRun = modeOf(path); },
        FakeDsp::api());
    EXPECT_EQ(modeDuringRun, 0600u);
    EXPECT_EQ(modeOf(path), 0600u);
    const media::MediaInfo info = media::inspect(path);
    ASSERT_EQ(info.tracks.size(), 1u);
    EXPECT_EQ(info.tracks[0].codec, "pcm_f32le");
    EXPECT_EQ(info.tracks[0].sampleRate, 48000);
    EXPECT_EQ(info.tracks[0].channels, 1);

    // A name that already exists is never written through.
    std::ofstream(dir / "taken.caf") << "someone else's";
    EXPECT_THROW(FileCleaner::render(src, dir / "taken.caf", std::nullopt, someVoice(), flag, {},
                                     FakeDsp::api()),
                 std::filesystem::filesystem_error);
    // The clean-up after a failed render may remove only a file that the run itself created.
    EXPECT_TRUE(std::filesystem::exists(dir / "taken.caf"));
}

TEST(FileCleanerValues, StrengthMapsToAttenuationAndFormatsHaveRawValues) {
    struct Case {
        double strength;
        double expectedDb;
    };
    // The middle value is the geometric mean of the ends: the square root of 6 * 100, about 24.5
    // dB, where a straight line would give 53. Strengths outside 0 to 1 are clamped, so -0.2 gives
    // 6 and 1.7 gives 100.
    for (const Case c :
         {Case{0.0, 6.0}, {1.0, 100.0}, {0.5, std::sqrt(600.0)}, {-0.2, 6.0}, {1.7, 100.0}}) {
        SCOPED_TRACE(c.strength);
        EXPECT_NEAR(FileCleaner::attenuationForStrength(c.strength), c.expectedDb, 1e-4);
    }
    std::vector<std::string_view> raw;
    for (const auto f : FileCleaner::kAllExportFormats) {
        raw.push_back(FileCleaner::rawValue(f));
        // Each raw value must parse back to its own format; an unknown one such as "mp3" gives
        // nullopt.
        EXPECT_EQ(FileCleaner::exportFormat(FileCleaner::rawValue(f)), f);
    }
    EXPECT_EQ(raw, (std::vector<std::string_view>{"video", "m4a", "wav"}));
    EXPECT_EQ(FileCleaner::exportFormat("mp3"), std::nullopt);
    EXPECT_EQ((FileCleaner::Source{"a.wav", "a.wav", false, 1.0}),
              (FileCleaner::Source{"a.wav", "a.wav", false, 1.0}));
    // These two differ in the video flag alone, so equality has to take it into account.
    EXPECT_NE((FileCleaner::Source{"a.wav", "a.wav", false, 1.0}),
              (FileCleaner::Source{"a.wav", "a.wav", true, 1.0}));
}

} // namespace
} // namespace calmora
