/*
 * Exports a cleaned sound through FileCleaner::write as WAV, M4A or video and checks the written
 * files by decoding or inspecting them. The tests build a source in a temporary directory, and
 * most render it to a float CAF with the DSP doubles before handing both to the export. The
 * refusal and failure tests take file contents and a directory listing beforehand and compare them
 * afterwards, so every input and fixture has to exist before that listing is taken.
 */
#include "cleaner/file_cleaner.h"
#include "cleaner/test_sources.h"

#include "cleaner/fake_dsp.h"
#include "platform/media/audio_file_writer.h"
#include "platform/media/audio_mix_reader.h"
#include "platform/media/media_error.h"
#include "platform/media/media_fixtures.h"
#include "platform/media/media_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

namespace calmora {
namespace {

using testing::FakeDsp;
using testing::MediaFixtures;
using testing::sourceFor;
using testing::TempDir;

// A cleaned result of the source, made with the doubles (noise removal on, voice gain 1).
std::filesystem::path clean(const FileCleaner::Source& source, const std::filesystem::path& dir) {
    FakeDsp::reset();
    // The counter keeps two renders of one source apart, as when the video test cleans the mp4
    // fixture twice in one directory. It runs on across the tests of a process, so no test may
    // count on a particular number.
    static int run = 0;
    const auto out = dir / ("cleaned-" + std::to_string(run++) + "-" + source.name + ".caf");
    CancelFlag flag;
    // The third argument is the attenuation in decibels; std::nullopt in its place would leave
    // noise removal out.
    FileCleaner::render(source, out, 60.0f, CalmoraVoiceParams{}, flag, {}, FakeDsp::api());
    return out;
}

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string, the same as an empty file.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // directory_iterator promises no order, so two listings can be compared only once sorted.
    std::sort(names.begin(), names.end());
    return names;
}

// The result is compared with the input tone and not with the cleaned file, so this also relies on
// the doubles returning the sound unaltered and in place.
TEST(FileCleanerExport, WavIs24BitMono48kOfTheCleanedSamples) {
    TempDir dir;
    std::vector<float> tone(30000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.6f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 330.0 *
                                                     static_cast<double>(i) / 48000.0));
    }
    testing::writeFloatWav(dir / "in.wav", tone);
    const auto source = sourceFor(dir / "in.wav");
    const auto cleaned = clean(source, dir.path());
    FileCleaner::write(FileCleaner::ExportFormat::wav, source, cleaned, dir / "out.wav");

    const testing::WavFormat format = testing::readWavFormat(dir / "out.wav");
    // Tag 1 is integer PCM; the float source would carry tag 3, so a plain copy of its format
    // fails here.
    EXPECT_EQ(format.formatTag, 1);
    EXPECT_EQ(format.channels, 1);
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_EQ(format.bitsPerSample, 24);
    const std::vector<float> back = media::decodeAudio(dir / "out.wav");
    ASSERT_EQ(back.size(), tone.size());
    for (size_t i = 0; i < tone.size(); ++i) {
        // One step of 24-bit sound is 2^-23, about 1.19e-7, so the tolerance allows little more
        // than a single step. A detour through 16 bits, with steps of about 3.1e-5, would fail.
        ASSERT_NEAR(back[i], tone[i], 1.5e-7f) << i;
    }
}

TEST(FileCleanerExport, M4aDecodesToTheSameLengthWithinOneAacFrame) {
    TempDir dir;
    MediaFixtures fx(dir.path());
    // One source has sound only and one has a picture as well; both must end as a single sound
    // track.
    for (const char* name : {"wav", "mp4"}) {
        SCOPED_TRACE(name);
        const auto source = sourceFor(fx.get(name));
        const auto cleaned = clean(source, dir.path());
        const auto out = dir / (std::string(name) + "-out.m4a");
        FileCleaner::write(FileCleaner::ExportFormat::m4a, source, cleaned, out);
        const media::MediaInfo info = media::inspect(out);
        ASSERT_EQ(info.tracks.size(), 1u);
        EXPECT_EQ(info.tracks[0].codec, "aac");
        // AAC codes sound in frames of 1,024 samples, so the decoded length may differ by up to
        // one frame, about 21 ms at 48 kHz.
        EXPECT_NEAR(static_cast<double>(media::decodeAudio(out).size()),
                    static_cast<double>(media::decodeAudio(cleaned).size()), 1024.0);
    }
}

TEST(FileCleanerExport, VideoKeepsEveryVideoPacketAndRotationAndTakesTheCleanedSound) {
    TempDir dir;
    testing::PrivateTmpdir tmp;
    MediaFixtures fx(dir.path());
    struct Case {
        const char* fixture;
        const char* destination;
        const char* codecOfContainer;
    };
    // The capital .MOV covers a destination whose extension is not in lower case.
    for (const Case c :
         {Case{"mp4", "out.mp4", "mp4"}, {"mov", "out.MOV", "mov"}, {"mp4", "out.m4v", "m4v"}}) {
        SCOPED_TRACE(c.destination);
        const auto source = sourceFor(fx.get(c.fixture));
        const auto cleaned = clean(source, dir.path());
        const auto out = dir / c.destination;
        FileCleaner::write(FileCleaner::ExportFormat::video, source, cleaned, out);

        // Equal packet hashes mean the video was copied; encoding it again would change the
        // packets even if the picture looked the same.
        EXPECT_EQ(testing::videoPacketHashes(out), testing::videoPacketHashes(source.url));
        const media::MediaInfo in = media::inspect(source.url);
        const media::MediaInfo info = media::inspect(out);
        ASSERT_TRUE(info.hasAudio);
        // Summing over the tracks compares the rotation without having to find the video track,
        // whose position may differ between the two files.
        double inRotation = 0.0;
        double outRotation = 0.0;
        for (const auto& t : in.tracks) {
            inRotation += t.rotationDegrees;
        }
        for (const auto& t : info.tracks) {
            outRotation += t.rotationDegrees;
        }
        EXPECT_EQ(outRotation, inRotation);
        // The sound is the cleaned one, as long as the video (within one AAC frame).
        EXPECT_NEAR(static_cast<double>(media::decodeAudio(out).size()),
                    static_cast<double>(media::decodeAudio(cleaned).size()), 1024.0);
        // The intermediate sound is gone.
        EXPECT_TRUE(tmp.names().empty());
    }
}

TEST(FileCleanerExport, CleanedSoundLongerThanTheVideoIsCutAtTheVideosEnd) {
    TempDir dir;
    testing::PrivateTmpdir tmp;
    MediaFixtures fx(dir.path());
    const auto source = sourceFor(fx.get("mp4"));
    // Three seconds of cleaned sound for a one-second video.
    {
        // The inner scope ends the writer's life after finish(), so the export opens a completed
        // file.
        media::AudioFileWriter caf(dir / "long.caf", media::AudioFileType::cafFloat);
        const std::vector<float> s(48000 * 3, 0.1f);
        caf.write(s.data(), s.size());
        caf.finish();
    }
    FileCleaner::write(FileCleaner::ExportFormat::video, source, dir / "long.caf", dir / "o.mp4");
    const double seconds = static_cast<double>(media::decodeAudio(dir / "o.mp4").size()) / 48000.0;
    // The tolerance is one AAC frame plus 10 ms, about 0.031 s in all, so the uncut three seconds
    // would fail clearly.
    EXPECT_NEAR(seconds, 1.0, 1024.0 / 48000.0 + 0.01);
}

// Since the video is encoded again its packets cannot match the source's, so only the presence of
// both tracks and the duration are checked.
TEST(FileCleanerExport, VideoTheContainerCannotCopyIsEncodedAgain) {
    TempDir dir;
    testing::PrivateTmpdir tmp;
    MediaFixtures fx(dir.path());
    const auto source = sourceFor(fx.get("ffv1_video"));
    const auto cleaned = clean(source, dir.path());
    FileCleaner::write(FileCleaner::ExportFormat::video, source, cleaned, dir / "out.mp4");
    const media::MediaInfo info = media::inspect(dir / "out.mp4");
    EXPECT_TRUE(info.hasVideo);
    EXPECT_TRUE(info.hasAudio);
    EXPECT_NEAR(info.durationSeconds, 1.0, 0.1);
    EXPECT_TRUE(tmp.names().empty());
}

TEST(FileCleanerExport, RefusesToReplaceTheSourceOrTheCleanedFile) {
    TempDir dir;
    MediaFixtures fx(dir.path());
    const auto source = sourceFor(fx.get("mp4"));
    const auto cleaned = clean(source, dir.path());
    // The link is made before the listing below, so it belongs to the expected names.
    std::filesystem::create_symlink(source.url, dir / "link.mp4");
    const std::string sourceBytes = contents(source.url);
    const std::string cleanedBytes = contents(cleaned);
    const auto before = namesIn(dir.path());

    struct Case {
        const char* name;
        FileCleaner::ExportFormat format;
        std::filesystem::path destination;
    };
    // The dotted path and the link differ from source.url when compared as paths, yet lead to the
    // same file; a check on the path text alone would miss them. The dotted case needs the fixture
    // to lie directly in dir.
    const Case cases[] = {
        {"video onto the source", FileCleaner::ExportFormat::video, source.url},
        {"m4a onto the source", FileCleaner::ExportFormat::m4a, source.url},
        {"wav onto the source by another spelling", FileCleaner::ExportFormat::wav,
         dir.path() / "." / source.url.filename()},
        {"onto a link to the source", FileCleaner::ExportFormat::video, dir / "link.mp4"},
        {"onto the cleaned file", FileCleaner::ExportFormat::wav, cleaned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A try block is used because the message matters as well as the type. ADD_FAILURE does
        // not end the test, so the remaining cases still run.
        try {
            FileCleaner::write(c.format, source, cleaned, c.destination);
            ADD_FAILURE() << "the export went ahead";
        } catch (const CleanError& e) {
            // The cleaned file is protected with the same sentence as the source.
            EXPECT_EQ(e.message(), CleanError::kExportOntoSource);
        }
    }
    EXPECT_EQ(contents(source.url), sourceBytes);
    EXPECT_EQ(contents(cleaned), cleanedBytes);
    EXPECT_EQ(namesIn(dir.path()), before);

    // The two direct conversions must refuse as well when input and output are one file.
    EXPECT_THROW(FileCleaner::convertToWAV(cleaned, cleaned), CleanError);
    EXPECT_THROW(FileCleaner::exportM4A(cleaned, cleaned), CleanError);
    EXPECT_EQ(contents(cleaned), cleanedBytes);
}

TEST(FileCleanerExport, FailedExportLeavesTheDestinationAsItWasAndReplacesItOnSuccess) {
    TempDir dir;
    testing::PrivateTmpdir tmp;
    MediaFixtures fx(dir.path());
    const auto source = sourceFor(fx.get("mp4"));
    const auto cleaned = clean(source, dir.path());
    const auto destination = dir / "keep.wav";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any export touches it.
    std::ofstream(destination) << "earlier export";
    const auto notSound = fx.get("corrupt");
    const auto before = namesIn(dir.path());

    for (const auto format : FileCleaner::kAllExportFormats) {
        SCOPED_TRACE(FileCleaner::rawValue(format));
        // A "cleaned" file that is not sound at all makes every export fail.
        EXPECT_ANY_THROW(FileCleaner::write(format, source, notSound, destination));
        EXPECT_EQ(contents(destination), "earlier export");
        // The listing would also show a partly written file left beside the destination.
        EXPECT_EQ(namesIn(dir.path()), before);
        EXPECT_TRUE(tmp.names().empty());
    }

    // The same destination now succeeds: 24 bits per sample shows the old text was replaced, and
    // the unchanged listing shows that nothing was added next to it.
    FileCleaner::write(FileCleaner::ExportFormat::wav, source, cleaned, destination);
    EXPECT_EQ(testing::readWavFormat(destination).bitsPerSample, 24);
    EXPECT_EQ(namesIn(dir.path()), before);
}

TEST(FileCleanerExport, VideoThatCannotBeWrittenAtAllGivesTheFormatSentence) {
    TempDir dir;
    testing::PrivateTmpdir tmp;
    // Palette video: MP4 cannot hold it as it is, and no encoder at hand takes palette frames.
    const auto video = dir / "palette.avi";
    // The fixture is a precondition, so a failed ffmpeg run ends the test here and is not mistaken
    // for a refused export.
    ASSERT_TRUE(testing::ffmpeg("-f lavfi -i 'testsrc=duration=1:size=64x48:rate=10' "
                                "-f lavfi -i 'sine=duration=1' -c:v rawvideo -pix_fmt pal8 "
                                "-c:a pcm_s16le -shortest " +
                                testing::quoted(video)));
    const auto source = sourceFor(video);
    const auto cleaned = clean(source, dir.path());
    try {
        FileCleaner::write(FileCleaner::ExportFormat::video, source, cleaned, dir / "out.mp4");
        ADD_FAILURE() << "a palette video was written";
    } catch (const CleanError& e) {
        EXPECT_EQ(e.message(), CleanError::kCantWriteFormat);
    }
    // A refused export must leave no file under the requested name, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
    EXPECT_TRUE(tmp.names().empty());
}

} // namespace
} // namespace calmora
