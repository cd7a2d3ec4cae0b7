// The user's own statistics: seconds of live noise removal per day, cleaned files and their total
// seconds, kept in "usage-stats.json" in appSupportDirectory().
//
// One instance, owned by the application model. Main thread only.
#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace calmora {

// One day of the week chart.
struct UsageDay {
    Q_GADGET
    Q_PROPERTY(QString label MEMBER label)
    Q_PROPERTY(double seconds MEMBER seconds)
    Q_PROPERTY(bool isToday MEMBER isToday)

public:
    QString label;        // the narrow weekday name in the user's locale ("M")
    double seconds = 0.0; // live noise removal that day
    bool isToday = false;

    friend bool operator==(const UsageDay&, const UsageDay&) = default;
};

class UsageStats : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap days READ daysVariant NOTIFY daysChanged)
    Q_PROPERTY(qint64 filesCleaned READ filesCleaned NOTIFY filesCleanedChanged)
    Q_PROPERTY(double fileSeconds READ fileSeconds NOTIFY fileSecondsChanged)
    Q_PROPERTY(double today READ today NOTIFY daysChanged)
    Q_PROPERTY(QList<calmora::UsageDay> lastWeek READ lastWeek NOTIFY daysChanged)

public:
    using Clock = std::function<QDateTime()>;

    // Reads the file. A file that cannot be read or decoded is moved aside to
    // "usage-stats.unreadable.json" and the statistics start at zero. `clock` gives the current
    // date and time (the system clock when empty); day keys are its local date, "yyyy-MM-dd".
    explicit UsageStats(QObject* parent = nullptr);
    explicit UsageStats(Clock clock, QObject* parent = nullptr);

    // Day key -> seconds of live noise removal; all values finite.
    const QMap<QString, double>& days() const { return m_days; }
    QVariantMap daysVariant() const;
    qint64 filesCleaned() const { return m_filesCleaned; }
    double fileSeconds() const { return m_fileSeconds; }

    // Adds live noise-removal time to today's entry; only finite values above 0 count. Saves once
    // 30 s or more were added since the last save.
    void add(double seconds);
    // Counts one cleaned file and adds its duration when it is finite and 0 or more; saves.
    void recordFile(double durationSeconds);
    // Prunes old days (when 71 or more are stored, keeps the keys from 62 days ago on) and writes
    // the file atomically (owner-only). A failed write leaves the old file and the values.
    void save();

    // Seconds of today's entry, 0 when there is none.
    double today() const;
    // The last seven days, oldest first, the last one today.
    QList<UsageDay> lastWeek() const;

    // "0m", "<1m", "59m", "1h", "2h 5m"; minutes saturate for huge values, NaN reads "0m".
    Q_INVOKABLE static QString format(double seconds);

    // The statistics file, appSupportDirectory() + "/usage-stats.json".
    static QString filePath();

signals:
    void daysChanged();
    void filesCleanedChanged();
    void fileSecondsChanged();

private:
    QString dayKey(const QDate& date) const;
    QDate currentDate() const;
    void load();

    Clock m_clock;
    QString m_path;
    QMap<QString, double> m_days;
    qint64 m_filesCleaned = 0;
    double m_fileSeconds = 0.0;
    double m_unsaved = 0.0;
};

} // namespace calmora
