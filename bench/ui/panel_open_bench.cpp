// Tray click to the panel's first frame: the time from the tray's click handler
// (MenuBarPanel::toggle, what a Trigger activation runs) until the panel window has presented
// its first frame (frameSwapped), over the started application model on simulated audio. The
// first opening of the process (scene graph and QML items made) is reported apart from the later
// ones (the window hidden in between, as a second click or focus loss does). Goal: 100 ms.
//
// Run: bench/ui/run_ui_bench.sh BUILD_DIR  (under Xvfb with a tray), or by hand with any
// platform: panel_open_bench [openings, default 40]
#include "app/app_model.h"
#include "ui/kit/ui_module.h"
#include "ui/panel/menu_bar_panel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Clock::rep> g_swappedAt{0};

// Runs the event loop until `done` holds or `limitMs` passed; false on the limit.
template <typename Done> bool spin(Done done, int limitMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

} // namespace

int main(int argc, char* argv[]) {
    // A home of its own, so that the user's settings and statistics are left alone.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    if (qEnvironmentVariableIsEmpty("CALMORA_AUDIO_BACKEND"))
        qputenv("CALMORA_AUDIO_BACKEND", "sim");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const int openings = argc > 1 ? std::max(2, std::atoi(argv[1])) : 40;

    calmora::ui::initialize();
    QQmlEngine engine;
    calmora::ui::registerModule(engine);
    calmora::AppModel& model = calmora::AppModel::shared();
    calmora::MenuBarPanel panel(model, engine);
    QQuickWindow* window = panel.window();
    if (window == nullptr) {
        std::fprintf(stderr, "panel_open_bench: the panel could not be built\n");
        return 1;
    }
    // On the render thread with a threaded render loop: only the time is taken there.
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [] { g_swappedAt.store(Clock::now().time_since_epoch().count()); }, Qt::DirectConnection);
    model.start();
    // The model's start settles (devices read, engine being created) before the first click.
    spin([] { return false; }, 2000);

    std::vector<double> warm;
    double cold = 0.0;
    for (int i = 0; i < openings; ++i) {
        g_swappedAt.store(0);
        const Clock::time_point clicked = Clock::now();
        panel.toggle();
        if (!spin([] { return g_swappedAt.load() != 0; }, 10000)) {
            std::fprintf(stderr, "panel_open_bench: no frame within 10 s\n");
            return 1;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(
                Clock::time_point(Clock::duration(g_swappedAt.load())) - clicked)
                .count();
        if (i == 0)
            cold = ms;
        else
            warm.push_back(ms);
        // Frames of the open panel (meter animations) settle, then a click closes it.
        spin([] { return false; }, 300);
        panel.hide();
        spin([] { return false; }, 400); // past the reopen guard of a focus-loss hide
    }
    model.shutdown();

    std::printf("platform %s, tray %s, %d openings\n", qPrintable(QGuiApplication::platformName()),
                panel.hasTray() ? "yes" : "no", openings);
    std::printf("tray click -> first frame, first opening: %.1f ms\n", cold);
    std::printf("tray click -> first frame, later openings: min %.1f, median %.1f, p95 %.1f, "
                "max %.1f ms (goal <= 100 ms)\n",
                percentile(warm, 0.0), percentile(warm, 0.5), percentile(warm, 0.95),
                percentile(warm, 1.0));
    return 0;
}
