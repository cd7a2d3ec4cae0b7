#include "ui/panel/calmora_shell.h"

#include "account/single_instance.h"
#include "app/app_model.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_module.h"
#include "ui/panel/menu_bar_panel.h"
#include "ui/panel/screenshot_tour.h"
#include "ui/studio/studio_window.h"

#include <QApplication>
#include <QLocalSocket>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace calmora {

namespace {

// The panel opens by itself this long after a start by the user.
constexpr int kOpenDelayMs = 600;

int g_signalPipe[2] = {-1, -1};

// Async-signal-safe: one byte into the pipe; the event loop does the rest.
void onTerminationSignal(int signo) {
    const char byte = static_cast<char>(signo);
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

// SIGTERM (logout, kill), SIGINT and SIGHUP quit through the event loop, so that the model's
// shutdown saves the statistics instead of the process dying mid-way.
std::unique_ptr<QSocketNotifier> installSignalQuit(QApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0)
        return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &app, [&app] {
        char buffer[16];
        while (::read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signo, &action, nullptr);
    return notifier;
}

void removeSignalQuit() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    for (int signo : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signo, &action, nullptr);
    for (int& fd : g_signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

// Whether an instance answers on the socket (without asking it anything).
bool instanceIsRunning(const QString& socketPath) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    const bool running = socket.waitForConnected(1000);
    socket.abort();
    return running;
}

} // namespace

void CalmoraShell::prepareEnvironment() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

bool CalmoraShell::launchedAsLoginItem(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--autostart"));
}

int CalmoraShell::run(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("Calmora"));
    QApplication::setDesktopFileName(QStringLiteral("calmora"));
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList arguments = QApplication::arguments().mid(1);
    const bool autostart = launchedAsLoginItem(arguments);

    // One process per user: a later launch re-opens the running one (or hands it its URL); one
    // started by the autostart entry while Calmora already runs just leaves.
    SingleInstance instance;
    if (autostart && instanceIsRunning(SingleInstance::defaultSocketPath()))
        return 0;
    if (!autostart && instance.handOver(arguments))
        return 0;
    if (!instance.listen())
        qWarning("Calmora: another instance could not be reached and this one cannot listen");

    ui::initialize();
    auto engine = std::make_unique<QQmlEngine>();
    ui::registerModule(*engine);
    AppModel& model = AppModel::shared();
    auto panel = std::make_unique<MenuBarPanel>(model, *engine);
    if (!panel->window())
        return 1;
    StudioWindow* studio = StudioWindow::instance();
    studio->setup(engine.get(), {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}});

    // Re-opening the application brings a visible Studio forward, else opens the panel.
    const auto reopen = [&panel, studio] {
        if (QQuickWindow* window = studio->window(); window && window->isVisible()) {
            window->raise();
            window->requestActivate();
            return;
        }
        panel->open();
    };
    QObject::connect(&instance, &SingleInstance::reopenRequested, panel.get(), reopen);
    QObject::connect(&instance, &SingleInstance::urlReceived, &model,
                     [&model](const QUrl& url) { model.account()->handleCallback(url); });
    QObject::connect(&model, &AppModel::panelReopenRequested, panel.get(), [&panel] {
        if (!panel->window()->isVisible())
            panel->open();
    });
    QObject::connect(panel.get(), &MenuBarPanel::studioRequested, studio, &StudioWindow::open);
    QObject::connect(panel.get(), &MenuBarPanel::quitRequested, &app, &QApplication::quit,
                     Qt::QueuedConnection);

    // Every way out runs through aboutToQuit: windows hidden, then the model's one shutdown
    // (statistics saved, engine destroyed) while the event loop still exists.
    QObject::connect(&app, &QApplication::aboutToQuit, &model, [&panel, studio, &model] {
        studio->close();
        panel->hide();
        model.shutdown();
    });
    const std::unique_ptr<QSocketNotifier> signalQuit = installSignalQuit(app);

    model.start();

    std::unique_ptr<ScreenshotTour> tour;
    if (const QString directory = ScreenshotTour::directory(); !directory.isEmpty()) {
        tour = std::make_unique<ScreenshotTour>(model, *panel, directory);
        tour->start(kOpenDelayMs, [&app] { app.quit(); });
    } else if (!autostart) {
        QTimer::singleShot(kOpenDelayMs, panel.get(), [&panel] {
            if (!panel->window()->isVisible())
                panel->open();
        });
    }

    const int code = QApplication::exec();

    // The QML engine and the tray icon go before the QApplication does.
    tour.reset();
    studio->close();
    panel.reset();
    engine.reset();
    removeSignalQuit();
    return code;
}

} // namespace calmora
