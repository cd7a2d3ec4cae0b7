/*
 * Provides the one shared object through which a section change is broadcast to C++ and QML alike.
 * post emits whatever it is given, and sectionName is the separate step that turns such a value
 * into a known name or an empty string.
 */
#include "ui/studio/studio_notifications.h"

#include <QCoreApplication>
#include <QJSEngine>

namespace calmora {

StudioNotifications* StudioNotifications::instance() {
    // Parented to the application object, which deletes it, so use it only while that object
    // exists.
    static StudioNotifications* notifications =
        new StudioNotifications(QCoreApplication::instance());
    return notifications;
}

StudioNotifications* StudioNotifications::create(QQmlEngine*, QJSEngine*) {
    StudioNotifications* notifications = instance();
    // Without this the QML engine could delete the shared instance when it goes away.
    QJSEngine::setObjectOwnership(notifications, QJSEngine::CppOwnership);
    return notifications;
}

StudioNotifications::StudioNotifications(QObject* parent) : QObject(parent) {}

QString StudioNotifications::sectionName(const QVariant& section) {
    // The order must match the Section enum, whose values index this list.
    static const QStringList names = {QStringLiteral("home"), QStringLiteral("clean"),
                                      QStringLiteral("composer")};
    const int type = section.typeId();
    if (type == QMetaType::QString) {
        const QString text = section.toString();
        return names.contains(text) ? text : QString();
    }
    // Enum values reach here as numbers from QML and as the enum from C++; a double such as
    // 1.5 or a number out of range is no section.
    if (type == QMetaType::Int || type == QMetaType::Double || type == QMetaType::LongLong ||
        section.metaType() == QMetaType::fromType<Section>()) {
        bool ok = false;
        const double value = section.toDouble(&ok);
        if (section.metaType() == QMetaType::fromType<Section>())
            return names.value(static_cast<int>(section.value<Section>()));
        // The range is tested before the cast to int, so the cast cannot overflow: 2.0 gives
        // "composer", 3 gives "".
        if (ok && value >= 0 && value < static_cast<double>(names.size()) &&
            value == static_cast<int>(value))
            return names.at(static_cast<int>(value));
    }
    return QString();
}

void StudioNotifications::post(const QVariant& section) { emit calmoraShowStudioSection(section); }

} // namespace calmora
