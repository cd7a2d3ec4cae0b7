// The preview player on the real multimedia backend and the private sound server, with files made
// by ffmpeg: switching sides keeps the position and the playing state, a new result opens paused
// on "After", a late load is discarded, the composed preview file is private and never left
// behind, and without a sound server the player neither crashes nor stops drawing video.
#include "ui/studio/preview_player.h"

#include "../qt_application.h"
#include "platform/media/media_fixtures.h"

#include <QSignalSpy>
#include <QTest>
#include <QVideoFrame>
#include <QVideoSink>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace calmora {
namespace {

using testing::ffmpeg;
using testing::quoted;

// The media files and the temp folder are made once for the whole suite and shared through static
// members, while each test builds its own player. The tests that play media wait by running the
// event loop, since the player reports its loads through a signal.
class PreviewPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new testing::TempDir;
        const auto& dir = s_dir->path();
        // Composed previews go to the temp folder, and any Studio window that another test
        // opens meanwhile sweeps it of this user's previews: these tests keep theirs apart.
        s_previews = dir / "tmp";
        std::filesystem::create_directory(s_previews);
        const char* old = std::getenv("TMPDIR");
        // Copied into a string before setenv, because the pointer getenv returned may no longer be
        // valid once the environment changes. An empty optional records that the variable was not
        // set at all, which differs from set but empty.
        s_oldTmp = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", s_previews.c_str(), 1);
        // Five seconds leave room on both sides of the 2300 ms position that the switching test
        // seeks to, and satisfy its wait for a duration above 4000 ms.
        ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:duration=5 -ar 48000 " +
                           quoted(dir / "before.wav")));
        ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=660:duration=5 -ar 48000 " +
                           quoted(dir / "after.wav")));
        // A cleaned result as the cleaner writes it: mono 32-bit float CAF.
        ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=660:duration=5 -ar 48000 -ac 1 "
                           "-c:a pcm_f32le " +
                           quoted(dir / "cleaned.caf")));
        // Ten frames a second for five seconds give about 50 frames, and -shortest ends the file
        // with the shorter of its two streams.
        ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:duration=5 -f lavfi -i "
                           "sine=frequency=440:duration=5 -c:v mpeg4 -c:a aac -shortest " +
                           quoted(dir / "movie.mp4")));
    }
    // The environment is put back before the folder goes, so TMPDIR does not name a deleted
    // directory. A variable that was absent is unset again rather than left empty.
    static void TearDownTestSuite() {
        if (s_oldTmp)
            ::setenv("TMPDIR", s_oldTmp->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        delete s_dir;
        s_dir = nullptr;
    }

    // Valid only between the suite's set-up and tear-down, as the name is resolved inside the
    // shared folder. Whether the file exists is not checked.
    static QUrl url(const char* name) {
        return QUrl::fromLocalFile(QString::fromStdString((s_dir->path() / name).string()));
    }

    // Waits for the next installed load.
    static bool loaded(PreviewPlayer&, QSignalSpy& spy) {
        // QSignalSpy::wait counts only an emission that arrives after the call, so this must
        // follow load() with no event processing in between. The signal's first argument is true
        // for an installed load and false for a discarded one.
        return spy.wait(10000) && spy.last().at(0).toBool();
    }

    // Runs the event loop between checks, so the player goes on working meanwhile; a condition
    // that already holds returns at once.
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
        return QTest::qWaitFor(condition, timeoutMs);
    }

    static testing::TempDir* s_dir;
    static std::filesystem::path s_previews;
    static std::optional<std::string> s_oldTmp;
};

testing::TempDir* PreviewPlayerTest::s_dir = nullptr;
std::filesystem::path PreviewPlayerTest::s_previews;
std::optional<std::string> PreviewPlayerTest::s_oldTmp;

TEST_F(PreviewPlayerTest, NewResultOpensPausedOnAfter) {
    PreviewPlayer player;
    QSignalSpy finished(&player, &PreviewPlayer::loadFinished);
    // Set before the load, so that the true expected below has to come from load() resetting the
    // side.
    player.setShowCleaned(false); // the user had left it on "Before"
    player.load(url("before.wav"), false, url("after.wav"));
    ASSERT_TRUE(loaded(player, finished));
    EXPECT_TRUE(player.showCleaned());
    EXPECT_EQ(player.source(), url("after.wav"));
    EXPECT_FALSE(player.playing());
}

TEST_F(PreviewPlayerTest, SwitchingSidesKeepsPositionAndPlayingState) {
    for (const bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "playing" : "paused");
        PreviewPlayer player;
        QSignalSpy finished(&player, &PreviewPlayer::loadFinished);
        player.load(url("before.wav"), false, url("after.wav"));
        ASSERT_TRUE(loaded(player, finished));
        // The duration can become known later than loadFinished, so the seek waits for it.
        ASSERT_TRUE(waitFor([&] { return player.duration() > 4000; }));
        player.seek(2300);
        // Positions from 2200 to 2400 ms pass, as a media backend need not land on the exact
        // millisecond.
        ASSERT_TRUE(waitFor([&] { return std::abs(player.position() - 2300) <= 100; }));
        if (playing) {
            player.play();
            ASSERT_TRUE(waitFor([&] { return player.playing(); }));
        }
        const qint64 before = player.position();
        player.setShowCleaned(false);
        // Checked without running the event loop first: the source has to change within
        // setShowCleaned itself.
        EXPECT_EQ(player.source(), url("before.wav"));
        if (playing) {
            // Not restarted at 0: it goes on from where "After" was, still playing.
            ASSERT_TRUE(waitFor([&] { return player.playing() && player.position() >= before - 100; }));
        } else {
            ASSERT_TRUE(waitFor([&] { return std::abs(player.position() - 2300) <= 100; }));
            // Lets events run for a while, so that a player that wrongly resumed would have time
            // to show it: playing on from 2300 ms for 200 ms would bring it to about 2500, outside
            // the tolerance.
            QTest::qWait(200);
            EXPECT_FALSE(player.playing());
            EXPECT_LE(std::abs(player.position() - 2300), 100);
        }
        player.pause();
    }
}

TEST_F(PreviewPlayerTest, LateLoadIsDiscardedAndItsFileDeleted) {
    PreviewPlayer player;
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    // Atomic because the composer runs on a thread other than the test's, which keeps polling this
    // while the composer is blocked.
    std::atomic<bool> composing = false;
    std::filesystem::path lateFile;
    player.setComposer([&](const std::filesystem::path&, const std::filesystem::path&,
                           const std::filesystem::path& destination) {
        // Stored before the flag is raised, so the path is in place once the test sees
        // `composing`.
        lateFile = destination;
        composing = true;
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups and a release that comes before the wait begins.
        released.wait(lock, [&] { return go; });
    });
    QSignalSpy finished(&player, &PreviewPlayer::loadFinished);
    player.load(url("movie.mp4"), true, url("cleaned.caf"));
    // Makes sure the first load is already composing when the second one overtakes it.
    ASSERT_TRUE(waitFor([&] { return composing.load(); }));
    player.load(url("before.wav"), false, url("after.wav")); // the result changed again
    ASSERT_TRUE(loaded(player, finished));
    {
        // Changed under the mutex, so the release cannot fall between the composer's check of `go`
        // and its going to sleep, which would lose the notification.
        std::lock_guard lock(mutex);
        go = true;
    }
    released.notify_all();
    // The second emission belongs to the overtaken first load: it still reports, but with false,
    // and both sides stay those of the second load.
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_FALSE(finished.last().at(0).toBool());
    EXPECT_EQ(player.source(), url("after.wav"));
    EXPECT_EQ(player.originalItem(), url("before.wav"));
    EXPECT_FALSE(std::filesystem::exists(lateFile));
}

TEST_F(PreviewPlayerTest, ComposedPreviewIsPrivateAndNeverLeftBehind) {
    // Declared outside the block so the path outlives the player and can be checked after its
    // destruction.
    std::filesystem::path file;
    {
        PreviewPlayer player;
        QSignalSpy finished(&player, &PreviewPlayer::loadFinished);
        player.load(url("movie.mp4"), true, url("cleaned.caf"));
        ASSERT_TRUE(loaded(player, finished));
        file = player.previewFile();
        ASSERT_FALSE(file.empty()) << "composition failed";
        EXPECT_EQ(file.extension(), ".mp4");
        EXPECT_EQ(file.parent_path(), s_previews);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; a name without the prefix gives npos.
        EXPECT_EQ(file.filename().string().rfind("calmora-preview-", 0), 0u);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The mask drops the file type bits and keeps the permissions: 0600 passes, while 0644
        // would fail.
        EXPECT_EQ(info.st_mode & 0777, 0600);
        EXPECT_EQ(player.source(), QUrl::fromLocalFile(QString::fromStdString(file.string())));
        player.clear();
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_TRUE(player.source().isEmpty());

        // A second result, then the page (and the player) goes away.
        player.load(url("movie.mp4"), true, url("cleaned.caf"));
        ASSERT_TRUE(loaded(player, finished));
        file = player.previewFile();
        ASSERT_TRUE(std::filesystem::exists(file));
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(PreviewPlayerTest, FailedCompositionPlaysTheCleanedSoundAlone) {
    PreviewPlayer player;
    std::filesystem::path attempted;
    player.setComposer([&](const std::filesystem::path&, const std::filesystem::path&,
                           const std::filesystem::path& destination) {
        attempted = destination;
        throw std::runtime_error("no composition");
    });
    QSignalSpy finished(&player, &PreviewPlayer::loadFinished);
    player.load(url("movie.mp4"), true, url("cleaned.caf"));
    // A composition that throws still ends in an installed load, with the cleaned file itself as
    // the source.
    ASSERT_TRUE(loaded(player, finished));
    EXPECT_EQ(player.source(), url("cleaned.caf"));
    EXPECT_FALSE(std::filesystem::exists(attempted));
}

TEST_F(PreviewPlayerTest, LeftoversOfTheCurrentUserAreRemoved) {
    testing::TempDir folder;
    const auto make = [&](const std::string& name) {
        std::ofstream(folder.path() / name) << "x";
        return folder.path() / name;
    };
    // Only this name has the prefix, an identifier in groups of 8-4-4-4-12 hex digits and .mp4 at
    // the very end. The second lacks the identifier and the third goes on after .mp4, so one of
    // the three files is removed.
    const auto leftover = make("calmora-preview-0A1B2C3D-0000-4000-8000-00000000ABCD.mp4");
    const auto other = make("calmora-preview-notes.mp4");
    const auto near = make("calmora-preview-0A1B2C3D-0000-4000-8000-00000000ABCD.mp4.keep");
    EXPECT_EQ(PreviewPlayer::removeLeftovers(folder.path()), 1);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(near));
}

// Run with PULSE_SERVER pointing nowhere (its own ctest entry).
TEST_F(PreviewPlayerTest, NoSoundServerStillDrawsVideo) {
    // Any other value, or none, skips the test.
    if (qEnvironmentVariable("PULSE_SERVER") != QLatin1String("unix:/nonexistent/calmora"))
        GTEST_SKIP() << "runs in ui_studio_player_no_server_test";
    PreviewPlayer player;
    EXPECT_FALSE(player.hasAudioOutput());
    QVideoSink sink;
    int frames = 0;
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, [&](const QVideoFrame& frame) {
        // Invalid frames carry no picture and are not counted as drawing.
        if (frame.isValid())
            ++frames;
    });
    player.setVideoOutput(&sink);
    QSignalSpy finished(&player, &PreviewPlayer::loadFinished);
    player.load(url("movie.mp4"), true, url("cleaned.caf"));
    ASSERT_TRUE(loaded(player, finished));
    player.play();
    EXPECT_TRUE(waitFor([&] { return frames > 0; }));
    player.setShowCleaned(false);
    EXPECT_TRUE(waitFor([&] { return frames > 2; }));
}

} // namespace
} // namespace calmora
