#include "ui/studio/studio_tour.h"

#include "cleaner/file_cleaner.h"
#include "ui/studio/studio_notifications.h"
#include "ui/studio/studio_window.h"

#include <QDataStream>
#include <QFile>
#include <QPointer>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <memory>
#include <numbers>

namespace calmora {

namespace {

// Long enough for a page to be built, laid out and drawn.
constexpr int kSettleMs = 1200;
// How long the fixture may take to open and to clean before the page is grabbed as it is.
constexpr int kCleanTimeoutMs = 90000;
constexpr int kPollMs = 100;

// A 4 s recording to clean: a voice-like tone with vibrato over pink-ish noise, 16-bit mono WAV.
bool writeFixture(const QString& path) {
    constexpr int kRate = 48000;
    constexpr int kSamples = kRate * 4;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    const quint32 dataBytes = kSamples * 2;
    out.writeRawData("RIFF", 4);
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(kRate) << quint32(kRate * 2)
        << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << dataBytes;
    QRandomGenerator random(7);
    double pink = 0.0;
    for (int i = 0; i < kSamples; ++i) {
        const double t = double(i) / kRate;
        const double pitch = 180.0 + 25.0 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
        const double syllables = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 2.2 * t);
        const double voice = syllables * (0.35 * std::sin(2.0 * std::numbers::pi * pitch * t) +
                                          0.12 * std::sin(4.0 * std::numbers::pi * pitch * t));
        pink = 0.97 * pink + 0.03 * (random.generateDouble() * 2.0 - 1.0);
        const double sample = std::clamp(voice + 1.5 * pink, -1.0, 1.0);
        out << qint16(std::lround(sample * 32767.0));
    }
    return out.status() == QDataStream::Ok;
}

// What one run of the tour keeps: the fixture's folder lives until the tour ends.
struct Tour {
    StudioGrab grab;
    std::function<void()> done;
    QStringList sections{QStringLiteral("home"), QStringLiteral("clean"),
                         QStringLiteral("composer")};
    QTemporaryDir fixtures;
    int waitedMs = 0;
    bool started = false;
};

void grabNext(std::shared_ptr<Tour> tour);

// The clean page shows a cleaned recording: the fixture is opened, cleaned, and the page grabbed
// once its result is there (or once the wait is over).
void cleanFixture(std::shared_ptr<Tour> tour) {
    StudioWindow* studio = StudioWindow::instance();
    QQuickWindow* window = studio->window();
    auto* cleaner = window ? qobject_cast<FileCleaner*>(
                                 window->property("cleaner").value<QObject*>())
                           : nullptr;
    const QString fixture = tour->fixtures.filePath(QStringLiteral("Team call recording.wav"));
    if (!cleaner || !tour->fixtures.isValid() || !writeFixture(fixture)) {
        qWarning("Calmora screenshot: no cleaned recording for the clean page");
        grabNext(std::move(tour));
        return;
    }
    cleaner->load(QUrl::fromLocalFile(fixture));
    auto* poll = new QTimer(studio);
    poll->setInterval(kPollMs);
    QPointer<FileCleaner> watched = cleaner;
    QObject::connect(poll, &QTimer::timeout, studio, [tour, poll, watched] {
        tour->waitedMs += kPollMs;
        const bool over = !watched || tour->waitedMs >= kCleanTimeoutMs;
        if (!over && !tour->started && watched->phase() == FileCleaner::Phase::Ready) {
            watched->start();
            tour->started = true;
        }
        if (!over && watched->phase() != FileCleaner::Phase::Done &&
            watched->phase() != FileCleaner::Phase::Failed)
            return;
        poll->stop();
        poll->deleteLater();
        if (!watched || watched->phase() != FileCleaner::Phase::Done)
            qWarning("Calmora screenshot: the recording was not cleaned");
        grabNext(tour);
    });
    poll->start();
}

void grabNext(std::shared_ptr<Tour> tour) {
    StudioWindow* studio = StudioWindow::instance();
    if (tour->sections.isEmpty() || !studio->window()) {
        studio->close();
        if (tour->done)
            tour->done();
        return;
    }
    const QString section = tour->sections.takeFirst();
    StudioNotifications::instance()->post(section);
    QTimer::singleShot(kSettleMs, studio, [tour, section] {
        tour->grab(StudioWindow::instance()->window(), QStringLiteral("studio-") + section);
        // The clean page is shown with a result: the home page's grab is followed by cleaning.
        if (tour->sections.value(0) == QLatin1String("clean"))
            cleanFixture(tour);
        else
            grabNext(tour);
    });
}

} // namespace

void runStudioTour(StudioGrab grab, std::function<void()> done) {
    StudioWindow* studio = StudioWindow::instance();
    studio->setRequested(true);
    studio->open();
    auto tour = std::make_shared<Tour>();
    tour->grab = std::move(grab);
    tour->done = std::move(done);
    grabNext(std::move(tour));
}

} // namespace calmora
