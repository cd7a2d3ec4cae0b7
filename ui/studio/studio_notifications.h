// The Studio's sections and the one notification that switches between them, sent by pages
// ("Edit presets", "Try it on a file") and received by the Studio's root view.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace calmora {

// [main] QML singleton `StudioNotifications`; one instance for C++ and every QML engine.
class StudioNotifications : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    // Raw values "home", "clean", "composer".
    enum Section { Home, Clean, Composer };
    Q_ENUM(Section)

    static StudioNotifications* instance();
    static StudioNotifications* create(QQmlEngine*, QJSEngine*);

    // The raw value of a section given as its raw text or its enum value; "" for anything else.
    Q_INVOKABLE static QString sectionName(const QVariant& section);

    // Sends calmoraShowStudioSection with `section` as given: receivers ignore what is no
    // section.
    Q_INVOKABLE void post(const QVariant& section);

signals:
    void calmoraShowStudioSection(const QVariant& section);

private:
    explicit StudioNotifications(QObject* parent = nullptr);
};

} // namespace calmora
