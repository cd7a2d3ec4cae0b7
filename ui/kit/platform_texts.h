// The user-visible texts that differ on this platform from the other desktop the product ships
// on: every one of them lives here, for the panel and the Studio alike.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace calmora::texts {

// Driver card, driver not installed.
inline const QString driverInstallMessage() {
    return QStringLiteral("Adds \u201CCalmora Microphone\u201D to your computer. No password needed.");
}
// Driver card, driver installed but not loaded by the sound server.
inline const QString driverNotLoadedMessage() {
    return QStringLiteral("The driver is installed but the sound server hasn't loaded it yet. "
                          "Reinstalling reloads it, which takes a second.");
}
// Permission card (no settings button: there is no settings pane to open).
inline const QString permissionMessage() {
    return QStringLiteral("Calmora needs to hear your mic to clean it. Allow microphone access "
                          "for Calmora in your system settings.");
}
// Usage hint while the virtual microphone is the default input.
inline const QString defaultMicHint() {
    return QStringLiteral("Calmora Microphone is your computer's default mic, so most apps use "
                          "it automatically.");
}
// The quit shortcut as the panel names it.
inline const QString quitShortcut() { return QStringLiteral("Ctrl+Q"); }
// The tray icon's context menu.
inline const QString trayOpen() { return QStringLiteral("Open Calmora"); }
inline const QString trayStudio() { return QStringLiteral("Calmora Studio"); }
inline const QString trayQuit() { return QStringLiteral("Quit"); }
// Studio, clean page: under the drop zone's heading.
inline const QString cleanDropHint() {
    return QStringLiteral("MP4, MOV, M4A, MP3, WAV and more. Everything is processed on this "
                          "computer.");
}
// Studio, clean page: the link that shows an export in the file manager.
inline const QString revealExport() { return QStringLiteral("Show in folder"); }

} // namespace calmora::texts

namespace calmora {

// [main] QML singleton `PlatformTexts` with the texts above.
class PlatformTexts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString driverInstallMessage READ driverInstallMessage CONSTANT)
    Q_PROPERTY(QString driverNotLoadedMessage READ driverNotLoadedMessage CONSTANT)
    Q_PROPERTY(QString permissionMessage READ permissionMessage CONSTANT)
    Q_PROPERTY(QString defaultMicHint READ defaultMicHint CONSTANT)
    Q_PROPERTY(QString quitShortcut READ quitShortcut CONSTANT)

public:
    using QObject::QObject;
    static QString driverInstallMessage() { return texts::driverInstallMessage(); }
    static QString driverNotLoadedMessage() { return texts::driverNotLoadedMessage(); }
    static QString permissionMessage() { return texts::permissionMessage(); }
    static QString defaultMicHint() { return texts::defaultMicHint(); }
    static QString quitShortcut() { return texts::quitShortcut(); }
};

} // namespace calmora
