// What the Studio's pages compute in C++: greeting, status line, week scale, progress and value
// texts, the wave, the drop rule, the composer's writes and the section notification.
#include "app/composer_store.h"
#include "app/voice_preset.h"
#include "ui/studio/studio_logic.h"
#include "ui/studio/studio_notifications.h"

#include "../qt_application.h"

#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace calmora {
namespace {

using studio::greeting;

// Morning runs from 5 to 11, afternoon from 12 to 16, and evening from 17 through midnight to 4.
// Leading spaces are dropped and the first piece of the name is used, so "  Ana Maria" gives
// "Ana"; a name that is empty or all spaces leaves out the comma as well.
TEST(StudioGreeting, HourBoundariesAndNames) {
    struct Case {
        int hour;
        QString name;
        QString expected;
    };
    const Case cases[] = {
        {4, "", "Good evening"},
        {5, "", "Good morning"},
        {11, "  Ana Maria", "Good morning, Ana"},
        {12, "   ", "Good afternoon"},
        {16, "Ana Maria", "Good afternoon, Ana"},
        {17, "", "Good evening"},
        {23, "  Ana Maria", "Good evening, Ana"},
        {0, "   ", "Good evening"},
        // Only U+0020 separates: a no-break space stays inside the first piece.
        {9, QString::fromUtf8("Ana\u00A0Maria Luz"), QString::fromUtf8("Good morning, Ana\u00A0Maria")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hour);
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(greeting(c.hour, c.name), c.expected);
    }
}

TEST(StudioGreeting, ReadsTheInjectedClockAtEachCall) {
    QDateTime now(QDate(2026, 3, 2), QTime(4, 59, 59));
    // The lambda refers to `now` itself, so moving the variable moves the clock: one second takes
    // it from 4:59:59 to 5:00:00, where evening turns into morning.
    StudioLogic::setClock([&now] { return now; });
    EXPECT_EQ(StudioLogic::greeting("Ana"), "Good evening, Ana");
    now = now.addSecs(1);
    EXPECT_EQ(StudioLogic::greeting("Ana"), "Good morning, Ana");
    // The installed lambda holds a reference to a local variable, so it has to be replaced before
    // this test returns.
    StudioLogic::setClock({});
}

// Each row turns off the flag that won in the row before, which shows the order: sign-in wins over
// cleaning, and cleaning over processing.
TEST(StudioStatusLine, FirstRuleThatHolds) {
    struct Case {
        bool needsSignIn, isCleaning, isProcessing;
        const char* start;
    };
    const Case cases[] = {
        {true, true, true, "Sign in to start"},
        {false, true, true, "Calmora is removing noise"},
        {false, false, true, "Your mic is passing through."},
        {false, false, false, "Ready. Choose Calmora Microphone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        // Only the beginning is compared, so the rest of each sentence can be reworded without
        // touching this test.
        EXPECT_TRUE(studio::statusLine(c.needsSignIn, c.isCleaning, c.isProcessing)
                        .startsWith(QLatin1String(c.start)));
    }
}

// The scale never drops below 60 seconds, so an empty or quiet week is not blown up to full
// height; a larger day raises it, as 400 does. NaN is passed over: with 5 beside it the floor of
// 60 still holds.
TEST(StudioWeek, ScaleAndBars) {
    EXPECT_EQ(studio::weekPeak({0, 0, 0, 0, 0, 0, 0}), 60.0);
    EXPECT_EQ(studio::weekPeak({}), 60.0);
    EXPECT_EQ(studio::weekPeak({10, 400, 3}), 400.0);
    EXPECT_EQ(studio::weekPeak({std::nan(""), 5}), 60.0);
    struct Case {
        double seconds, peak, expected;
    };
    // Heights are seconds / peak * 110, so 400 of 400 fills the bar. One second of 60 would be
    // about 1.8 and is raised to 4 to stay visible, while zero, negative and NaN values draw
    // nothing.
    const Case cases[] = {
        {0, 60, 0},       {-5, 60, 0},   {30, 60, 55}, // half of 110
        {1, 60, 4},       {400, 400, 110}, {std::nan(""), 60, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_DOUBLE_EQ(studio::barHeight(c.seconds, c.peak, 110), c.expected);
    }
    QVariantList days;
    for (double s : {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0})
        days.append(QVariantMap{{"seconds", s}});
    EXPECT_EQ(StudioLogic::weekTotal(days), 0.0);
    EXPECT_EQ(StudioLogic::formatSeconds(StudioLogic::weekTotal(days)) + " of noise removed",
              "0m of noise removed");
}

// Rounding down keeps 100% for work that is really complete: 0.999 is 99.9 and shows 99. Negative
// and NaN progress show 0.
TEST(StudioTexts, CleaningProgressFloorsToWholePercent) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "Cleaning\u2026 0%"},    {0.4999, "Cleaning\u2026 49%"},
        {0.999, "Cleaning\u2026 99%"}, {1.0, "Cleaning\u2026 100%"},
        {-0.2, "Cleaning\u2026 0%"},   {std::nan(""), "Cleaning\u2026 0%"},
    };
    for (const auto& [progress, text] : cases) {
        SCOPED_TRACE(progress);
        EXPECT_EQ(studio::cleaningText(progress), QString::fromUtf8(text));
    }
}

// Values are shown in hundredths: 0.005 is 0.5 and becomes +1, -0.005 becomes -1. The sign is
// chosen after rounding, so -0.004 reads "0" and not "-0". The unsigned range has a percent sign
// and no plus.
TEST(StudioTexts, ValueLabelRoundsHalvesAwayFromZero) {
    struct Case {
        double value;
        bool signedRange;
        const char* text;
    };
    const Case cases[] = {
        {0, true, "0"},       {0.35, true, "+35"}, {-0.2, true, "-20"},  {0.005, true, "+1"},
        {-0.005, true, "-1"}, {0.004, true, "0"},  {-0.004, true, "0"},  {1, true, "+100"},
        {0.7, false, "70%"},  {0, false, "0%"},    {1, false, "100%"},   {-0.004, false, "0%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(studio::valueLabel(c.value, c.signedRange), QString::fromLatin1(c.text));
    }
}

// An idle bar is 8 % of the height, 3.2 for 40; for 20 that would be 1.6, so the minimum of 3
// applies. Active bars move between that minimum and the full height.
TEST(StudioWave, IdleIsFlatAndActiveFollowsTheEnvelope) {
    const auto idle = studio::waveHeights(12.0, 150, 40, false);
    ASSERT_EQ(idle.size(), 22u);
    for (double h : idle)
        EXPECT_DOUBLE_EQ(h, 3.2);
    EXPECT_DOUBLE_EQ(studio::waveHeights(0, 150, 20, false)[0], 3.0); // never under 3
    // The last time is about 25 years in seconds, the size of a present-day value counted from
    // 2001, so the wave must keep its limits for large arguments too.
    for (double t : {0.0, 0.37, 5.1, 7.9e8}) {
        SCOPED_TRACE(t);
        const auto active = studio::waveHeights(t, 150, 40, true);
        for (size_t i = 0; i < active.size(); ++i) {
            EXPECT_GE(active[i], 3.0);
            EXPECT_LE(active[i], 40.0);
        }
        // The outer bars keep only 35 % of the envelope's factor.
        EXPECT_LE(active[0], 40 * 0.35 + 1e-9);
        // For a height of 40 the outer bars may reach 14; the tiny allowance is for floating-point
        // rounding.
        EXPECT_LE(active[21], 40 * 0.35 + 1e-9);
    }
    // The reference moment is the start of 2001 in UTC, so one minute later is 60.
    EXPECT_DOUBLE_EQ(studio::referenceSeconds(
                         QDateTime(QDate(2001, 1, 1), QTime(0, 1), QTimeZone::utc())),
                     60.0);
}

TEST(StudioLayout, PresetColumnsAndAccountName) {
    // The steps fit columns of 150 with gaps of 10: two need 2 * 150 + 10 = 310, five need 5 * 150
    // + 4 * 10 = 790. The count stays at 1 when there is less room, even for a width of zero or
    // below.
    const std::pair<double, int> columns[] = {{0, 1}, {149, 1}, {150, 1}, {309, 1},
                                              {310, 2}, {790, 5}, {-50, 1}};
    for (const auto& [width, count] : columns) {
        SCOPED_TRACE(width);
        EXPECT_EQ(studio::presetColumns(width), count);
    }
    // A given name wins; without one the part of the address before the "@" is used, or the whole
    // text if it has none. "Account" is the last resort.
    EXPECT_EQ(studio::accountName("Ana", true, "a@b.c"), "Ana");
    EXPECT_EQ(studio::accountName("", true, "ana.l@b.c"), "ana.l");
    EXPECT_EQ(studio::accountName("", true, "no-at-sign"), "no-at-sign");
    EXPECT_EQ(studio::accountName("", false, ""), "Account");
    EXPECT_EQ(studio::updateAvailableText("2.0", "1.4"), "Calmora 2.0 is ready. You have 1.4.");
}

// The first local file in the list is taken, even behind a web address, and the others are
// ignored. Loading, Processing and Exporting refuse any drop, while Failed accepts one, so the
// user can try again. An empty QUrl means that nothing is taken.
TEST(StudioDrop, LocalFilesOnlyAndNeverWhileBusy) {
    const QUrl wav = QUrl::fromLocalFile("/tmp/a.wav");
    const QUrl mov = QUrl::fromLocalFile("/tmp/b.mov");
    const QUrl web("http://127.0.0.1/c.wav");
    struct Case {
        QList<QUrl> urls;
        QString phase;
        QUrl expected;
    };
    const Case cases[] = {
        {{}, "Empty", QUrl()},          {{wav, mov}, "Ready", wav}, {{web}, "Empty", QUrl()},
        {{web, mov}, "Done", mov},      {{wav}, "Processing", QUrl()},
        {{wav}, "Loading", QUrl()},     {{wav}, "Exporting", QUrl()}, {{wav}, "Failed", wav},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase.toStdString());
        EXPECT_EQ(StudioLogic::droppedFile(c.urls, c.phase), c.expected);
    }
}

// Text must match a section's raw value exactly, including case. A whole number is read as the
// enum's value, so 2 is "composer" and 7 is out of range; 1.5 is refused, not cut to 1. What is
// not a section gives an empty name.
TEST(StudioSections, RawValuesAndPost) {
    const std::pair<QVariant, QString> cases[] = {
        {QVariant("home"), "home"},
        {QVariant("composer"), "composer"},
        {QVariant("Clean"), ""},
        {QVariant(7), ""},
        {QVariant(1.5), ""},
        {QVariant(2), "composer"},
        {QVariant::fromValue(StudioNotifications::Clean), "clean"},
        {QVariant(), ""},
    };
    for (const auto& [value, name] : cases) {
        SCOPED_TRACE(value.toString().toStdString());
        EXPECT_EQ(StudioNotifications::sectionName(value), name);
    }
    // The spy has to be attached before post(). The count is read without running the event loop,
    // so the signal must be delivered during the call.
    QSignalSpy spy(StudioNotifications::instance(), &StudioNotifications::calmoraShowStudioSection);
    StudioNotifications::instance()->post("clean");
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<QVariant>().toString(), "clean");
}

class StudioComposerWrites : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the test opens any settings or creates a store, because Qt takes the settings
        // folder from this variable. Clearing then gives the store a start without saved presets.
        qputenv("XDG_CONFIG_HOME", m_home.filePath("config").toUtf8());
        QSettings().clear();
    }
    QTemporaryDir m_home;
};

TEST_F(StudioComposerWrites, BuiltInsAreNeverWrittenUserPresetsAre) {
    ComposerStore store;
    // This copy keeps the values from creation and serves for its id; the effect of a write is
    // seen by asking the store again.
    const VoicePreset mine = store.createCustom();
    // A built-in shown: every write is refused and nothing changes.
    for (const char* field : {"name", "bass", "loudness"}) {
        SCOPED_TRACE(field);
        EXPECT_FALSE(StudioLogic::writePreset(&store, "studio", field, 0.5));
    }
    // The id is what the store finds a preset by, so it is not a writable field. Text that is not
    // a number is refused for a numeric field instead of being stored as 0.
    EXPECT_FALSE(StudioLogic::writePreset(&store, mine.id, "id", "other"));
    EXPECT_FALSE(StudioLogic::writePreset(&store, mine.id, "bass", QVariant("not a number")));
    EXPECT_TRUE(StudioLogic::writePreset(&store, mine.id, "bass", 0.25));
    // An empty name is a valid write; the replacement text comes from displayName() when the
    // preset is shown.
    EXPECT_TRUE(StudioLogic::writePreset(&store, mine.id, "name", ""));
    const VoicePreset stored = *store.preset(mine.id);
    EXPECT_DOUBLE_EQ(stored.bass, 0.25);
    EXPECT_EQ(stored.displayName(), "Untitled preset");
    // An unknown selection shows (and writes) the live preset.
    store.setActiveID(mine.id);
    // Showing and writing must resolve an unknown id in the same way, or an edit would land in a
    // preset other than the one on screen.
    EXPECT_TRUE(StudioLogic::writePreset(&store, "gone", "air", -0.5));
    EXPECT_DOUBLE_EQ(store.preset(mine.id)->air, -0.5);
    EXPECT_EQ(StudioLogic::shownPreset(&store, "gone").value<VoicePreset>().id, mine.id);
    // No store: the neutral "Natural".
    const VoicePreset neutral = StudioLogic::shownPreset(nullptr, "x").value<VoicePreset>();
    EXPECT_EQ(neutral.id, "natural");
    EXPECT_TRUE(neutral.builtIn);
}

// "natural" has no hint although it is built in, so its id is looked at before the built-in flag.
// For a user's preset the last argument decides: true says that changes apply, false points to
// "Use live".
TEST(StudioComposerHint, ByPreset) {
    EXPECT_EQ(StudioLogic::composerHint("natural", true, true), "");
    EXPECT_TRUE(StudioLogic::composerHint("studio", true, false).startsWith("Built-in presets"));
    EXPECT_TRUE(StudioLogic::composerHint("u1", false, true).startsWith("Changes apply"));
    EXPECT_TRUE(StudioLogic::composerHint("u1", false, false).startsWith("Click Use live"));
}

} // namespace
} // namespace calmora
