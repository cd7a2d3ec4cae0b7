// The Studio window's life: created when the user asks for it, destroyed when closed, so
// nothing of it runs while it is closed.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace calmora {

// [main] QML singleton `StudioWindow`.
class StudioWindow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // Set by the panel's Studio entry just before it opens the window; cleared when it closes.
    Q_PROPERTY(bool requested READ requested WRITE setRequested NOTIFY requestedChanged)

public:
    static StudioWindow* instance();
    static StudioWindow* create(QQmlEngine*, QJSEngine*);

    // The engine and the initial properties ("model") the window is built with.
    void setup(QQmlEngine* engine, const QVariantMap& properties);

    bool requested() const { return m_requested; }
    void setRequested(bool requested);

    // The open Studio window, or null.
    QQuickWindow* window() const { return m_window; }

    // Opens the window as the user asked for it: `requested`, built when needed, shown, raised
    // and activated.
    Q_INVOKABLE void open();
    // Whether a Studio window exists (it is destroyed when closed).
    Q_INVOKABLE bool isOpen() const { return !m_window.isNull(); }
    // Closes (and so destroys) the window.
    Q_INVOKABLE void close();
    // The window was shown: one shown without `requested` is closed on the next turn.
    void didAppear();

signals:
    void requestedChanged();
    void windowChanged();

private:
    explicit StudioWindow(QObject* parent = nullptr);

    QPointer<QQmlEngine> m_engine;
    QVariantMap m_properties;
    QPointer<QQuickWindow> m_window;
    bool m_requested = false;
};

} // namespace calmora
