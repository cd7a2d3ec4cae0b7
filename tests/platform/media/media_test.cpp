/*
 * Runs the media code end to end on real files that each test writes, muxes or takes from fixtures
 * inside its own temporary directory, so the tests share no state. Sound is handled as mono float
 * samples at 48 kHz, and positions and tolerances are mostly given in samples. Results are read
 * back through inspect and decodeAudio, so a fault in either can also fail the writer and
 * composition tests. Writers are finished and go out of scope before their file is read.
 */
#include "platform/media/audio_file_writer.h"
#include "platform/media/audio_mix_reader.h"
#include "platform/media/media_error.h"
#include "platform/media/media_info.h"
#include "platform/media/video_composition.h"

#include "platform/media/media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace calmora::media {
namespace {

using testing::MediaFixtures;
using testing::TempDir;

// Works out each phase from the index instead of adding up steps, so rounding does not build up
// over long signals. The rate is fixed at 48,000, so hz is only true when the samples are stored
// or played at that rate: at 1000 Hz one period is 48 samples.
std::vector<float> sine(size_t n, double hz, float amplitude) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                         static_cast<double>(i) / 48000.0));
    }
    return out;
}

// Largest absolute sample in the half-open range [from, to), with `to` cut to the vector's size.
// An empty range gives 0, which would satisfy a check for silence, so the tests that expect
// silence assert the length first.
float peak(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
    float p = 0.0f;
    for (size_t i = from; i < std::min(to, v.size()); ++i) {
        p = std::max(p, std::abs(v[i]));
    }
    return p;
}

TEST(MediaInspect, ReportsTracksAndDurationOfEachKindOfFile) {
    TempDir dir;
    MediaFixtures fx(dir.path());
    struct Case {
        const char* name;
        bool hasAudio;
        bool hasVideo;
        int audioTracks;
    };
    // The first element names Case so that the list's type can be deduced; the braces after it
    // convert to that type. The mp3_cover row must come out exactly like the plain mp3 row, as
    // sound without video.
    for (const Case c : {Case{"wav", true, false, 1},
                         {"mp3", true, false, 1},
                         {"mp3_cover", true, false, 1},
                         {"m4a", true, false, 1},
                         {"flac", true, false, 1},
                         {"mp4", true, true, 1},
                         {"mov", true, true, 1},
                         {"silent_video", false, true, 0},
                         {"two_tracks", true, false, 2}}) {
        SCOPED_TRACE(c.name);
        const MediaInfo info = inspect(fx.get(c.name));
        EXPECT_EQ(info.hasAudio, c.hasAudio);
        EXPECT_EQ(info.hasVideo, c.hasVideo);
        // hasAudio is true for one track and for two alike, so only this count tells two_tracks
        // from the other files with sound.
        EXPECT_EQ(std::count_if(info.tracks.begin(), info.tracks.end(),
                                [](const TrackInfo& t) { return t.kind == TrackKind::audio; }),
                  c.audioTracks);
        EXPECT_NEAR(info.durationSeconds, 1.0, 0.1);
    }
}

TEST(MediaInspect, ReadsRotationAndRefusesCorruptFile) {
    TempDir dir;
    MediaFixtures fx(dir.path());
    const MediaInfo info = inspect(fx.get("mp4"));
    const auto video = std::find_if(info.tracks.begin(), info.tracks.end(),
                                    [](const TrackInfo& t) { return t.kind == TrackKind::video; });
    // Ends the test here when no video track is found, because the next check dereferences the
    // iterator.
    ASSERT_NE(video, info.tracks.end());
    // Either direction of the quarter turn is accepted here. The composition test compares the
    // signed angle of source and output.
    EXPECT_NEAR(std::abs(video->rotationDegrees), 90.0, 1e-6);

    try {
        inspect(fx.get("corrupt"));
        // FAIL records the failure and returns from the test; it does not throw, so the catch
        // below cannot swallow it.
        FAIL() << "a corrupt file was inspected";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), MediaError::Kind::platform);
        EXPECT_STRNE(e.what(), "");
    }
    // For a missing file only the exception type is required; its kind is left open.
    EXPECT_THROW(inspect(dir / "missing.wav"), MediaError);
}

TEST(AudioMixReader, DecodesEveryFormatToMono48kOfTheRightLength) {
    TempDir dir;
    MediaFixtures fx(dir.path());
    for (const char* name : {"wav", "mp3", "m4a", "flac", "mp4", "mov", "two_tracks"}) {
        SCOPED_TRACE(name);
        // The allowed 2200 samples either way are about 46 ms at 48 kHz.
        const std::vector<float> sound = decodeAudio(fx.get(name));
        // One second of sound; compressed formats may differ by their padding.
        EXPECT_NEAR(static_cast<double>(sound.size()), 48000.0, 2200.0);
        // The 440 Hz tone (amplitude 1/8, less after the stereo fixture's upmix) is there.
        EXPECT_GT(peak(sound, 10000, 30000), 0.05f);
    }
}

TEST(AudioMixReader, KeepsEverySampleOfA48kMonoFileInPlace) {
    TempDir dir;
    // A sawtooth from -0.5 to 0.499: sample 1234 is 234 / 1000 - 0.5 = -0.266. Neighbours always
    // differ, so a shift by a single sample is noticed. The length is 12 * 1024 + 57, so reading
    // in blocks of 1024 would end on a partial block.
    const std::vector<float> ramp = [] {
        std::vector<float> v(12345);
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
        }
        return v;
    }();
    testing::writeFloatWav(dir / "ramp.wav", ramp);
    // Compares length and every value exactly, with no tolerance. Any resampling, scaling or
    // dithering on the path from 48 kHz mono float would break it.
    EXPECT_EQ(decodeAudio(dir / "ramp.wav"), ramp);
}

TEST(AudioMixReader, AveragesChannelsAndSumsTracks) {
    TempDir dir;
    // Stereo: left 0.5, right 0.1 -> mono 0.3.
    std::vector<float> stereo;
    for (int i = 0; i < 4800; ++i) {
        stereo.push_back(0.5f);
        stereo.push_back(0.1f);
    }
    testing::writeFloatWav(dir / "stereo.wav", stereo, 48000, 2);
    const std::vector<float> mono = decodeAudio(dir / "stereo.wav");
    // The 9600 interleaved floats are 4800 stereo frames, and the decoded length counts frames.
    // The assertion also guards the index below.
    ASSERT_EQ(mono.size(), 4800u);
    EXPECT_NEAR(mono[100], 0.3f, 1e-6f);

    // Two tracks, lossless, of different lengths: impulses at known places add up, and the mix
    // is as long as the longer track.
    std::vector<float> a(9600, 0.0f);
    std::vector<float> b(4800, 0.0f);
    // Only a sounds at 1000, both sound at 2000 and only b at 3000. A sum gives 0.25, 0.75 and
    // 0.5, while an average would give 0.125, 0.375 and 0.25. All of these are exact in binary
    // floating point.
    a[1000] = 0.25f;
    a[2000] = 0.25f;
    b[2000] = 0.5f;
    b[3000] = 0.5f;
    testing::writeFloatWav(dir / "a.wav", a);
    testing::writeFloatWav(dir / "b.wav", b);
    // Both -map options are needed, since ffmpeg would otherwise pick a single audio stream for
    // the output. Stream copy keeps the float samples unchanged, which the exact values below
    // depend on.
    ASSERT_TRUE(testing::ffmpeg("-i " + testing::quoted(dir / "a.wav") + " -i " +
                                testing::quoted(dir / "b.wav") + " -map 0 -map 1 -c copy " +
                                testing::quoted(dir / "two.mkv")));
    AudioMixReader reader(dir / "two.mkv");
    EXPECT_EQ(reader.trackCount(), 2);
    const std::vector<float> mix = decodeAudio(dir / "two.mkv");
    ASSERT_EQ(mix.size(), 9600u);
    EXPECT_FLOAT_EQ(mix[1000], 0.25f);
    EXPECT_FLOAT_EQ(mix[2000], 0.75f);
    EXPECT_FLOAT_EQ(mix[3000], 0.5f);
    // From 4800 on, track b has ended and only a's zeros remain, so the mix must stay silent there
    // instead of repeating or holding old samples.
    EXPECT_FLOAT_EQ(peak(mix, 3001), 0.0f);
}

// Channels at a rate other than 48 kHz: the mix equals the file holding the channels' average,
// sample for sample up to float rounding, with nothing of the resampler's tail lost.
TEST(AudioMixReader, ChannelsAtAnotherRateMixLikeTheirAverage) {
    TempDir dir;
    struct Case {
        int rate, channels;
    };
    for (const Case c : {Case{44100, 2}, Case{22050, 3}}) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        // Half a second at either rate: 22,050 frames at 44.1 kHz and 11,025 at 22.05 kHz, both
        // about 24,000 samples once decoded to 48 kHz.
        const size_t frames = static_cast<size_t>(c.rate) / 2;
        std::vector<float> interleaved;
        std::vector<float> average;
        for (size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / c.rate;
            float sum = 0.0f;
            for (int ch = 0; ch < c.channels; ++ch) {
                // Each channel has its own tone and level: 0.4 at 300 Hz, 0.3 at 1000 Hz and 0.2
                // at 1700 Hz. A channel that is dropped, doubled or weighted differently therefore
                // changes the mix.
                const auto x = static_cast<float>(
                    (0.4 - 0.1 * ch) * std::sin(2.0 * std::numbers::pi * (300.0 + 700.0 * ch) * t));
                interleaved.push_back(x);
                sum += x;
            }
            average.push_back(sum / static_cast<float>(c.channels));
        }
        testing::writeFloatWav(dir / "many.wav", interleaved, c.rate, c.channels);
        testing::writeFloatWav(dir / "average.wav", average, c.rate, 1);
        const std::vector<float> mix = decodeAudio(dir / "many.wav");
        // Averaging and resampling are both linear, so doing them in either order gives the same
        // signal apart from rounding. That is why the averaged file can serve as the reference.
        const std::vector<float> reference = decodeAudio(dir / "average.wav");
        EXPECT_NEAR(static_cast<double>(mix.size()), 24000.0, 1.0);
        // The loop below indexes both vectors by the length of the first, so the lengths must
        // match before it runs.
        ASSERT_EQ(mix.size(), reference.size());
        float worst = 0.0f;
        for (size_t i = 0; i < mix.size(); ++i) {
            worst = std::max(worst, std::abs(mix[i] - reference[i]));
        }
        EXPECT_LT(worst, 1e-5f);
        EXPECT_GT(peak(mix, 23000), 0.05f); // the tail came out of the resampler
    }
}

TEST(AudioMixReader, PlacesATrackThatStartsLaterAtItsStartTime) {
    TempDir dir;
    std::vector<float> a(48000, 0.0f);
    std::vector<float> b(4800, 0.0f);
    // One impulse per track marks its position: sample 100 in a, and sample 200 in b, which lands
    // at 24,000 + 200 = 24,200 in the mix.
    a[100] = 0.5f;
    b[200] = 0.25f;
    testing::writeFloatWav(dir / "a.wav", a);
    testing::writeFloatWav(dir / "b.wav", b);
    // The second track starts half a second (24,000 samples) into the file.
    ASSERT_TRUE(testing::ffmpeg("-i " + testing::quoted(dir / "a.wav") + " -itsoffset 0.5 -i " +
                                testing::quoted(dir / "b.wav") + " -map 0 -map 1 -c copy " +
                                testing::quoted(dir / "late.mkv")));
    const std::vector<float> mix = decodeAudio(dir / "late.mkv");
    // The late track ends at 24,000 + 4800 = 28,800, before the first one does, so the mix keeps
    // the first track's length.
    ASSERT_EQ(mix.size(), 48000u);
    EXPECT_FLOAT_EQ(mix[100], 0.5f);
    EXPECT_FLOAT_EQ(mix[24200], 0.25f);
    // Covers samples 101 to 24,199. If the start offset were ignored, b's impulse would turn up at
    // 200, inside this range.
    EXPECT_FLOAT_EQ(peak(mix, 101, 24200), 0.0f);
}

TEST(AudioMixReader, RefusesFilesWithoutSound) {
    TempDir dir;
    MediaFixtures fx(dir.path());
    try {
        // The constructor itself has to throw. The kinds keep two cases apart: a readable file
        // without sound gives noAudio, an unreadable one gives platform.
        AudioMixReader reader(fx.get("silent_video"));
        FAIL() << "a video without sound was opened for its sound";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), MediaError::Kind::noAudio);
    }
    try {
        AudioMixReader reader(fx.get("corrupt"));
        FAIL() << "a corrupt file was opened";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), MediaError::Kind::platform);
    }
}

TEST(AudioFileWriter, CafFloatIsLosslessAndWavIs24BitMono48k) {
    TempDir dir;
    // The extra 77 samples keep the length from being a round number of blocks, so a lost
    // remainder shows in the size.
    std::vector<float> samples = sine(48000 + 77, 1000.0, 0.7f);
    samples[10] = 1.5f; // clipped in 24-bit PCM
    samples[11] = -2.0f;
    {
        AudioFileWriter caf(dir / "x.caf", AudioFileType::cafFloat);
        caf.write(samples.data(), 1000);
        // The second call goes on where the first stopped. The exact comparison below fails if the
        // join drops, repeats or pads a sample.
        caf.write(samples.data() + 1000, samples.size() - 1000);
        caf.finish();
    }
    // The two samples outside -1 to 1 must come back as 1.5 and -2.0, so the float path may not
    // clip.
    EXPECT_EQ(decodeAudio(dir / "x.caf"), samples);
    const MediaInfo cafInfo = inspect(dir / "x.caf");
    ASSERT_EQ(cafInfo.tracks.size(), 1u);
    EXPECT_EQ(cafInfo.tracks[0].codec, "pcm_f32le");

    {
        AudioFileWriter wav(dir / "x.wav", AudioFileType::wavPcm24);
        wav.write(samples.data(), samples.size());
        wav.finish();
    }
    const testing::WavFormat format = testing::readWavFormat(dir / "x.wav");
    EXPECT_EQ(format.formatTag, 1); // integer PCM
    EXPECT_EQ(format.channels, 1);
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_EQ(format.bitsPerSample, 24);
    const std::vector<float> back = decodeAudio(dir / "x.wav");
    ASSERT_EQ(back.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        // 1.5 and -2.0 are expected back as 1 and -1. One 24-bit step is 1 / 8,388,608, about
        // 1.2e-7, so the tolerance is just over one step; the largest positive code, one step
        // below 1, still passes. ASSERT stops at the first bad sample instead of reporting
        // thousands.
        ASSERT_NEAR(back[i], std::clamp(samples[i], -1.0f, 1.0f), 1.5e-7f) << i;
    }
}

TEST(AudioFileWriter, M4aKeepsLengthAndTail) {
    TempDir dir;
    // AAC commonly packs 1024 samples per frame. These lengths are less than one frame, exactly
    // one, and 96,333 = 94 * 1024 + 77, which ends in a partial frame.
    for (const size_t n : {size_t{100}, size_t{1024}, size_t{48000 * 2 + 333}}) {
        SCOPED_TRACE(n);
        const std::vector<float> samples = sine(n, 440.0, 0.5f);
        const auto file = dir / ("x" + std::to_string(n) + ".m4a");
        {
            AudioFileWriter m4a(file, AudioFileType::m4aAac);
            m4a.write(samples.data(), samples.size());
            m4a.finish();
        }
        const std::vector<float> back = decodeAudio(file);
        EXPECT_NEAR(static_cast<double>(back.size()), static_cast<double>(n), 1024.0);
        // Shorter signals have no such tail to look at, and for n = 100 the unsigned n - 2400
        // would wrap round to a huge index.
        if (n > 4800) {
            // The last 50 ms are not lost in the encoder.
            EXPECT_GT(peak(back, n - 2400, n), 0.3f);
        }
    }
}

TEST(VideoComposition, CopiesVideoBitForBitKeepsRotationAndCutsSoundAtVideoEnd) {
    TempDir dir;
    MediaFixtures fx(dir.path());
    // Three seconds of sound for a one-second video.
    {
        AudioFileWriter m4a(dir / "long.m4a", AudioFileType::m4aAac);
        const std::vector<float> s = sine(48000 * 3, 300.0, 0.3f);
        m4a.write(s.data(), s.size());
        m4a.finish();
    }
    for (const char* name : {"mp4", "mov"}) {
        SCOPED_TRACE(name);
        const auto source = fx.get(name);
        const Composition c = composeVideoWithAudio(source, dir / "long.m4a");
        ASSERT_EQ(c.videoTracks.size(), 1u);
        EXPECT_NEAR(c.videoEndSeconds, 1.0, 0.05);
        // The cut is already made in the composition, before anything is written: three seconds of
        // sound are reduced to the video's end.
        EXPECT_NEAR(c.audioDurationSeconds, c.videoEndSeconds, 1e-9);

        const auto out = dir / (std::string("out.") + name);
        writeComposition(c, out, videoFileTypeForExtension(name), VideoEncoding::passThrough);
        const auto sourceHashes = testing::videoPacketHashes(source);
        // Two empty lists would compare equal, so the source must yield packets before the
        // comparison means anything.
        ASSERT_FALSE(sourceHashes.empty());
        EXPECT_EQ(testing::videoPacketHashes(out), sourceHashes);

        const MediaInfo in = inspect(source);
        const MediaInfo info = inspect(out);
        EXPECT_TRUE(info.hasVideo);
        ASSERT_TRUE(info.hasAudio);
        for (size_t i = 0; i < info.tracks.size(); ++i) {
            if (info.tracks[i].kind == TrackKind::video) {
                const auto src = std::find_if(in.tracks.begin(), in.tracks.end(),
                                              [](auto& t) { return t.kind == TrackKind::video; });
                // The signed angles are compared, so a quarter turn written in the opposite
                // direction fails.
                EXPECT_NEAR(info.tracks[i].rotationDegrees, src->rotationDegrees, 1e-6);
            }
        }
        const double soundSeconds = static_cast<double>(decodeAudio(out).size()) / 48000.0;
        // Encoded sound ends on a frame boundary, so it may miss the video's end by one frame of
        // 1024 samples, about 21 ms, plus 1 ms.
        EXPECT_NEAR(soundSeconds, c.videoEndSeconds, 1024.0 / 48000.0 + 1e-3);
    }
}

TEST(VideoComposition, WithoutVideoTakesWholeSoundAndWithoutSoundOnlyVideo) {
    TempDir dir;
    MediaFixtures fx(dir.path());
    // The first argument has no video track here, so there is no video end to cut at and the sound
    // keeps its full second.
    const Composition soundOnly = composeVideoWithAudio(fx.get("m4a"), fx.get("m4a"));
    EXPECT_TRUE(soundOnly.videoTracks.empty());
    EXPECT_NEAR(soundOnly.audioDurationSeconds, 1.0, 0.05);

    // The mp4 fixture has a sound track of its own, yet the composition must have none: sound is
    // taken from the second argument only.
    const Composition videoOnly = composeVideoWithAudio(fx.get("mp4"), fx.get("silent_video"));
    EXPECT_FALSE(videoOnly.hasAudio());
    writeComposition(videoOnly, dir / "v.mp4", VideoFileType::mpeg4, VideoEncoding::passThrough);
    const MediaInfo info = inspect(dir / "v.mp4");
    EXPECT_TRUE(info.hasVideo);
    EXPECT_FALSE(info.hasAudio);
}

TEST(VideoComposition, ContainerFollowsExtension) {
    struct Case {
        const char* ext;
        VideoFileType type;
    };
    // A leading dot and the letter case make no difference, as ".MOV" shows. An extension without
    // a container of its own, such as avi, falls back to MPEG-4.
    for (const Case c : {Case{"mov", VideoFileType::quickTime},
                         {".MOV", VideoFileType::quickTime},
                         {"m4v", VideoFileType::m4v},
                         {"mp4", VideoFileType::mpeg4},
                         {"avi", VideoFileType::mpeg4},
                         {"", VideoFileType::mpeg4}}) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(videoFileTypeForExtension(c.ext), c.type);
    }
}

TEST(VideoComposition, PassThroughRefusesCodecTheContainerCannotHoldAndReencodeWrites) {
    TempDir dir;
    MediaFixtures fx(dir.path());
    const Composition c = composeVideoWithAudio(fx.get("ffv1_video"), fx.get("m4a"));
    try {
        writeComposition(c, dir / "copy.mp4", VideoFileType::mpeg4, VideoEncoding::passThrough);
        FAIL() << "MP4 took an FFV1 stream";
    } catch (const MediaError& e) {
        // The refusal must carry its own kind, so that a caller can tell a codec that does not fit
        // the container from a platform error.
        EXPECT_EQ(e.kind(), MediaError::Kind::unsupported) << e.what();
    }
    // Uses the same composition again, so a refused pass-through must leave it fit for another
    // write.
    writeComposition(c, dir / "again.mp4", VideoFileType::mpeg4, VideoEncoding::reencode);
    const MediaInfo info = inspect(dir / "again.mp4");
    EXPECT_TRUE(info.hasVideo);
    EXPECT_TRUE(info.hasAudio);
    EXPECT_NEAR(info.durationSeconds, 1.0, 0.1);
}

} // namespace
} // namespace calmora::media
