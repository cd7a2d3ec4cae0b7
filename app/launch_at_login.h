// Launch at login through an XDG autostart entry: "<autostart dir>/com.calmora.Calmora.desktop",
// whose Exec line runs this program with "--autostart".
//
// The entry counts as enabled when the file exists and neither hides itself ("Hidden=true") nor
// is switched off ("X-GNOME-Autostart-enabled=false"), as desktop sessions read it.
#pragma once

#include <QString>
#include <QStringList>

namespace calmora {

class LaunchAtLogin {
public:
    // The user's autostart folder ($XDG_CONFIG_HOME/autostart) and this program's path.
    LaunchAtLogin();
    LaunchAtLogin(QString autostartDirectory, QString programPath);

    QString entryPath() const;

    // [main] Whether the entry is there and enabled.
    bool isEnabled() const;

    // [main] Writes the entry (atomically, creating the folder) or removes it (an absent entry is
    // success). False with a user-readable reason in `error` when the file system refuses.
    bool setEnabled(bool enabled, QString* error);

    // The Exec value that runs `arguments` (program first) exactly, quoted and escaped for a
    // desktop entry: every argument in double quotes with '"', '`', '$' and '\' escaped by a
    // backslash, '%' doubled, then the string escapes of the file format applied to the whole.
    static QString execValue(const QStringList& arguments);

private:
    QString m_directory;
    QString m_programPath;
};

} // namespace calmora
