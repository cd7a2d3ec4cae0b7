// The file cleaner model, headless: real media files written by the tests, the denoiser and voice
// chain doubles, and a private temporary folder that shows every temporary file left behind.
#include "cleaner/fake_dsp.h"
#include "cleaner/file_cleaner.h"
#include "platform/media/media_fixtures.h"
#include "platform/media/media_info.h"
#include "qt_test_application.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace calmora {
namespace {

using testing::FakeDsp;
using testing::PrivateTmpdir;
using testing::TempDir;
using Phase = FileCleaner::Phase;
using Format = FileCleaner::ExportFormat;

// googletest takes ownership of the environment, so this new needs no delete. The static
// initialiser registers it before the tests run.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(
    new test::QtTestApplication<QCoreApplication>("file_cleaner_model_test"));

// Runs the event loop until `pred` holds; false after a generous bound (never a speed test).
template <typename Pred> bool waitFor(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The predicate is tested before the deadline, so a condition that already holds returns at
    // once without running any events.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

std::vector<float> tone(double seconds) {
    // The count is truncated to whole samples at 48 kHz, so 3.0 seconds gives 144,000 samples. The
    // sine advances 0.05 radians a sample, about 382 Hz, and peaks at 0.3, well below full scale.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 48000.0));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    return samples;
}

// Binary mode keeps a comparison of two readings byte for byte. A file that cannot be opened
// yields an empty string.
std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test two source files in a media folder and a private temporary folder in which
// left-over results can be counted. The services capture this fixture: a test changes signInNeeded
// and reads recorded while its cleaner is alive, so a cleaner must not outlive the fixture.
class FileCleanerModel : public ::testing::Test {
protected:
    void SetUp() override {
        // The doubles share one static state, so counts and failure switches from an earlier test
        // would otherwise carry over.
        FakeDsp::reset();
        writeSource("talk.wav", 3.0);
        writeSource("other.wav", 2.0);
    }

    std::filesystem::path writeSource(const std::string& name, double seconds) {
        const auto file = media / name;
        testing::writeFloatWav(file, tone(seconds));
        return file;
    }

    // Builds services with predictable answers: the preset id "studio" exists and is the active
    // one, and any other id gives nullopt. The callbacks are bound to the fixture, so several
    // cleaners made in one test add to the same recorded list.
    FileCleaner::Services services() {
        FileCleaner::Services s;
        s.needsSignIn = [this] { return signInNeeded; };
        s.voicePreset = [](const QString& id) -> std::optional<CalmoraVoiceParams> {
            if (id != QLatin1String("studio")) return std::nullopt;
            CalmoraVoiceParams v{};
            v.enabled = true;
            v.bass = 0.5f;
            return v;
        };
        s.activePresetID = QStringLiteral("studio");
        s.recordFile = [this](double seconds) { recorded.push_back(seconds); };
        s.dsp = FakeDsp::api();
        return s;
    }

    // Runs every task and every step it posted.
    static void settle(FileCleaner& cleaner) {
        // Tasks are waited for first because they may post steps to this thread; the posted events
        // are then delivered. A failed ASSERT returns from this helper only, so the calling test
        // carries on.
        ASSERT_TRUE(cleaner.waitForTasks(30000));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    void loadAndWait(FileCleaner& cleaner, const std::string& name) {
        cleaner.load(media / name);
        // Waits for the phase to leave Loading rather than to reach Ready, so a failed load ends
        // the wait at once and the next assertion can print its message.
        ASSERT_TRUE(waitFor([&] { return cleaner.phase() != Phase::Loading; }));
        ASSERT_EQ(cleaner.phase(), Phase::Ready) << cleaner.failureMessage().toStdString();
    }
    void cleanAndWait(FileCleaner& cleaner) {
        cleaner.start();
        // Relies on start() having set Processing before it returns. Otherwise the wait would end
        // at once, and after an earlier success the stale phase would be Done and pass the next
        // check.
        ASSERT_TRUE(waitFor([&] { return cleaner.phase() != Phase::Processing; }));
        ASSERT_EQ(cleaner.phase(), Phase::Done) << cleaner.failureMessage().toStdString();
    }
    // Lists results by name. A search with rfind from position 0 can match only at the start, so
    // it is a prefix test: names beginning "calmora-" are kept, except those beginning
    // "calmora-test-".
    std::vector<std::string> temporaries() const {
        std::vector<std::string> out;
        for (const std::string& name : tmp.names())
            if (name.rfind("calmora-", 0) == 0 && name.rfind("calmora-test-", 0) != 0)
                out.push_back(name);
        return out;
    }

    // Members are built in this order and destroyed in reverse, so the private temporary folder
    // exists before media is created and outlives it.
    PrivateTmpdir tmp;
    TempDir media;
    bool signInNeeded = false;
    std::vector<double> recorded;
};

TEST_F(FileCleanerModel, StartDoesNothingWhenNotAllowed) {
    struct Case {
        const char* what;
        std::function<void(FileCleaner&)> arrange;
        Phase phase;
    };
    // Each arrange leaves the model in a state where a further start() must be ignored, and phase
    // is what the model must still show afterwards.
    const Case cases[] = {
        {"no source", [](FileCleaner&) {}, Phase::Empty},
        {"sign-in needed",
         [this](FileCleaner& c) {
             loadAndWait(c, "talk.wav");
             // Set after loading, so that a source is present and the sign-in is the only thing
             // left to stop the start.
             signInNeeded = true;
         },
         Phase::Ready},
        {"loading", [this](FileCleaner& c) { c.load(media / "talk.wav"); }, Phase::Loading},
        {"processing",
         [this](FileCleaner& c) {
             loadAndWait(c, "talk.wav");
             c.start();
         },
         Phase::Processing},
        {"exporting",
         [this](FileCleaner& c) {
             loadAndWait(c, "talk.wav");
             cleanAndWait(c);
             c.exportResultTo(Format::wav, media / "out.wav");
         },
         Phase::Exporting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        signInNeeded = false;
        recorded.clear();
        FakeDsp::reset();
        FileCleaner cleaner(services());
        c.arrange(cleaner);
        // Of these cases only "exporting" arrives with a cleaned result. An ignored start() must
        // neither drop that one nor produce one for the others.
        const bool hadResult = !cleaner.cleanedURL().isEmpty();
        cleaner.start();
        // Checked before any event is processed, since running the loop would let the phase move
        // on, for example from Loading to Ready.
        EXPECT_EQ(cleaner.phase(), c.phase);
        EXPECT_EQ(cleaner.cleanedURL().isEmpty(), !hadResult);
        // Lets the tasks finish, so that a second run queued by the ignored start() would show in
        // the voice count below.
        settle(cleaner);
        // The one run of "processing" and "exporting" only.
        const bool oneRun = c.phase == Phase::Processing || c.phase == Phase::Exporting;
        EXPECT_EQ(FakeDsp::instance().voicesCreated, oneRun ? 1 : 0);
        EXPECT_EQ(cleaner.blockedReason().isEmpty(), !signInNeeded);
    }
}

TEST_F(FileCleanerModel, CancelThenStartAtOnceGivesOnlyTheSecondResult) {
    writeSource("long.wav", 30.0);
    FileCleaner cleaner(services());
    loadAndWait(cleaner, "long.wav");
    cleaner.start();
    // cancel() must put the model back to Ready within the call, with no event loop in between, so
    // that start() can follow while the first run may still be ending.
    cleaner.cancel();
    EXPECT_EQ(cleaner.phase(), Phase::Ready);
    cleaner.start();
    ASSERT_TRUE(waitFor([&] { return cleaner.phase() != Phase::Processing; }));
    settle(cleaner);
    EXPECT_EQ(cleaner.phase(), Phase::Done);
    // settle() has let the cancelled run end as well, so a late result from it would appear here
    // as a second file or a second recorded entry.
    ASSERT_EQ(temporaries().size(), 1u);
    EXPECT_EQ(cleaner.cleanedURL().fileName().toStdString(), temporaries().front());
    EXPECT_EQ(recorded.size(), 1u);
}

TEST_F(FileCleanerModel, LoadDuringExportCompletesTheExportAndThenDeletesTheOldResult) {
    writeSource("long.wav", 20.0);
    FileCleaner cleaner(services());
    loadAndWait(cleaner, "long.wav");
    cleanAndWait(cleaner);
    // Saved before the load, because afterwards the model no longer offers this path and the
    // deletion has to be checked on disk.
    const std::filesystem::path cleaned = cleaner.cleanedURL().toLocalFile().toStdString();
    const auto out = media / "long (clean).wav";
    cleaner.exportResultTo(Format::wav, out);
    EXPECT_EQ(cleaner.phase(), Phase::Exporting);
    // The export still reads the old result while the model turns to a new source, so the old file
    // may go only once the export is done. The exported length of 20 seconds, not the 2 of
    // other.wav, confirms what was written.
    cleaner.load(media / "other.wav");
    ASSERT_TRUE(waitFor([&] { return cleaner.phase() != Phase::Loading; }));
    // Leaving Loading says nothing about the export, which is a task of its own and has to be
    // waited for separately.
    settle(cleaner);

    EXPECT_EQ(cleaner.phase(), Phase::Ready);
    EXPECT_EQ(cleaner.sourceName(), QStringLiteral("other.wav"));
    EXPECT_TRUE(cleaner.exportedURL().isEmpty()); // the old export does not speak for the new file
    EXPECT_TRUE(cleaner.exportError().isEmpty());
    const media::MediaInfo info = media::inspect(out);
    EXPECT_TRUE(info.hasAudio);
    EXPECT_NEAR(info.durationSeconds, 20.0, 0.01);
    EXPECT_FALSE(std::filesystem::exists(cleaned));
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(FileCleanerModel, OfTwoQuickLoadsTheLaterWinsEvenWhenTheEarlierEndsLast) {
    // Declared before the cleaner and so destroyed after it; the inspect callback holds them by
    // reference and waits on them from a background task.
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    FileCleaner::Services s = services();
    // Only the inspection of talk.wav blocks, which forces the first load to end after the second.
    // The two inspections must be able to run at the same time, or the wait for Ready would time
    // out.
    s.inspect = [&](const std::filesystem::path& file) {
        if (file.filename() == "talk.wav") {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return release; });
        }
        return media::inspect(file);
    };
    FileCleaner cleaner(s);
    cleaner.load(media / "talk.wav");
    cleaner.load(media / "other.wav");
    ASSERT_TRUE(waitFor([&] { return cleaner.phase() == Phase::Ready; }));
    EXPECT_EQ(cleaner.sourceName(), QStringLiteral("other.wav"));
    {
        // release changes under the mutex so that the notification cannot fall between the
        // waiter's test of the predicate and its sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    settle(cleaner);
    // Checked again now that the late inspection has finished: its result must be dropped, not
    // replace other.wav.
    EXPECT_EQ(cleaner.sourceName(), QStringLiteral("other.wav"));
    EXPECT_EQ(cleaner.phase(), Phase::Ready);
}

TEST_F(FileCleanerModel, InspectionFailuresKeepThePreviousSource) {
    // This file fails on its content and missing.wav on its absence, yet both must give the same
    // sentence.
    std::ofstream(media / "notes.wav") << "not a sound file";
    // A video made without an audio stream (-an) is a readable media file, so it must get the
    // no-sound sentence instead of the cannot-open one.
    ASSERT_TRUE(testing::ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -t 1 -an -c:v mpeg4 " +
                                testing::quoted(media / "silent.mp4")));
    struct Case {
        const char* file;
        const char* text;
    };
    const Case cases[] = {
        {"missing.wav", FileCleaner::kCantOpenText},
        {"notes.wav", FileCleaner::kCantOpenText},
        {"silent.mp4", FileCleaner::kNoSoundText},
    };
    FileCleaner cleaner(services());
    loadAndWait(cleaner, "talk.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        cleaner.load(media / c.file);
        ASSERT_TRUE(waitFor([&] { return cleaner.phase() != Phase::Loading; }));
        EXPECT_EQ(cleaner.phase(), Phase::Failed);
        EXPECT_EQ(cleaner.failureMessage(), QString::fromLatin1(c.text));
        // The model keeps talk.wav even in the Failed phase. The cases share one cleaner, so the
        // source must survive three failures in a row.
        EXPECT_EQ(cleaner.sourceName(), QStringLiteral("talk.wav"));
    }
    cleanAndWait(cleaner); // the previous source is cleaned
    EXPECT_EQ(recorded.size(), 1u);
    // Three seconds is the length of talk.wav, so the run that was recorded cleaned the kept
    // source.
    EXPECT_NEAR(recorded.front(), 3.0, 0.01);
}

TEST_F(FileCleanerModel, TemporaryFileLivesOnlyWithItsResult) {
    struct Case {
        const char* what;
        std::function<void(FileCleaner&)> act; // after a successful run
        std::size_t files;
        Phase phase;
    };
    // files is the number of temporary files expected after act: 1 where a result is on offer, 0
    // where it was discarded. "shutdown" is the odd row: the file goes and cleanedURL() is empty,
    // yet the phase stays Done.
    const Case cases[] = {
        {"success", [](FileCleaner&) {}, 1, Phase::Done},
        {"invalidate", [](FileCleaner& c) { c.setStrength(0.5); }, 0, Phase::Ready},
        {"same setting invalidates too", [](FileCleaner& c) { c.setRemoveNoise(true); }, 0,
         Phase::Ready},
        {"load", [this](FileCleaner& c) { loadAndWait(c, "other.wav"); }, 0, Phase::Ready},
        {"start", [this](FileCleaner& c) { cleanAndWait(c); }, 1, Phase::Done},
        {"shutdown", [](FileCleaner& c) { c.shutdown(); }, 0, Phase::Done},
        {"failure",
         [](FileCleaner& c) {
             // Set only after the first run has succeeded, so that the second one fails. No file
             // may remain, neither the old result nor a partial new one.
             FakeDsp::instance().failVoice = true;
             c.start();
         },
         0, Phase::Failed},
        {"cancel",
         [](FileCleaner& c) {
             c.start();
             // The earlier result is given up when the second run starts, so cancelling that run
             // leaves no file at all and does not bring the old result back.
             c.cancel();
         },
         0, Phase::Ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDsp::reset();
        FileCleaner cleaner(services());
        loadAndWait(cleaner, "talk.wav");
        cleanAndWait(cleaner);
        const std::string first = cleaner.cleanedURL().fileName().toStdString();
        c.act(cleaner);
        settle(cleaner);
        EXPECT_EQ(temporaries().size(), c.files);
        EXPECT_EQ(cleaner.phase(), c.phase);
        if (c.phase == Phase::Failed) {
            EXPECT_EQ(cleaner.failureMessage(), QString::fromLatin1(CleanError::kModelFailed));
        }
        if (c.files == 1) {
            const std::string now = cleaner.cleanedURL().fileName().toStdString();
            EXPECT_EQ(temporaries().front(), now);
            if (std::string(c.what) == "start") {
                EXPECT_NE(now, first);
            }
            struct stat info {};
            ASSERT_EQ(::stat((tmp.path() / now).c_str(), &info), 0);
            // Masking with 0777 keeps the permission bits alone; 0600 means the owner may read and
            // write and nobody else has access.
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        } else {
            EXPECT_TRUE(cleaner.cleanedURL().isEmpty());
        }
    }
}

TEST_F(FileCleanerModel, ResultOfARunThatOutlivesTheCleanerIsDeleted) {
    writeSource("long.wav", 10.0);
    {
        FileCleaner cleaner(services());
        loadAndWait(cleaner, "long.wav");
        cleaner.start();
    } // the destructor waits for the run; its result has no model to go to
    // Handles events still pending after the destructor, so any clean-up left to them is done
    // before the folder is listed.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(FileCleanerModel, RunTakesTheCleanersOwnSettings) {
    struct Case {
        const char* what;
        bool removeNoise;
        double strength;
        const char* preset;
        float attenuationDb; // -1: no denoiser
        bool voiceEnabled;
        float bass;
    };
    // The attenuations are the ends of the strength scale: 1.0 gives 100 dB and 0.0 gives 6 dB, so
    // no strength still runs the denoiser. Only setRemoveNoise(false) leaves it out.
    const Case cases[] = {
        {"full strength", true, 1.0, "studio", 100.0f, true, 0.5f},
        {"no strength", true, 0.0, "studio", 6.0f, true, 0.5f},
        {"noise removal off", false, 1.0, "studio", -1.0f, true, 0.5f},
        {"deleted preset", true, 1.0, "custom-gone", 100.0f, false, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDsp::reset();
        FileCleaner cleaner(services());
        EXPECT_EQ(cleaner.presetID(), QStringLiteral("studio")); // the store's active preset
        loadAndWait(cleaner, "talk.wav");
        cleaner.setRemoveNoise(c.removeNoise);
        cleaner.setStrength(c.strength);
        cleaner.setPresetID(QString::fromLatin1(c.preset));
        cleanAndWait(cleaner);
        const FakeDsp& dsp = FakeDsp::instance();
        EXPECT_EQ(dsp.denoisersCreated, c.attenuationDb < 0 ? 0 : 1);
        if (c.attenuationDb >= 0) {
            EXPECT_NEAR(dsp.attenuationDb, c.attenuationDb, 1e-3);
        }
        // For "custom-gone" voicePreset gives nullopt, and the run must still succeed, with a
        // disabled voice and zero bass. Both bass values are exact in binary, so plain equality
        // holds.
        EXPECT_EQ(dsp.params.enabled, c.voiceEnabled);
        EXPECT_EQ(dsp.params.bass, c.bass);
    }
}

TEST_F(FileCleanerModel, ProgressRisesInAboutAHundredStepsAndEachSuccessCountsOnce) {
    writeSource("long.wav", 60.0);
    FileCleaner cleaner(services());
    loadAndWait(cleaner, "long.wav");
    std::vector<double> published;
    QObject::connect(&cleaner, &FileCleaner::phaseChanged, [&] {
        // phaseChanged also announces progress, so one run adds many values here; those sent in
        // other phases are left out.
        if (cleaner.phase() == Phase::Processing) published.push_back(cleaner.progress());
    });
    cleanAndWait(cleaner);
    ASSERT_GE(published.size(), 3u);
    // The bound leaves room for the opening 0.0 and the closing 1.0 beside a hundred steps. The
    // order check below accepts equal neighbours but not a fall.
    EXPECT_LE(published.size(), 102u);
    EXPECT_TRUE(std::is_sorted(published.begin(), published.end()));
    EXPECT_EQ(published.front(), 0.0);
    EXPECT_EQ(published.back(), 1.0);

    cleanAndWait(cleaner); // the same file again counts again
    cleaner.start();
    cleaner.cancel(); // a cancelled run does not count
    settle(cleaner);
    // Three starts, two entries: settle() lets the cancelled run end before the count, so a late
    // record from it would show.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_NEAR(recorded[0], 60.0, 0.01);
    EXPECT_NEAR(recorded[1], 60.0, 0.01);
}

TEST_F(FileCleanerModel, ExportOntoTheSourceIsRefusedAndLeavesItUnchanged) {
    FileCleaner cleaner(services());
    loadAndWait(cleaner, "talk.wav");
    cleanAndWait(cleaner);
    // The content is kept for comparison because the right error text alone would not show whether
    // the source had been truncated before the refusal.
    const std::string before = readAll(media / "talk.wav");
    cleaner.exportResultTo(Format::wav, media / "talk.wav");
    settle(cleaner);
    // A refused export goes back to Done, not Failed, so the result can still be exported under
    // another name.
    EXPECT_EQ(cleaner.phase(), Phase::Done);
    EXPECT_EQ(cleaner.exportError(), QStringLiteral("Export failed: ") +
                                         QString::fromLatin1(CleanError::kExportOntoSource));
    EXPECT_TRUE(cleaner.exportedURL().isEmpty());
    EXPECT_EQ(readAll(media / "talk.wav"), before);

    // Another name works, and the result stays for more exports.
    cleaner.exportResultTo(QStringLiteral("m4a"), QUrl::fromLocalFile(QString::fromStdString(
                                                      (media / "talk.m4a").string())));
    settle(cleaner);
    EXPECT_TRUE(cleaner.exportError().isEmpty());
    EXPECT_EQ(cleaner.exportedURL().fileName(), QStringLiteral("talk.m4a"));
    EXPECT_TRUE(media::inspect(media / "talk.m4a").hasAudio);
    EXPECT_FALSE(cleaner.cleanedURL().isEmpty());
}

TEST(FileCleanerNames, ProposedExportNames) {
    struct Case {
        const char* file;
        bool video;
        Format format;
        const char* name;
    };
    // The base name keeps its case and inner dots while the extension is lowered: "a.b.M4V" gives
    // "a.b (clean).m4v". A video export keeps mov and m4v, but avi or a missing extension becomes
    // mp4.
    const Case cases[] = {
        {"/m/Talk.MOV", true, Format::video, "Talk (clean).mov"},
        {"/m/Talk.MOV", true, Format::wav, "Talk (clean).wav"},
        {"/m/Talk.MOV", true, Format::m4a, "Talk (clean).m4a"},
        {"/m/clip.avi", true, Format::video, "clip (clean).mp4"},
        {"/m/a.b.M4V", true, Format::video, "a.b (clean).m4v"},
        {"/m/noext", true, Format::video, "noext (clean).mp4"},
        {"/m/voice.mp3", false, Format::wav, "voice (clean).wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const FileCleaner::Source source{c.file, "", c.video, 1.0};
        EXPECT_EQ(FileCleaner::proposedExportName(c.format, source), QString::fromLatin1(c.name));
    }
}

TEST(FileCleanerNames, ExportFormatsFollowTheSource) {
    // With no source loaded, the two sound formats are offered and "video" is not.
    FileCleaner cleaner({});
    EXPECT_EQ(cleaner.exportFormats(), (QStringList{"m4a", "wav"}));
}

TEST(FileCleanerNames, FormatDuration) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are rounded to whole numbers before they are split: 59.5 becomes 60 and shows 1:00,
    // and 3599.5 becomes 3,600 and shows 1:00:00. The hour part appears only from 3,600 on.
    const Case cases[] = {{0, "0:00"},       {0.49, "0:00"},      {59.5, "1:00"},
                          {61, "1:01"},      {3599.4, "59:59"},   {3599.5, "1:00:00"},
                          {3600, "1:00:00"}, {36000, "10:00:00"}, {3661, "1:01:01"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(FileCleaner::formatDuration(c.seconds), QString::fromLatin1(c.text));
    }
}

TEST(FileCleanerLeftovers, OnlyOurOwnRegularFilesGo) {
    TempDir dir;
    const std::string uuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    const auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
    // These first two fit the cleaner's patterns, "calmora-clean-" with .caf and "calmora-" with
    // .m4a, and are the 2 that must be removed.
    touch("calmora-clean-" + uuid + ".caf");
    touch("calmora-" + uuid + ".m4a");
    // Four near misses that must stay: an extra ending, lower-case hex digits, .caf without
    // "clean", and a name without the prefix.
    touch("calmora-clean-" + uuid + ".caf.bak");
    touch("calmora-clean-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.caf");
    touch("calmora-" + uuid + ".caf");
    touch("notes.caf");
    // substr(0, 35) drops the last of the UUID's 36 characters, and a 0 here or a 1 below replaces
    // it. Both names fit the patterns, so only being a directory or a symbolic link keeps them
    // from removal.
    std::filesystem::create_directory(dir / ("calmora-clean-" + uuid.substr(0, 35) + "0.caf"));
    touch("target.txt");
    std::filesystem::create_symlink(dir / "target.txt",
                                    dir / ("calmora-" + uuid.substr(0, 35) + "1.m4a"));

    EXPECT_EQ(FileCleaner::removeLeftovers(dir.path()), 2);
    EXPECT_FALSE(std::filesystem::exists(dir / ("calmora-clean-" + uuid + ".caf")));
    EXPECT_FALSE(std::filesystem::exists(dir / ("calmora-" + uuid + ".m4a")));
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++left;
    // Seven remain: the four near misses, the directory, target.txt and the link to it. The
    // iterator lists the link as an entry of its own.
    EXPECT_EQ(left, 7u);
    EXPECT_TRUE(std::filesystem::exists(dir / "target.txt"));
}

} // namespace
} // namespace calmora
