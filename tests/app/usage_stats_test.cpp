// Usage statistics with an injected clock, over the real statistics file (in the test's
// temporary XDG tree).
#include "app/usage_stats.h"
#include "support/app_test_environment.h"

#include "app/configuration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>
#include <limits>

#include <sys/resource.h>
#include <sys/stat.h>

namespace calmora {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QString statsPath() {
    return appSupportDirectory() + QStringLiteral("/usage-stats.json");
}
// Where a statistics file that cannot be read is moved, beside the normal one.
QString asidePath() {
    return appSupportDirectory() + QStringLiteral("/usage-stats.unreadable.json");
}

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed ASSERT here returns from this helper only; the calling test goes on with the failure
// recorded.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A missing or invalid file gives an empty object, whose values then read as 0.
QJsonObject readStats() {
    return QJsonDocument::fromJson(readFile(statsPath())).object();
}

// A clock the test sets; local time.
class TestClock {
public:
    explicit TestClock(QDateTime now) : m_now(std::move(now)) {}
    // The closure reads m_now at each call, so set() also takes effect for a UsageStats that
    // already exists. It holds this object's address, so the TestClock must outlive the
    // UsageStats; as a fixture member it does.
    UsageStats::Clock clock() {
        return [this] { return m_now; };
    }
    void set(QDateTime now) { m_now = std::move(now); }
    void advanceDays(int days) { m_now = m_now.addDays(days); }

private:
    QDateTime m_now;
};

// Noon by default, which keeps tests that do not care about the time of day away from midnight.
QDateTime at(int y, int mo, int d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

class UsageStatsTest : public ::testing::Test {
protected:
    // The statistics file is shared by the whole process, so each test starts by removing what the
    // one before left.
    void SetUp() override { testing::clearAppSupportDirectory(); }
    TestClock m_clock{at(2026, 3, 7)};
};

TEST_F(UsageStatsTest, AddTakesOnlyFinitePositiveTime) {
    UsageStats stats(m_clock.clock());
    QSignalSpy daysSpy(&stats, &UsageStats::daysChanged);
    // The infinities and NaN matter most: once added to a day they would stay in its total, and
    // JSON has no number for them.
    for (double bad : {0.0, -1.0, -5.0, kNaN, kInf, -kInf}) {
        SCOPED_TRACE(bad);
        stats.add(bad);
    }
    EXPECT_TRUE(stats.days().isEmpty());
    EXPECT_EQ(daysSpy.count(), 0);
    // Those did not count toward the save threshold: 29 s more write nothing.
    stats.add(29.0);
    EXPECT_FALSE(QFileInfo::exists(statsPath()));
    EXPECT_EQ(stats.days().value(QStringLiteral("2026-03-07")), 29.0);
    EXPECT_EQ(stats.today(), 29.0);
    EXPECT_EQ(daysSpy.count(), 1);
}

TEST_F(UsageStatsTest, SavesAfterThirtySecondsOfAddedTime) {
    UsageStats stats(m_clock.clock());
    // The threshold is inclusive: 29 calls of 1 s write nothing and the 30th writes the file.
    // Whole seconds add up exactly in a double, so comparing with 30.0 is exact.
    for (int i = 0; i < 29; ++i)
        stats.add(1.0);
    EXPECT_FALSE(QFileInfo::exists(statsPath()));
    stats.add(1.0);
    ASSERT_TRUE(QFileInfo::exists(statsPath()));
    EXPECT_EQ(readStats().value(u"days").toObject().value(u"2026-03-07").toDouble(), 30.0);

    // The count started again: 29 more seconds leave the file as it was.
    for (int i = 0; i < 29; ++i)
        stats.add(1.0);
    EXPECT_EQ(readStats().value(u"days").toObject().value(u"2026-03-07").toDouble(), 30.0);
    stats.add(1.0);
    EXPECT_EQ(readStats().value(u"days").toObject().value(u"2026-03-07").toDouble(), 60.0);
}

TEST_F(UsageStatsTest, FileIsOwnerOnlyAndReadsBack) {
    {
        UsageStats stats(m_clock.clock());
        // 12.5 s is below the 30 s that trigger a save; the recordFile() calls write at once.
        stats.add(12.5);
        stats.recordFile(90.25);
        // A negative duration still counts as a file but adds no time, hence 2 files and 90.25 s
        // below.
        stats.recordFile(-5.0);
    }
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(statsPath()).constData(), &info), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const QJsonObject object = readStats();
    // QJsonObject returns its keys sorted, so this list is alphabetical whatever order they were
    // inserted in.
    EXPECT_EQ(object.keys(), (QStringList{QStringLiteral("days"), QStringLiteral("fileSeconds"),
                                          QStringLiteral("filesCleaned")}));

    UsageStats again(m_clock.clock());
    EXPECT_EQ(again.today(), 12.5);
    EXPECT_EQ(again.filesCleaned(), 2);
    EXPECT_EQ(again.fileSeconds(), 90.25);
}

TEST_F(UsageStatsTest, RecordFileCountsEveryFileAndAddsOnlyFiniteDurations) {
    UsageStats stats(m_clock.clock());
    QSignalSpy filesSpy(&stats, &UsageStats::filesCleanedChanged);
    struct Case {
        double duration;
        double fileSeconds;
    };
    const double big = std::numeric_limits<double>::max();
    qint64 files = 0;
    // The totals run on from case to case. 120 plus the largest double rounds to the largest
    // double; adding it once more would overflow to infinity, so the total stays where it is. An
    // infinite total could not be written as a JSON number and read back.
    for (const Case c : {Case{0.0, 0.0},
                         {-1.0, 0.0},
                         {-5.0, 0.0},
                         {kNaN, 0.0},
                         {kInf, 0.0},
                         {120.0, 120.0},
                         {big, big},
                         {big, big}}) {
        SCOPED_TRACE(c.duration);
        // Without the old file, what is read back below can only come from this call.
        QFile::remove(statsPath());
        stats.recordFile(c.duration);
        ++files;
        EXPECT_EQ(stats.filesCleaned(), files);
        EXPECT_EQ(stats.fileSeconds(), c.fileSeconds);
        // Always written, and always readable again.
        UsageStats reread(m_clock.clock());
        EXPECT_EQ(reread.filesCleaned(), files);
        EXPECT_EQ(reread.fileSeconds(), c.fileSeconds);
    }
    // One signal for each file, also for those whose duration was not added.
    EXPECT_EQ(filesSpy.count(), files);
    // None of the rereads took the file for an unreadable one.
    EXPECT_FALSE(QFileInfo::exists(asidePath()));
}

// Pruning starts by the number of entries, not by their age. With 70 entries nothing goes,
// although the oldest is 138 days back; the 71st makes save() drop what is more than 62 days old.
TEST_F(UsageStatsTest, SeventyDaysAreKeptSeventyOneArePruned) {
    for (const int stored : {70, 71}) {
        SCOPED_TRACE(stored);
        testing::clearAppSupportDirectory();
        // Every other day back from today: 71 entries reach 140 days into the past.
        QJsonObject days;
        const QDate today = m_clock.clock()().date();
        for (int i = 0; i < stored; ++i)
            days.insert(today.addDays(-2 * i).toString(Qt::ISODate), 1.0);
        QJsonObject object{{QStringLiteral("days"), days},
                           {QStringLiteral("filesCleaned"), 0},
                           {QStringLiteral("fileSeconds"), 0.0}};
        QDir().mkpath(appSupportDirectory());
        writeFile(statsPath(), QJsonDocument(object).toJson());

        UsageStats stats(m_clock.clock());
        // Loading alone does not prune; the entries go in save().
        ASSERT_EQ(stats.days().size(), stored);
        QSignalSpy daysSpy(&stats, &UsageStats::daysChanged);
        stats.save();
        const QJsonObject saved = readStats().value(u"days").toObject();
        if (stored == 70) {
            EXPECT_EQ(saved.size(), 70);
            EXPECT_EQ(daysSpy.count(), 0);
        } else {
            // today - 62 days is an entry (an even offset): 31 entries before it, 32 with it.
            EXPECT_EQ(saved.size(), 32);
            EXPECT_EQ(stats.days().size(), 32);
            // Keys are ISO dates, whose text order is also their date order, so the first key is
            // the oldest day left.
            EXPECT_EQ(stats.days().firstKey(), today.addDays(-62).toString(Qt::ISODate));
            EXPECT_EQ(daysSpy.count(), 1);
        }
    }
}

// Loading is all or nothing: one missing key or one wrong type discards the valid values beside it
// too, so that a half-read file never becomes the new total.
TEST_F(UsageStatsTest, UnreadableFilesStartAtZeroAndAreKeptAside) {
    const QByteArray good = R"({"days":{"2026-03-06":40},"filesCleaned":3,"fileSeconds":75.5})";
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // The numeric cases fail for different reasons: 1.5 is not a whole count, 1e300 is far beyond
    // a 64-bit integer (about 9.2e18), and 1e999 does not fit a double.
    for (const Case& c :
         {Case{"no fileSeconds", R"({"days":{"2026-03-06":40},"filesCleaned":3})"},
          Case{"days as a list", R"({"days":[40],"filesCleaned":3,"fileSeconds":1})"},
          Case{"day as text", R"({"days":{"2026-03-06":"40"},"filesCleaned":3,"fileSeconds":1})"},
          Case{"filesCleaned 1.5", R"({"days":{},"filesCleaned":1.5,"fileSeconds":1})"},
          Case{"filesCleaned 1e300", R"({"days":{},"filesCleaned":1e300,"fileSeconds":1})"},
          Case{"day beyond double",
               R"({"days":{"2026-03-06":1e999},"filesCleaned":3,"fileSeconds":1})"},
          Case{"not an object", "[1,2,3]"}, Case{"not JSON", "usage"}, Case{"empty", ""}}) {
        SCOPED_TRACE(c.name);
        testing::clearAppSupportDirectory();
        QDir().mkpath(appSupportDirectory());
        writeFile(statsPath(), c.bytes);

        UsageStats stats(m_clock.clock());
        EXPECT_TRUE(stats.days().isEmpty());
        EXPECT_EQ(stats.filesCleaned(), 0);
        EXPECT_EQ(stats.fileSeconds(), 0.0);
        EXPECT_EQ(readFile(asidePath()), c.bytes);
        // The file was moved, not copied, so the next save starts a new one.
        EXPECT_FALSE(QFileInfo::exists(statsPath()));

        stats.recordFile(10.0);
        EXPECT_EQ(readFile(asidePath()), c.bytes); // the next save leaves it alone
        // Counting began at zero: 1, not the 3 that several of the bad files hold.
        EXPECT_EQ(readStats().value(u"filesCleaned").toInteger(), 1);
    }

    // A good file loads and nothing is moved.
    testing::clearAppSupportDirectory();
    QDir().mkpath(appSupportDirectory());
    writeFile(statsPath(), good);
    UsageStats stats(m_clock.clock());
    EXPECT_EQ(stats.days().value(QStringLiteral("2026-03-06")), 40.0);
    EXPECT_EQ(stats.filesCleaned(), 3);
    EXPECT_EQ(stats.fileSeconds(), 75.5);
    EXPECT_FALSE(QFileInfo::exists(asidePath()));
}

TEST_F(UsageStatsTest, MissingFileStartsEmptyWithoutWriting) {
    UsageStats stats(m_clock.clock());
    EXPECT_TRUE(stats.days().isEmpty());
    // SetUp() removed the folder; it is there again, but nothing has been written into it.
    EXPECT_TRUE(QFileInfo(appSupportDirectory()).isDir());
    EXPECT_FALSE(QFileInfo::exists(statsPath()));
    EXPECT_FALSE(QFileInfo::exists(asidePath()));
}

TEST_F(UsageStatsTest, FormatsDurations) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are cut to whole minutes: 3599 gives 59m, and 7500 is 2 h plus 300 s, so 2h 5m. A
    // positive time under one minute shows as <1m, and a zero part is left out after hours. Huge
    // values stop at 2^63 - 1 minutes: 153722867280912930 * 60 + 7 = 9223372036854775807.
    for (const Case c : {Case{0, "0m"},
                         {30, "<1m"},
                         {0.001, "<1m"},
                         {60, "1m"},
                         {3599, "59m"},
                         {3600, "1h"},
                         {3660, "1h 1m"},
                         {7200, "2h"},
                         {7500, "2h 5m"},
                         {-30, "0m"},
                         {kNaN, "0m"},
                         {1e300, "153722867280912930h 7m"},
                         {kInf, "153722867280912930h 7m"}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(UsageStats::format(c.seconds), QString::fromLatin1(c.text));
    }
}

// Added time belongs as a whole to the day on which add() is called. The second call comes 0.7 s
// after the first and reports 1 s, part of which lies before midnight, yet the full second goes to
// 8 March.
TEST_F(UsageStatsTest, TimeAfterMidnightBelongsToTheNewDay) {
    m_clock.set(at(2026, 3, 7, 23, 59, 59, 500));
    UsageStats stats(m_clock.clock());
    stats.add(1.0);
    EXPECT_EQ(stats.today(), 1.0);
    m_clock.set(at(2026, 3, 8, 0, 0, 0, 200));
    // The same object changes day without being told, since today() asks the clock at each call.
    EXPECT_EQ(stats.today(), 0.0);
    // Index 6 is today, so index 5 is yesterday.
    EXPECT_EQ(stats.lastWeek().at(5).seconds, 1.0);
    stats.add(1.0);
    EXPECT_EQ(stats.days(), (QMap<QString, double>{{QStringLiteral("2026-03-07"), 1.0},
                                                   {QStringLiteral("2026-03-08"), 1.0}}));
}

TEST_F(UsageStatsTest, LastWeekHasSevenDaysEndingToday) {
    // The day labels follow the default locale, so it is fixed here to keep the result independent
    // of the machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    m_clock.set(at(2026, 3, 7)); // a Saturday
    UsageStats stats(m_clock.clock());
    stats.add(5.0);
    m_clock.set(at(2026, 3, 3)); // Tuesday
    stats.add(7.0);
    m_clock.set(at(2026, 2, 28)); // eight days back: outside the week
    stats.add(9.0);
    m_clock.set(at(2026, 3, 7));

    // The week runs from Sunday 1 March at index 0 to Saturday 7 March at index 6. The 7 s of 3
    // March land at index 2, and 28 February falls just before the first day, so its 9 s appear
    // nowhere.
    const QList<UsageDay> week = stats.lastWeek();
    ASSERT_EQ(week.size(), 7);
    const char* labels[] = {"S", "M", "T", "W", "T", "F", "S"};
    const double seconds[] = {0, 0, 7, 0, 0, 0, 5};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(week[i].label, QString::fromLatin1(labels[i]));
        EXPECT_EQ(week[i].seconds, seconds[i]);
        EXPECT_EQ(week[i].isToday, i == 6);
    }
    // Labels are made at each call, so the existing object follows the new locale.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(stats.lastWeek().at(0).label, QStringLiteral("S")); // Sonntag
    EXPECT_EQ(stats.lastWeek().at(1).label, QStringLiteral("M"));
    QLocale::setDefault(QLocale::system());
}

TEST_F(UsageStatsTest, AFailedWriteKeepsTheOldFileAndTheValues) {
    UsageStats stats(m_clock.clock());
    stats.recordFile(10.0);
    const QByteArray before = readFile(statsPath());
    ASSERT_FALSE(before.isEmpty());

    // Writes beyond one byte fail (also for root); SIGXFSZ is ignored so that write() reports it.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit oldLimit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    rlimit tiny = oldLimit;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without special rights.
    tiny.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // Both calls try to save: recordFile() writes at once, and 45 s is over the 30 s threshold.
    stats.recordFile(20.0);
    stats.add(45.0);
    // The limit holds for the whole process, so it is lifted before anything else, such as the
    // test's own output, is written to a file.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    std::signal(SIGXFSZ, oldHandler);

    // The failed saves did not touch the old file, while memory holds the new values: 10 + 20 = 30
    // s over 2 files.
    EXPECT_EQ(readFile(statsPath()), before);
    EXPECT_EQ(stats.filesCleaned(), 2);
    EXPECT_EQ(stats.fileSeconds(), 30.0);
    EXPECT_EQ(stats.today(), 45.0);
    const QStringList left = QDir(appSupportDirectory()).entryList(QDir::Files);
    EXPECT_EQ(left, QStringList{QStringLiteral("usage-stats.json")}); // no temporary file behind

    // The next save writes the full values.
    stats.save();
    // A fresh object shows what reached the disk, not what the first one holds in memory.
    UsageStats reread(m_clock.clock());
    EXPECT_EQ(reread.filesCleaned(), 2);
    EXPECT_EQ(reread.today(), 45.0);
}

} // namespace
} // namespace calmora
