// The screenshot tour of the running application, for reviewing the views in both appearances:
// with CALMORA_SCREENSHOT_DIR set, the shell grabs the panel once it has opened
// ("<prefix>-start-<theme>.png") and again once audio is being processed
// ("<prefix>-live-<theme>.png", or after 30 s without), then quits. <prefix> is
// CALMORA_SCREENSHOT_PREFIX ("panel" by default), <theme> "light" or "dark".
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QQuickWindow;

namespace calmora {

class AppModel;
class MenuBarPanel;

// [main]
class ScreenshotTour : public QObject {
    Q_OBJECT

public:
    // The folder named by CALMORA_SCREENSHOT_DIR; empty when the tour is off.
    static QString directory();

    ScreenshotTour(AppModel& model, MenuBarPanel& panel, QString directory,
                   QObject* parent = nullptr);

    // Starts the tour `delayMs` after the panel's first opening; `done` runs at its end.
    void start(int delayMs, std::function<void()> done);

    // Saves the window's current frame as <directory>/<name>-<theme>.png; false on failure.
    bool grab(QQuickWindow* window, const QString& name) const;

private:
    void waitForLive();

    AppModel& m_model;
    MenuBarPanel& m_panel;
    QString m_directory;
    QString m_prefix;
    std::function<void()> m_done;
    QTimer m_poll;
    int m_waitedMs = 0;
};

} // namespace calmora
