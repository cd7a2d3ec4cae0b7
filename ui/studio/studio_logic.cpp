/*
 * Turns plain state into the texts, sizes and lists that the Studio's QML views show. The free
 * functions in the studio namespace hold the arithmetic and the sentences and work from their
 * arguments; the static StudioLogic methods unpack QVariant and QObject arguments for them or read
 * the stores directly. For the week chart, weekDays produces maps, weekPeak reads their seconds
 * back through secondsOf, and barHeight scales a day against that peak. shownPreset and
 * writePreset find their preset through the same helper, so an edit lands on the preset on
 * display. The replaceable clock is the only state kept here that changes.
 */
#include "ui/studio/studio_logic.h"

#include "app/composer_store.h"
#include "app/usage_stats.h"
#include "app/voice_preset.h"
#include "ui/kit/platform_texts.h"
#include "ui/panel/panel_logic.h"

#include <QFileInfo>
#include <QMetaProperty>

#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace calmora::studio {

QString greeting(int hour, const QString& displayName) {
    QString text;
    // Hours 17 to 23 and 0 to 4 fall through to the evening text, and so does the -1 that an
    // invalid QTime reports.
    if (hour >= 5 && hour <= 11)
        text = QStringLiteral("Good morning");
    else if (hour >= 12 && hour <= 16)
        text = QStringLiteral("Good afternoon");
    else
        text = QStringLiteral("Good evening");
    // Only U+0020 separates the pieces: a name in another script keeps its own spacing.
    const QStringList pieces = displayName.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // A name that is empty or only spaces leaves no pieces, so no comma is added. At 9 o'clock "
    // Anna Lee" gives "Good morning, Anna".
    if (!pieces.isEmpty())
        text += QStringLiteral(", ") + pieces.first();
    return text;
}

QString statusLine(bool needsSignIn, bool isCleaning, bool isProcessing) {
    // The order is the priority: a missing sign-in hides the other two flags, and cleaning wins
    // over processing, so the pass-through text needs isProcessing without isCleaning.
    if (needsSignIn)
        return QStringLiteral("Sign in to start removing noise from your calls.");
    if (isCleaning)
        return QStringLiteral("Calmora is removing noise from your mic right now.");
    if (isProcessing)
        return QStringLiteral("Your mic is passing through. Noise cancellation is switched off.");
    return QStringLiteral("Ready. Choose Calmora Microphone in Zoom, Meet, Teams or Discord and it "
                          "starts on its own.");
}

double weekPeak(const std::vector<double>& seconds) {
    // Starting at 60 keeps the scale positive for an empty week and stops a few seconds of use
    // from filling the chart: a 30 s day reaches half height.
    double peak = 60.0;
    for (double value : seconds)
        if (std::isfinite(value))
            peak = std::max(peak, value);
    return peak;
}

double barHeight(double seconds, double peak, double height) {
    // The negated comparisons also catch NaN, which would pass a plain "<= 0" test, and the second
    // one keeps the division below from a zero peak.
    if (!(seconds > 0.0) || !(peak > 0.0))
        return 0.0;
    // With peak 3600 and height 100, 1800 s gives 50, while 60 s gives 1.67 and is raised to 4 so
    // that a short day stays visible. A day above the peak is cut to the full height.
    return std::max(4.0, std::min(height, height * seconds / peak));
}

QString cleaningText(double progress) {
    // The finite check comes first because std::clamp passes NaN through, and converting NaN to
    // int is undefined. Truncation keeps 0.999 at 99%.
    const double clamped = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
    const int percent = static_cast<int>(clamped * 100.0);
    return QStringLiteral("Cleaning\u2026 %1%").arg(percent);
}

QString valueLabel(double value, bool signedRange) {
    // std::round rounds halves away from zero; + 0 turns -0 into 0.
    const double scaled = std::isfinite(value) ? std::round(value * 100.0) + 0.0 : 0.0;
    // The sign is chosen after rounding: 0.004 becomes "0" and not "+0", 0.005 becomes "+1", and a
    // negative number brings its own minus.
    const long long n = static_cast<long long>(scaled);
    if (signedRange)
        return n >= 1 ? QStringLiteral("+%1").arg(n) : QString::number(n);
    return QStringLiteral("%1%").arg(n);
}

std::vector<double> waveHeights(double t, double width, double height, bool active) {
    constexpr int kBars = 22;
    std::vector<double> heights(kBars);
    (void)width;
    for (int i = 0; i < kBars; ++i) {
        if (!active) {
            heights[static_cast<size_t>(i)] = std::max(0.08 * height, 3.0);
            continue;
        }
        // Zero at both end bars and close to 1 in the middle, which gives the wave its arched
        // outline; 21 is kBars - 1 and must follow it.
        const double envelope = std::pow(std::sin(std::numbers::pi * i / 21.0), 1.2);
        const double a = std::sin(2.4 * t + 0.55 * i);
        const double b = std::cos(0.385 * i + 1.3 * t);
        // The product of the two waves lies in 0..1, so the first factor runs from 0.25 to 1 and
        // the second from 0.35 to 1. At height 40 an end bar stays at or below 14 while a middle
        // one can come near 40.
        heights[static_cast<size_t>(i)] =
            std::max(height * (std::abs(a * b) * 0.75 + 0.25) * (envelope * 0.65 + 0.35), 3.0);
    }
    return heights;
}

int presetColumns(double width) {
    if (!std::isfinite(width))
        return 1;
    // n columns need 150n + 10(n - 1), which is at most the width when n <= (width + 10) / 160. A
    // width of 470 gives 3, 469 gives 2, and anything too narrow still gives 1.
    return std::max(1, static_cast<int>(std::floor((width + 10.0) / 160.0)));
}

QString accountName(const QString& displayName, bool signedIn, const QString& email) {
    return PanelLogic::chipName(displayName, signedIn, email); // the panel's chip says the same
}

QString updateAvailableText(const QString& available, const QString& current) {
    // Both values go in with one arg call, so a "%2" inside the first is not taken for a
    // placeholder.
    return QStringLiteral("Calmora %1 is ready. You have %2.").arg(available, current);
}

double referenceSeconds(const QDateTime& now) {
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return static_cast<double>(reference.msecsTo(now)) / 1000.0;
}

} // namespace calmora::studio

namespace calmora {

namespace {

// Holds the replacement clock; an empty function means the system clock, so passing an empty one
// to setClock restores it.
std::function<QDateTime()>& clockFunction() {
    static std::function<QDateTime()> clock;
    return clock;
}

std::vector<double> secondsOf(const QVariantList& days) {
    std::vector<double> seconds;
    seconds.reserve(static_cast<size_t>(days.size()));
    for (const QVariant& day : days) {
        // Accepts an exact UsageDay or a map; a map without "seconds" counts as 0, so the result
        // keeps one entry per day in the given order.
        if (day.canConvert<UsageDay>() && day.metaType() == QMetaType::fromType<UsageDay>())
            seconds.push_back(day.value<UsageDay>().seconds);
        else
            seconds.push_back(day.toMap().value(QStringLiteral("seconds")).toDouble());
    }
    return seconds;
}

} // namespace

void StudioLogic::setClock(std::function<QDateTime()> clock) { clockFunction() = std::move(clock); }

QDateTime StudioLogic::now() {
    return clockFunction() ? clockFunction()() : QDateTime::currentDateTime();
}

QString StudioLogic::greeting(const QString& displayName) {
    return studio::greeting(now().time().hour(), displayName);
}

QString StudioLogic::statusLine(bool needsSignIn, bool isCleaning, bool isProcessing) {
    return studio::statusLine(needsSignIn, isCleaning, isProcessing);
}

QVariantList StudioLogic::weekDays(QObject* stats) {
    QVariantList list;
    // qobject_cast gives null for a null or unrelated object, which leaves the list empty.
    if (auto* usage = qobject_cast<UsageStats*>(stats))
        for (const UsageDay& day : usage->lastWeek())
            list.append(QVariantMap{{QStringLiteral("label"), day.label},
                                    {QStringLiteral("seconds"), day.seconds},
                                    {QStringLiteral("isToday"), day.isToday}});
    return list;
}

QString StudioLogic::formatSeconds(double seconds) { return UsageStats::format(seconds); }

double StudioLogic::weekTotal(const QVariantList& days) {
    double total = 0.0;
    for (double value : secondsOf(days))
        if (std::isfinite(value))
            total += value;
    return total;
}

double StudioLogic::weekPeak(const QVariantList& days) { return studio::weekPeak(secondsOf(days)); }

double StudioLogic::barHeight(double seconds, double peak, double height) {
    return studio::barHeight(seconds, peak, height);
}

QString StudioLogic::cleaningText(double progress) { return studio::cleaningText(progress); }

QString StudioLogic::valueLabel(double value, bool signedRange) {
    return studio::valueLabel(value, signedRange);
}

QVariantList StudioLogic::waveHeights(double width, double height, bool active) {
    QVariantList list;
    // Reads the system time directly, so a clock set with setClock does not move the wave.
    for (double h : studio::waveHeights(studio::referenceSeconds(QDateTime::currentDateTimeUtc()),
                                        width, height, active))
        list.append(h);
    return list;
}

int StudioLogic::presetColumns(double width) { return studio::presetColumns(width); }

QString StudioLogic::accountName(const QString& displayName, bool signedIn, const QString& email) {
    return studio::accountName(displayName, signedIn, email);
}

QString StudioLogic::updateAvailableText(const QString& available, const QString& current) {
    return studio::updateAvailableText(available, current);
}

QVariantList StudioLogic::presets(QObject* composer) {
    QVariantList list;
    for (const VoicePreset& preset : VoicePreset::builtIns())
        list.append(QVariant::fromValue(preset));
    if (auto* store = qobject_cast<ComposerStore*>(composer))
        for (const VoicePreset& preset : store->custom())
            list.append(QVariant::fromValue(preset));
    return list;
}

namespace {

// Returns a copy, so edits reach the store only through its update. The fallback is marked
// built-in, which makes writePreset refuse to change it.
VoicePreset shown(const ComposerStore* store, const QString& selectedID) {
    if (store) {
        if (auto preset = store->preset(selectedID))
            return *preset;
        if (auto preset = store->preset(store->activeID()))
            return *preset;
    }
    VoicePreset natural;
    natural.id = QStringLiteral("natural");
    natural.name = QStringLiteral("Natural");
    natural.builtIn = true;
    return natural;
}

} // namespace

QVariant StudioLogic::shownPreset(QObject* composer, const QString& selectedID) {
    return QVariant::fromValue(shown(qobject_cast<ComposerStore*>(composer), selectedID));
}

bool StudioLogic::writePreset(QObject* composer, const QString& selectedID, const QString& field,
                              const QVariant& value) {
    auto* store = qobject_cast<ComposerStore*>(composer);
    if (!store)
        return false;
    VoicePreset preset = shown(store, selectedID);
    if (preset.builtIn)
        return false;
    // Limits writes to these names, so that id and builtIn cannot be changed through the property
    // lookup below.
    static const QStringList fields = {QStringLiteral("name"),    QStringLiteral("bass"),
                                       QStringLiteral("warmth"),  QStringLiteral("clarity"),
                                       QStringLiteral("air"),     QStringLiteral("deess"),
                                       QStringLiteral("leveler"), QStringLiteral("loudness")};
    if (!fields.contains(field))
        return false;
    if (field == QLatin1String("name")) {
        preset.name = value.toString();
    } else {
        bool ok = false;
        const double number = value.toDouble(&ok);
        // Text that is no number, NaN and infinity are refused before the preset is touched; the
        // range is not checked here.
        if (!ok || !std::isfinite(number))
            return false;
        const QMetaObject& meta = VoicePreset::staticMetaObject;
        meta.property(meta.indexOfProperty(field.toLatin1().constData()))
            .writeOnGadget(&preset, number);
    }
    store->update(preset);
    return true;
}

QString StudioLogic::composerHint(const QString& id, bool builtIn, bool live) {
    // For a built-in preset the live flag has no effect, and "natural" shows no hint.
    if (builtIn)
        return id == QLatin1String("natural")
                   ? QString()
                   : QStringLiteral("Built-in presets can't be changed. Duplicate one to adjust "
                                    "its sliders.");
    return live ? QStringLiteral("Changes apply to your mic instantly. People on your call hear "
                                 "them right away.")
                : QStringLiteral("Click Use live to hear this preset on your calls.");
}

QString StudioLogic::exportTitle(const QString& format) {
    if (format == QLatin1String("video"))
        return QStringLiteral("Video with clean sound");
    if (format == QLatin1String("m4a"))
        return QStringLiteral("Audio only (.m4a)");
    if (format == QLatin1String("wav"))
        return QStringLiteral("Audio only (.wav)");
    return QString();
}

QString StudioLogic::fileName(const QUrl& url) {
    // QFileInfo only takes the path apart, so the file need not exist; a path ending in a slash
    // gives an empty name.
    return QFileInfo(url.isLocalFile() ? url.toLocalFile() : url.path()).fileName();
}

bool StudioLogic::cleanerBusy(const QString& phase) {
    return phase == QLatin1String("Processing") || phase == QLatin1String("Loading") ||
           phase == QLatin1String("Exporting");
}

QString StudioLogic::enumKey(QObject* object, const QString& property) {
    if (!object)
        return QString();
    const QMetaObject* meta = object->metaObject();
    const int index = meta->indexOfProperty(property.toLatin1().constData());
    // A name that is not declared may still be a dynamic property; if it is not, the invalid
    // QVariant turns into an empty string.
    if (index < 0)
        return object->property(property.toLatin1().constData()).toString();
    const QMetaProperty metaProperty = meta->property(index);
    const QVariant value = metaProperty.read(object);
    // A value that matches no key makes valueToKey return null, which becomes an empty string.
    if (metaProperty.isEnumType())
        return QString::fromLatin1(metaProperty.enumerator().valueToKey(value.toInt()));
    return value.toString();
}

QUrl StudioLogic::droppedFile(const QList<QUrl>& urls, const QString& phase) {
    // Checked before the URLs, so a busy cleaner refuses even a valid local file.
    if (cleanerBusy(phase))
        return QUrl();
    // Only files on this computer: the decoder would fetch a dragged web address itself.
    for (const QUrl& url : urls)
        if (url.isLocalFile())
            return url;
    return QUrl();
}

QString StudioLogic::dropHint() { return texts::cleanDropHint(); }

QString StudioLogic::revealTitle() { return texts::revealExport(); }

} // namespace calmora
