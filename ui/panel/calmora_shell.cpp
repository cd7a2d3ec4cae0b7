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

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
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

// After the notifier is gone: default dispositions again, then the pipe closed.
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

// The shell's test hook, on when CALMORA_SHELL_PROBE is set (its tests drive the real binary).
// Reports the shell's life on stderr, one "calmora-probe: <event>" line each, and takes one
// command a line on stdin; the variable's value may name commands to run first, before the start
// rule, separated by commas. Off, it costs nothing.
class ShellProbe : public QObject {
public:
    using Command = std::function<void()>;

    static bool enabled() { return !qEnvironmentVariableIsEmpty("CALMORA_SHELL_PROBE"); }

    static void report(const QString& event) {
        std::fprintf(stderr, "calmora-probe: %s\n", qPrintable(event));
        std::fflush(stderr);
    }

    explicit ShellProbe(std::map<QByteArray, Command> commands)
        : m_commands(std::move(commands)) {}

    // Runs the commands named by the variable, then follows stdin on the event loop.
    void listen() {
        const QStringList first =
            qEnvironmentVariable("CALMORA_SHELL_PROBE").split(u',', Qt::SkipEmptyParts);
        for (const QString& name : first)
            run(name.trimmed().toUtf8());
        const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
        if (flags < 0 || ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) < 0)
            return;
        if (!readInput())
            return;
        m_notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
            if (!readInput())
                m_notifier->setEnabled(false);
        });
    }

private:
    // False at the end of the input.
    bool readInput() {
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0)
                return false;
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            m_pending.append(buffer, n);
            for (qsizetype end = m_pending.indexOf('\n'); end >= 0;
                 end = m_pending.indexOf('\n')) {
                const QByteArray line = m_pending.left(end).trimmed();
                m_pending.remove(0, end + 1);
                run(line);
            }
        }
    }

    void run(const QByteArray& name) {
        if (const auto it = m_commands.find(name); it != m_commands.end())
            it->second();
        else if (!name.isEmpty() && name != "1")
            report(QStringLiteral("unknown command ") + QString::fromUtf8(name));
    }

    std::map<QByteArray, Command> m_commands;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_pending;
};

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
    const bool probing = ShellProbe::enabled();

    // Re-opening the application brings a visible Studio forward, else opens the panel.
    const auto reopen = [&panel, studio, probing] {
        if (QQuickWindow* window = studio->window(); window && window->isVisible()) {
            if (probing)
                ShellProbe::report(QStringLiteral("reopen: studio raised"));
            window->raise();
            window->requestActivate();
            return;
        }
        if (probing)
            ShellProbe::report(QStringLiteral("reopen: panel"));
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
    QObject::connect(&app, &QApplication::aboutToQuit, &model, [&panel, studio, &model, probing] {
        studio->close();
        panel->hide();
        model.shutdown();
        if (probing)
            ShellProbe::report(QStringLiteral("shutdown"));
    });
    std::unique_ptr<QSocketNotifier> signalQuit = installSignalQuit(app);

    std::unique_ptr<ShellProbe> probe;
    if (probing) {
        QQuickWindow* window = panel->window();
        QObject::connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
            if (!visible) {
                ShellProbe::report(QStringLiteral("panel hidden"));
                return;
            }
            const bool tool = window->flags().testFlag(Qt::Tool);
            ShellProbe::report(QStringLiteral("panel shown: %1 \"%2\" at %3,%4 size %5x%6")
                                   .arg(tool ? QStringLiteral("tool") : QStringLiteral("window"),
                                        window->title())
                                   .arg(window->x())
                                   .arg(window->y())
                                   .arg(window->width())
                                   .arg(window->height()));
        });
        const auto reportTray = [&panel] {
            ShellProbe::report(QStringLiteral("tray: ") +
                               (panel->hasTray() ? panel->trayIconName() : QStringLiteral("none")));
        };
        QObject::connect(panel.get(), &MenuBarPanel::trayIconChanged, panel.get(), reportTray);
        reportTray();
        QObject::connect(studio, &StudioWindow::windowChanged, studio, [studio] {
            ShellProbe::report(studio->window() ? QStringLiteral("studio opened")
                                                : QStringLiteral("studio closed"));
        });
        // The commands act as the user would: the panel's and the tray's entries, the windows'
        // close buttons.
        probe = std::make_unique<ShellProbe>(std::map<QByteArray, ShellProbe::Command>{
            {"open", [&panel] { panel->open(); }},
            {"close-panel", [&panel] { panel->window()->close(); }},
            {"studio", [&panel] { emit panel->studioRequested(); }},
            {"close-studio",
             [studio] {
                 if (QQuickWindow* studioWindow = studio->window())
                     studioWindow->close();
             }},
            {"quit", [&panel] { emit panel->quitRequested(); }},
            {"ping", [] { ShellProbe::report(QStringLiteral("pong")); }},
            {"tray-geometry",
             [&panel] {
                 const QRect r = panel->trayGeometry();
                 ShellProbe::report(QStringLiteral("tray geometry: %1,%2 %3x%4")
                                        .arg(r.x())
                                        .arg(r.y())
                                        .arg(r.width())
                                        .arg(r.height()));
             }},
        });
    }

    model.start();
    if (probing)
        ShellProbe::report(QStringLiteral("started"));

    std::unique_ptr<ScreenshotTour> tour;
    if (const QString directory = ScreenshotTour::directory(); !directory.isEmpty()) {
        tour = std::make_unique<ScreenshotTour>(model, *panel, directory);
        tour->start(kOpenDelayMs, [&app] { app.quit(); });
    } else {
        // The first commands run before the start rule can see the panel.
        if (probe)
            probe->listen();
        QTimer::singleShot(kOpenDelayMs, panel.get(), [&panel, autostart, probing] {
            const bool open = !autostart && !panel->window()->isVisible();
            if (probing)
                ShellProbe::report(QStringLiteral("start rule: ") +
                                   (autostart  ? QStringLiteral("login item")
                                    : open     ? QStringLiteral("open")
                                               : QStringLiteral("already open")));
            if (open)
                panel->open();
        });
    }

    const int code = QApplication::exec();

    // The QML engine and the tray icon go before the QApplication does.
    probe.reset();
    tour.reset();
    studio->close();
    panel.reset();
    engine.reset();
    signalQuit.reset();
    removeSignalQuit();
    if (probing)
        ShellProbe::report(QStringLiteral("exit %1").arg(code));
    return code;
}

} // namespace calmora
