/*
 * Drives the running panel through a timed sequence and saves window grabs as PNG files. start()
 * opens the panel after a delay, grabs it once it has settled and starts the poll timer;
 * waitForLive() then runs on each tick until audio is processed or time runs out, and finishes
 * with the `done` callback. The waited time is never reset, so one object serves one tour.
 */
#include "ui/panel/screenshot_tour.h"

#include "app/app_model.h"
#include "ui/kit/theme.h"
#include "ui/panel/menu_bar_panel.h"
#include "ui/studio/studio_tour.h"

#include <QDir>
#include <QImage>
#include <QQuickWindow>

namespace calmora {

namespace {

constexpr int kPollMs = 250;
constexpr int kLiveTimeoutMs = 30000;
// Long enough for the meters to show a level and their 50 ms animation to settle.
constexpr int kLiveSettleMs = 1500;

} // namespace

QString ScreenshotTour::directory() { return qEnvironmentVariable("CALMORA_SCREENSHOT_DIR"); }

ScreenshotTour::ScreenshotTour(AppModel& model, MenuBarPanel& panel, QString directory,
                               QObject* parent)
    : QObject(parent), m_model(model), m_panel(panel), m_directory(std::move(directory)),
      m_prefix(qEnvironmentVariable("CALMORA_SCREENSHOT_PREFIX", QStringLiteral("panel"))) {
    // Only configured here; the timer starts after the first grab in start().
    m_poll.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, &ScreenshotTour::waitForLive);
}

bool ScreenshotTour::grab(QQuickWindow* window, const QString& name) const {
    if (!window)
        return false;
    // The result is not checked, because a folder that could not be made shows up as a failed save
    // below.
    QDir().mkpath(m_directory);
    const QImage image = window->grabWindow();
    const QString theme = Theme::instance()->dark() ? QStringLiteral("dark")
                                                    : QStringLiteral("light");
    const QString path = QDir(m_directory).filePath(QStringLiteral("%1-%2.png").arg(name, theme));
    const bool saved = !image.isNull() && image.save(path);
    qInfo("Calmora screenshot %s: %s", qPrintable(path), saved ? "saved" : "failed");
    return saved;
}

void ScreenshotTour::start(int delayMs, std::function<void()> done) {
    m_done = std::move(done);
    QTimer::singleShot(delayMs, this, [this] {
        m_panel.open();
        QTimer::singleShot(kLiveSettleMs, this, [this] {
            grab(m_panel.window(), m_prefix + QStringLiteral("-start"));
            m_poll.start();
        });
    });
}

void ScreenshotTour::waitForLive() {
    // Counts ticks rather than clock time: 30000 / 250 = 120 ticks until the wait is given up.
    m_waitedMs += kPollMs;
    if (!m_model.isProcessing() && m_waitedMs < kLiveTimeoutMs)
        return;
    m_poll.stop();
    // The panel hides when it loses activation, which may have happened during the wait.
    if (!m_panel.window()->isVisible())
        m_panel.open();
    QTimer::singleShot(kLiveSettleMs, this, [this] {
        // Tested again after settling: on a timeout without audio, or if processing has stopped
        // since, no live picture is saved.
        if (m_model.isProcessing())
            grab(m_panel.window(), m_prefix + QStringLiteral("-live"));
        // Calling an empty std::function would throw, hence the test of m_done.
        const auto finish = [this] {
            if (m_done)
                m_done();
        };
        // The Studio's pages once, in the default run.
        if (m_prefix == QLatin1String("panel"))
            runStudioTour([this](QQuickWindow* window, const QString& name) {
                return grab(window, name);
            }, finish);
        else
            finish();
    });
}

} // namespace calmora
