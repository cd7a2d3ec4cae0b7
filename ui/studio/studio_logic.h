// What the Studio's pages show, computed in C++: texts with numbers in them (JavaScript rounds
// -0.5 to -0), the greeting, the status line, the week chart's scale and the wave's bars.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <vector>

namespace calmora::studio {

// "Good morning" etc. for an hour 0..23, with ", " and the first space-separated piece of
// `displayName` when it has one.
QString greeting(int hour, const QString& displayName);
// The home page's one-line account of the live path.
QString statusLine(bool needsSignIn, bool isCleaning, bool isProcessing);
// The week chart's scale: at least one minute, else the largest day.
double weekPeak(const std::vector<double>& seconds);
// A day's bar: 0 for no time, else at least 4 points, the peak filling `height`.
double barHeight(double seconds, double peak, double height);
// "Cleaning… 49%": the progress 0..1 floored to whole percent.
QString cleaningText(double progress);
// A slider's value: "+35", "0", "-20" (signed) or "70%" (unsigned); halves away from zero.
QString valueLabel(double value, bool signedRange);
// Bar heights of the live wave, 22 of them, for a canvas W x H at `t` seconds since
// 2001-01-01 00:00:00 UTC; all equal (the idle look) when not active.
std::vector<double> waveHeights(double t, double width, double height, bool active);
// Columns of the preset grid for a width: every column at least 150 wide, 10 apart.
int presetColumns(double width);
// The sidebar account box's name.
QString accountName(const QString& displayName, bool signedIn, const QString& email);
// The update banner's sentence.
QString updateAvailableText(const QString& available, const QString& current);
// Seconds since 2001-01-01 00:00:00 UTC.
double referenceSeconds(const QDateTime& now);

} // namespace calmora::studio

namespace calmora {

// [main] QML singleton `StudioLogic`: the functions above for the views. The clock is
// replaceable for tests.
class StudioLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString dropHint READ dropHint CONSTANT)
    Q_PROPERTY(QString revealTitle READ revealTitle CONSTANT)

public:
    using QObject::QObject;

    // The current local time (the system clock unless a test set another). [main]
    static void setClock(std::function<QDateTime()> clock);
    static QDateTime now();

    Q_INVOKABLE static QString greeting(const QString& displayName);
    Q_INVOKABLE static QString statusLine(bool needsSignIn, bool isCleaning, bool isProcessing);
    // `days`: the statistics' lastWeek (UsageDay gadgets or maps with "seconds").
    // The statistics' last seven days as maps {label, seconds, isToday}, oldest first.
    Q_INVOKABLE static QVariantList weekDays(QObject* stats);
    // UsageStats::format: "0m", "<1m", "2h 5m".
    Q_INVOKABLE static QString formatSeconds(double seconds);
    Q_INVOKABLE static double weekTotal(const QVariantList& days);
    Q_INVOKABLE static double weekPeak(const QVariantList& days);
    Q_INVOKABLE static double barHeight(double seconds, double peak, double height);
    Q_INVOKABLE static QString cleaningText(double progress);
    Q_INVOKABLE static QString valueLabel(double value, bool signedRange);
    Q_INVOKABLE static QVariantList waveHeights(double width, double height, bool active);
    Q_INVOKABLE static int presetColumns(double width);
    Q_INVOKABLE static QString accountName(const QString& displayName, bool signedIn,
                                           const QString& email);
    Q_INVOKABLE static QString updateAvailableText(const QString& available,
                                                   const QString& current);
    // Every preset, the built-ins first, then the store's own (VoicePreset values).
    Q_INVOKABLE static QVariantList presets(QObject* composer);
    // The preset the composer shows: `selectedID`'s, else the active one, else a neutral
    // "Natural".
    Q_INVOKABLE static QVariant shownPreset(QObject* composer, const QString& selectedID);
    // Writes one field ("name" or a voice value) of the shown preset through the store; built-in
    // presets are left alone. False when nothing was written.
    Q_INVOKABLE static bool writePreset(QObject* composer, const QString& selectedID,
                                        const QString& field, const QVariant& value);
    // The hint under the composer's buttons; empty for none.
    Q_INVOKABLE static QString composerHint(const QString& id, bool builtIn, bool live);
    // The export menu's title of a format ("video", "m4a", "wav").
    Q_INVOKABLE static QString exportTitle(const QString& format);
    // The last path component of a file URL.
    Q_INVOKABLE static QString fileName(const QUrl& url);

    // The file a drop on the clean page loads: the first local file among `urls`, or an empty
    // URL when the drop is refused (no local file, or the cleaner is busy in `phase`).
    Q_INVOKABLE static QUrl droppedFile(const QList<QUrl>& urls, const QString& phase);
    // Whether the cleaner's phase ("Processing", "Loading", "Exporting") keeps it busy.
    Q_INVOKABLE static bool cleanerBusy(const QString& phase);
    // The key of an enumerated property's current value ("SignedIn", "Processing"); a text
    // property as it is; "" without the property.
    Q_INVOKABLE static QString enumKey(QObject* object, const QString& property);

    static QString dropHint();
    static QString revealTitle();
};

} // namespace calmora
