/*
 * Keeps the seconds of use per local day, plus a count of files and their total length, in memory
 * and in one JSON file. The constructor loads the file; add() and recordFile() change the totals,
 * emit signals and call save(), add() once enough unsaved seconds have gathered and recordFile()
 * at once. save() drops old days and replaces the file as a whole. today() and lastWeek() read the
 * same m_days map, under keys that dayKey() makes from the clock's date.
 */
#include "app/usage_stats.h"

#include "app/configuration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSaveFile>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <sys/stat.h>

namespace calmora {
namespace {

constexpr double kSaveAfterSeconds = 30.0;
// Pruning starts above the number of days kept, so that it does not run on every save: with a key
// for each of the 71 days up to today, 63 stay and 8 go, and it takes 8 more days to reach 71
// again.
constexpr qsizetype kPruneFromDays = 71;
constexpr qint64 kKeepDays = 62; // the cutoff day and the 62 days after it

// Sums stay finite: JSON cannot hold an infinity, and one would make every later save fail.
double saturatingSum(double a, double b) {
    const double sum = a + b;
    return std::isfinite(sum) ? sum : std::numeric_limits<double>::max();
}

struct Stored {
    QMap<QString, double> days;
    qint64 filesCleaned = 0;
    double fileSeconds = 0.0;
};

std::optional<Stored> decodeStored(const QByteArray& bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue days = object.value(u"days");
    const QJsonValue files = object.value(u"filesCleaned");
    const QJsonValue seconds = object.value(u"fileSeconds");
    // A missing key is undefined and fails here as well. One bad value rejects the whole file,
    // which load() then moves aside.
    if (!days.isObject() || !files.isDouble() || !seconds.isDouble()) return std::nullopt;
    Stored stored;
    const double count = files.toDouble();
    // A whole number that fits a 64-bit integer (2^63 itself does not).
    if (std::trunc(count) != count || std::abs(count) >= 9223372036854775808.0) return std::nullopt;
    // toInteger() returns a stored integer exactly; count, being a double, cannot tell
    // 9007199254740993 from 9007199254740992.
    stored.filesCleaned = files.toInteger(static_cast<qint64>(count));
    stored.fileSeconds = seconds.toDouble();
    if (!std::isfinite(stored.fileSeconds)) return std::nullopt;
    const QJsonObject dayObject = days.toObject();
    for (auto it = dayObject.begin(); it != dayObject.end(); ++it) {
        if (!it.value().isDouble() || !std::isfinite(it.value().toDouble())) return std::nullopt;
        stored.days.insert(it.key(), it.value().toDouble());
    }
    return stored;
}

QByteArray encodeStored(const QMap<QString, double>& days, qint64 filesCleaned,
                        double fileSeconds) {
    QJsonObject dayObject;
    for (auto it = days.begin(); it != days.end(); ++it)
        dayObject.insert(it.key(), it.value());
    QJsonObject object;
    object.insert(QStringLiteral("days"), dayObject);
    object.insert(QStringLiteral("filesCleaned"), filesCleaned);
    object.insert(QStringLiteral("fileSeconds"), fileSeconds);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

UsageStats::UsageStats(QObject* parent) : UsageStats(Clock{}, parent) {}

UsageStats::UsageStats(Clock clock, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_path(filePath()) {
    // Replaced before its first use, as calling an empty std::function throws.
    if (!m_clock) m_clock = [] { return QDateTime::currentDateTime(); };
    load();
}

void UsageStats::load() {
    QFile file(m_path);
    if (!file.exists()) return;
    std::optional<Stored> stored;
    if (file.open(QIODevice::ReadOnly)) stored = decodeStored(file.readAll());
    file.close();
    if (!stored) {
        // Kept for the user instead of being overwritten by the next save.
        const QString aside =
            QFileInfo(m_path).dir().filePath(QStringLiteral("usage-stats.unreadable.json"));
        std::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(aside).constData());
        return;
    }
    // Assigned after the whole file has decoded, so a bad file leaves no half-loaded totals.
    m_days = std::move(stored->days);
    m_filesCleaned = stored->filesCleaned;
    m_fileSeconds = stored->fileSeconds;
}

QVariantMap UsageStats::daysVariant() const {
    QVariantMap map;
    for (auto it = m_days.begin(); it != m_days.end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

void UsageStats::add(double seconds) {
    // Written as a negated comparison so that NaN is refused together with zero and negative
    // values.
    if (!(seconds > 0.0) || !std::isfinite(seconds)) return;
    const QString key = dayKey(currentDate());
    m_days[key] = saturatingSum(m_days.value(key, 0.0), seconds);
    m_unsaved = saturatingSum(m_unsaved, seconds);
    emit daysChanged();
    // Spares the disk a write on every call: with calls of 10 seconds, the third one saves.
    if (m_unsaved >= kSaveAfterSeconds) save();
}

void UsageStats::recordFile(double durationSeconds) {
    // The count stops at the maximum, because signed overflow is undefined. A file with a negative
    // or non-finite length is still counted, but its length is not added.
    if (m_filesCleaned < std::numeric_limits<qint64>::max()) ++m_filesCleaned;
    emit filesCleanedChanged();
    if (durationSeconds >= 0.0 && std::isfinite(durationSeconds)) {
        m_fileSeconds = saturatingSum(m_fileSeconds, durationSeconds);
        emit fileSecondsChanged();
    }
    save();
}

void UsageStats::save() {
    // Reset even if the write below fails, because the totals stay in memory: add() then tries
    // again after another 30 seconds.
    m_unsaved = 0.0;
    if (m_days.size() >= kPruneFromDays) {
        const QString cutoff = dayKey(currentDate().addDays(-kKeepDays));
        // Keys sort by date as text: keep those from the cutoff on.
        m_days.erase(m_days.begin(), m_days.lowerBound(cutoff));
        emit daysChanged();
    }
    const QByteArray bytes = encodeStored(m_days, m_filesCleaned, m_fileSeconds);
    QSaveFile file(m_path);
    // Unbuffered, so that a short write shows in write()'s result and not as a silently
    // truncated commit.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return;
    // Owner-only before the first byte is written.
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0 || file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return;
    }
    file.commit(); // a failure leaves the old file; the next save tries again
}

double UsageStats::today() const {
    return m_days.value(dayKey(currentDate()), 0.0);
}

QList<UsageDay> UsageStats::lastWeek() const {
    // Read once, so that all seven days count from one date even if midnight passes meanwhile.
    const QDate now = currentDate();
    const QLocale locale;
    QList<UsageDay> week;
    week.reserve(7);
    for (int offset = -6; offset <= 0; ++offset) {
        const QDate date = now.addDays(offset);
        UsageDay day;
        day.label = locale.standaloneDayName(date.dayOfWeek(), QLocale::NarrowFormat);
        day.seconds = m_days.value(dayKey(date), 0.0);
        day.isToday = offset == 0;
        week.append(day);
    }
    return week;
}

QString UsageStats::format(double seconds) {
    // Whole minutes toward zero, saturating at the ends of the 64-bit range (NaN counts as 0).
    const double minutesExact = std::isnan(seconds) ? 0.0 : std::trunc(seconds / 60.0);
    // The ends of the range are tested before the cast, because casting a double outside it is
    // undefined.
    qint64 m = 0;
    if (minutesExact >= 9223372036854775808.0)
        m = std::numeric_limits<qint64>::max();
    else if (minutesExact <= -9223372036854775808.0)
        m = std::numeric_limits<qint64>::min();
    else
        m = static_cast<qint64>(minutesExact);
    // 30 seconds give "<1m" while 0 gives "0m". Negative times stay in minutes, so -90 gives
    // "-1m".
    if (seconds > 0.0 && m == 0) return QStringLiteral("<1m");
    if (m < 60) return QString::number(m) + u'm';
    // 3725 seconds are 62 minutes, shown as "1h 2m"; 7200 seconds give "2h".
    const qint64 h = m / 60;
    const qint64 r = m % 60;
    return r > 0 ? QString::number(h) + QStringLiteral("h ") + QString::number(r) + u'm'
                 : QString::number(h) + u'h';
}

QString UsageStats::filePath() {
    return appSupportDirectory() + QStringLiteral("/usage-stats.json");
}

QString UsageStats::dayKey(const QDate& date) const {
    // The C locale and the zero padding keep the keys independent of the user's language and in
    // date order as text, which the pruning in save() relies on.
    return QLocale::c().toString(date, QStringLiteral("yyyy-MM-dd"));
}

QDate UsageStats::currentDate() const {
    // Converted first, so that a day changes at local midnight whatever time zone the clock
    // reports in.
    return m_clock().toLocalTime().date();
}

} // namespace calmora
