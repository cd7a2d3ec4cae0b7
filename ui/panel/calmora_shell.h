// The application's outermost layer: one process per user, the tray panel, the model's start
// and its one shutdown on every way out (Quit, Ctrl+Q, the tray, SIGTERM, SIGINT, SIGHUP).
#pragma once

#include <QStringList>

class QApplication;

namespace calmora {

// [main] What app/main.cpp calls.
class CalmoraShell {
public:
    // Before the QApplication exists: the X11 platform when an X server is there and no platform
    // was chosen (Wayland clients cannot place their windows), the FFmpeg media backend.
    static void prepareEnvironment();

    // Runs the application until it quits; returns the exit code. A later launch hands over to
    // the running instance and returns 0 at once.
    static int run(QApplication& app);

    // "--autostart": started by the desktop's autostart entry (the panel stays closed).
    static bool launchedAsLoginItem(const QStringList& arguments);
};

} // namespace calmora
