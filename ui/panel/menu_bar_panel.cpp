/*
 * Builds the panel window from QML and shows it in one of two modes: a frameless tool window
 * beside the tray icon, or an ordinary window when there is no tray. Without a tray at start, a
 * timer keeps looking and switches the mode once one appears. Opening goes through place and then
 * show, raise and activate, while tray clicks go through toggle. In tray mode a loss of focus
 * hides the panel and starts a clock that toggle consults. If the QML fails to build, the window
 * stays null.
 */
#include "ui/panel/menu_bar_panel.h"

#include "app/app_model.h"
#include "ui/kit/icon_provider.h"
#include "ui/kit/menu_actions.h"
#include "ui/kit/platform_texts.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>

#include <algorithm>

namespace calmora {

namespace {

constexpr int kGapPx = 4;
constexpr qint64 kReopenGuardMs = 300;
constexpr int kTrayPollMs = 5000;

QIcon trayIcon(const QString& name) {
    QIcon icon;
    // One pixmap per size lets QIcon pick a close match instead of scaling a single image.
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(renderIcon(name, QSize(size, size), QColor())));
    return icon;
}

} // namespace

// Centres the panel on the anchor, below it in the upper half of the screen and above it
// otherwise, then clamps it to the available area. Example: a 24x24 icon at 1800,0 on a 1920 px
// wide screen with a 360 px wide panel gives x = 1811 - 180 = 1631, clamped to 1560, and y = 23 +
// 1 + 4 = 28.
QPoint panelPlacement(const QRect& anchor, const QSize& panel, const QRect& screen,
                      const QRect& available) {
    const bool topBar = anchor.center().y() < screen.center().y();
    int x = anchor.center().x() - panel.width() / 2;
    int y = topBar ? anchor.bottom() + 1 + kGapPx : anchor.top() - kGapPx - panel.height();
    // The inner max keeps the upper bound from dropping below the lower one, which std::clamp
    // forbids; a panel wider than the area is aligned to its left edge.
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - panel.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - panel.height()));
    return {x, y};
}

MenuBarPanel::MenuBarPanel(AppModel& model, QQmlEngine& engine, bool forceNoTray, QObject* parent)
    : QObject(parent), m_model(model), m_forceNoTray(forceNoTray) {
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Calmora/panel/PanelWindow.qml")));
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}});
    m_window.reset(qobject_cast<QQuickWindow*>(object));
    if (!m_window) {
        qWarning("Calmora: the panel could not be built: %s", qPrintable(component.errorString()));
        // The root may exist without being a QQuickWindow, and then nothing else owns it; deleting
        // null does nothing.
        delete object;
        return;
    }
    connect(m_window.get(), &QWindow::visibleChanged, this,
            [this](bool visible) { m_model.setPanelVisible(visible); });
    connect(m_window.get(), &QWindow::activeChanged, this, &MenuBarPanel::onActiveChanged);
    // These signals are declared in QML and have no C++ member pointers, hence the connections by
    // name.
    connect(m_window.get(), SIGNAL(hideRequested()), this, SLOT(hide()));
    connect(m_window.get(), SIGNAL(studioRequested()), this, SIGNAL(studioRequested()));
    connect(m_window.get(), SIGNAL(quitRequested()), this, SIGNAL(quitRequested()));

    if (!m_forceNoTray && QSystemTrayIcon::isSystemTrayAvailable())
        createTray();
    // Comes after createTray because the window flags depend on whether m_tray exists.
    applyWindowMode();
    if (!m_tray && !m_forceNoTray) {
        m_trayPoll.setInterval(kTrayPollMs);
        connect(&m_trayPoll, &QTimer::timeout, this, &MenuBarPanel::pollForTray);
        m_trayPoll.start();
    }
}

MenuBarPanel::~MenuBarPanel() {
    m_trayPoll.stop();
    // Hidden while the connections still stand, so the model hears that the panel is no longer
    // visible.
    if (m_window)
        m_window->hide();
    m_tray.reset();
    m_trayMenu.reset();
}

void MenuBarPanel::createTray() {
    m_tray = std::make_unique<QSystemTrayIcon>();
    m_trayMenu = std::make_unique<QMenu>();
    m_trayMenu->addAction(MenuActions::escapedTitle(texts::trayOpen()), this, &MenuBarPanel::open);
    m_trayMenu->addAction(MenuActions::escapedTitle(texts::trayStudio()), this,
                          &MenuBarPanel::studioRequested);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(MenuActions::escapedTitle(texts::trayQuit()), this,
                          &MenuBarPanel::quitRequested);
    // The tray icon does not take ownership of the menu, so m_trayMenu keeps it alive and the
    // destructor releases it after the icon.
    m_tray->setContextMenu(m_trayMenu.get());
    m_tray->setToolTip(QStringLiteral("Calmora"));
    connect(m_tray.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    // Kept for place(), which needs a position when the tray reports no geometry.
                    m_clickPos = QCursor::pos();
                    toggle();
                }
            });
    connect(&m_model, &AppModel::isCleaningChanged, this, &MenuBarPanel::updateTrayIcon);
    updateTrayIcon();
    m_tray->show();
}

void MenuBarPanel::updateTrayIcon() {
    if (!m_tray)
        return;
    const QString name = m_model.isCleaning() ? QStringLiteral("MenuBarOn")
                                              : QStringLiteral("MenuBarOff");
    // Skips rendering six pixmaps and emitting the signal when the state maps to the same icon.
    if (name == m_iconName)
        return;
    m_iconName = name;
    m_tray->setIcon(trayIcon(name));
    emit trayIconChanged();
}

void MenuBarPanel::applyWindowMode() {
    if (!m_window)
        return;
    // The flags are changed while the window is hidden, because window managers commonly read them
    // when a window is mapped; a visible panel is then reopened at the place its new mode calls
    // for.
    const bool wasVisible = m_window->isVisible();
    if (wasVisible)
        m_window->hide();
    if (m_tray)
        m_window->setFlags(Qt::Tool | Qt::FramelessWindowHint);
    else
        m_window->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint);
    m_placedOnce = false;
    if (wasVisible)
        open();
}

void MenuBarPanel::pollForTray() {
    if (m_tray || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    // Stopped first, so the tray is created once; the window mode follows because it reads m_tray.
    m_trayPoll.stop();
    createTray();
    applyWindowMode();
}

QRect MenuBarPanel::trayGeometry() const {
    return m_tray ? m_tray->geometry() : QRect();
}

void MenuBarPanel::place() {
    const QSize size = m_window->size();
    if (m_tray) {
        QRect anchor = m_tray->geometry();
        // Some trays give no icon geometry. The last click then serves as a 1x1 anchor, or the
        // pointer's current position if no click was recorded.
        if (!anchor.isValid() || anchor.isEmpty()) {
            const QPoint at = m_clickPos.isNull() ? QCursor::pos() : m_clickPos;
            anchor = QRect(at, QSize(1, 1));
        }
        // Null when the point lies on no screen, hence the fallback to the primary one.
        QScreen* screen = QGuiApplication::screenAt(anchor.center());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (!screen)
            return;
        m_window->setPosition(
            panelPlacement(anchor, size, screen->geometry(), screen->availableGeometry()));
        return;
    }
    if (m_placedOnce)
        return; // an ordinary window stays where the user left it
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        m_window->setPosition(available.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    m_placedOnce = true;
}

void MenuBarPanel::open() {
    if (!m_window)
        return;
    place();
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void MenuBarPanel::hide() {
    if (m_window && m_window->isVisible())
        m_window->hide();
}

void MenuBarPanel::toggle() {
    if (!m_window)
        return;
    if (m_window->isVisible()) {
        hide();
        return;
    }
    // Clicking the tray icon can take focus from the panel and hide it before the click arrives
    // here. A click 50 ms after that hide is therefore ignored, as it was meant to close the
    // panel; from 300 ms on it opens it.
    if (m_sinceAutoHide.isValid() && m_sinceAutoHide.elapsed() < kReopenGuardMs)
        return;
    open();
}

void MenuBarPanel::onActiveChanged() {
    // Only a tray panel closes on losing focus; an ordinary window stays, and so does a panel
    // whose own menu is open.
    if (!m_tray || !m_window || m_window->isActive() || !m_window->isVisible() || menuIsOpen())
        return;
    // Started only here, so after a hide through hide() this clock does not delay the next click.
    m_sinceAutoHide.start();
    m_window->hide();
}

} // namespace calmora
