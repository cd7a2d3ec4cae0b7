// The tray icon and the panel window it opens.
//
// With a system tray (StatusNotifierItem or XEmbed) the panel is a frameless tool window (no
// taskbar entry; it takes the keyboard for the e-mail form but grabs no input) placed at the
// icon: under a top bar, above a bottom one, inside the screen's available area. It hides on
// Escape and when it loses activation (not while one of its menus is open); a tray click in the
// 300 ms after such a hide leaves it hidden (it was that click that hid it).
//
// Without a tray (stock GNOME, a bare X server, offscreen) the panel is an ordinary window
// "Calmora" with a taskbar entry; closing it hides it. A tray that appears later takes over.
//
// The window's visibility is the one place that sets AppModel.panelVisible, so every way of
// hiding it (focus loss, Escape, tray, close) stops the level meters.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QTimer>

#include <memory>

class QMenu;
class QQmlEngine;
class QQuickWindow;
class QSystemTrayIcon;

namespace calmora {

class AppModel;

// Where the panel's top-left corner goes: centred under (top bar) or above (bottom bar) the
// anchor, 4 px away, kept inside `available`. The bar is at the top when the anchor lies in the
// upper half of `screen`.
QPoint panelPlacement(const QRect& anchor, const QSize& panel, const QRect& screen,
                      const QRect& available);

// [main]
class MenuBarPanel : public QObject {
    Q_OBJECT

public:
    // Builds the hidden panel window over `model` in `engine` and, when the desktop has a
    // tray, the tray icon. `forceNoTray` acts as if there were none (tests).
    MenuBarPanel(AppModel& model, QQmlEngine& engine, bool forceNoTray = false,
                 QObject* parent = nullptr);
    ~MenuBarPanel() override;

    QQuickWindow* window() const { return m_window.get(); }
    bool hasTray() const { return m_tray != nullptr; }
    // The tray's icon name, "MenuBarOn" or "MenuBarOff"; empty without a tray.
    QString trayIconName() const { return m_iconName; }
    // Where the tray shows the icon, in screen coordinates; empty until the tray has placed it.
    QRect trayGeometry() const;

public slots:
    // Shows the panel (placed at the tray, or as a normal window) and activates it.
    void open();
    void hide();
    // A tray click: hides an open panel, opens a closed one.
    void toggle();

signals:
    void studioRequested();
    void quitRequested();
    // The tray shows another icon (trayIconName()), or a tray appeared.
    void trayIconChanged();

private:
    void createTray();
    void updateTrayIcon();
    void applyWindowMode();
    void place();
    void onActiveChanged();
    void pollForTray();

    AppModel& m_model;
    bool m_forceNoTray = false;
    std::unique_ptr<QQuickWindow> m_window;
    // Not parented to the application: a tray icon destroyed with QApplication crashes at exit.
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QMenu> m_trayMenu;
    QString m_iconName;
    QPoint m_clickPos;
    QElapsedTimer m_sinceAutoHide;
    QTimer m_trayPoll;
    bool m_placedOnce = false;
};

} // namespace calmora
