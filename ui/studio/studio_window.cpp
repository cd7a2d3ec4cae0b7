/*
 * Builds one Quick window from QML on demand and drops it once it is hidden. setup() has to supply
 * the engine first: without it, open() sets the flag and shows nothing. Hiding the window, through
 * close() or otherwise, runs the handler connected in open(), which clears the flag and the
 * pointer.
 */
#include "ui/studio/studio_window.h"

#include "ui/studio/preview_player.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTimer>

namespace calmora {

StudioWindow* StudioWindow::instance() {
    static StudioWindow* studio = new StudioWindow(QCoreApplication::instance());
    return studio;
}

StudioWindow* StudioWindow::create(QQmlEngine*, QJSEngine*) {
    StudioWindow* studio = instance();
    // The QML engine would otherwise own the object returned here and delete it, though C++
    // callers of instance() share it.
    QJSEngine::setObjectOwnership(studio, QJSEngine::CppOwnership);
    return studio;
}

StudioWindow::StudioWindow(QObject* parent) : QObject(parent) {
    // Preview files are the user's audio: what a crashed run left is removed at start.
    PreviewPlayer::removeLeftovers();
}

void StudioWindow::setup(QQmlEngine* engine, const QVariantMap& properties) {
    m_engine = engine;
    m_properties = properties;
}

void StudioWindow::setRequested(bool requested) {
    if (requested == m_requested)
        return;
    m_requested = requested;
    emit requestedChanged();
}

void StudioWindow::open() {
    // Comes before show(), because didAppear() closes a window that appears while the flag is
    // false.
    setRequested(true);
    if (!m_window && m_engine) {
        QQmlComponent component(m_engine,
                                QUrl(QStringLiteral("qrc:/qt/qml/Calmora/studio/StudioView.qml")));
        if (!component.isReady()) {
            // Qt 6.4 crashes when asked to create from a component that failed to compile.
            qWarning("Calmora: the Studio could not be built: %s",
                     qPrintable(component.errorString()));
            return;
        }
        QObject* object = component.createWithInitialProperties(m_properties);
        m_window = qobject_cast<QQuickWindow*>(object);
        if (!m_window) {
            qWarning("Calmora: the Studio could not be built: %s",
                     qPrintable(component.errorString()));
            // The root object was created but is not a QQuickWindow; if creation itself failed,
            // this deletes null, which does nothing.
            delete object;
            return;
        }
        // Destroyed on close, so that the next open starts afresh and nothing runs meanwhile.
        connect(m_window, &QWindow::visibleChanged, this, [this](bool visible) {
            if (visible || !m_window)
                return;
            setRequested(false);
            // The window is still emitting visibleChanged, so deletion waits for the event loop.
            // Clearing the pointer now makes isOpen() false at once and lets open() build a new
            // window.
            m_window->deleteLater();
            m_window = nullptr;
            emit windowChanged();
        });
        emit windowChanged();
    }
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
    didAppear();
}

void StudioWindow::close() {
    if (m_window)
        m_window->close();
}

void StudioWindow::didAppear() {
    if (m_requested)
        return;
    QTimer::singleShot(0, this, [this] { close(); });
}

} // namespace calmora
