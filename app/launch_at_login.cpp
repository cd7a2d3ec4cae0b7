/*
 * Switches launch at login on and off by writing or deleting one desktop entry file, and reads
 * that file to tell whether it is on. The answer is not cached: isEnabled() reads the file at
 * entryPath() on each call, so changes made outside this program are seen. The command line passes
 * through execValue(), which quotes the arguments one by one and then escapes the joined text.
 */
#include "app/launch_at_login.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace calmora {
namespace {

constexpr const char* kEntryName = "com.calmora.Calmora.desktop";

// Quoting inside one argument (the Exec key's own rules).
QString quoteArgument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        // Inside double quotes these four keep a special meaning, while spaces do not: /opt/my
        // $app becomes "/opt/my \$app".
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        if (c == u'%') quoted += u'%'; // a literal percent sign is written "%%"
        quoted += c;
    }
    quoted += u'"';
    return quoted;
}

// The file format's escapes for a string value.
QString escapeString(const QString& value) {
    QString escaped;
    escaped.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case u'\\': escaped += QStringLiteral("\\\\"); break;
        case u'\n': escaped += QStringLiteral("\\n"); break;
        case u'\t': escaped += QStringLiteral("\\t"); break;
        case u'\r': escaped += QStringLiteral("\\r"); break;
        default: escaped += c;
        }
    }
    return escaped;
}

} // namespace

// Needs the QCoreApplication to exist already, since applicationFilePath() depends on it.
LaunchAtLogin::LaunchAtLogin()
    : LaunchAtLogin(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                        QStringLiteral("/autostart"),
                    QCoreApplication::applicationFilePath()) {}

LaunchAtLogin::LaunchAtLogin(QString autostartDirectory, QString programPath)
    : m_directory(std::move(autostartDirectory)), m_programPath(std::move(programPath)) {}

QString LaunchAtLogin::entryPath() const {
    return m_directory + u'/' + QLatin1String(kEntryName);
}

QString LaunchAtLogin::execValue(const QStringList& arguments) {
    QStringList quoted;
    for (const QString& argument : arguments) quoted << quoteArgument(argument);
    // Quoting comes first because a reader undoes the file's string escapes before it splits the
    // arguments. A dollar sign becomes \$ and then \\$; a backslash ends up as four.
    return escapeString(quoted.join(u' '));
}

bool LaunchAtLogin::isEnabled() const {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly)) return false;
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        // Keys in other groups, such as desktop actions, do not count.
        if (!inEntry) continue;
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0) continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("Hidden") && value == QLatin1String("true")) return false;
        if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false"))
            return false;
    }
    // Reached when neither key switches the entry off; which program Exec names is not looked at.
    return true;
}

bool LaunchAtLogin::setEnabled(bool enabled, QString* error) {
    if (!enabled) {
        QFile file(entryPath());
        if (!file.exists() || file.remove()) return true;
        if (error) *error = file.errorString();
        return false;
    }
    if (!QDir().mkpath(m_directory)) {
        if (error) *error = QStringLiteral("Cannot create the folder %1").arg(m_directory);
        return false;
    }
    // The whole file is rewritten, so a Hidden=true from an old entry is gone after enabling.
    // arg() runs once, so a percent sign in the path is not taken for a placeholder.
    const QString text =
        QStringLiteral("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Calmora\n"
                       "Exec=%1\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n")
            .arg(execValue({m_programPath, QStringLiteral("--autostart")}));
    QSaveFile file(entryPath());
    // The tests run left to right, so commit() is not reached after a failed open or write, and an
    // existing entry then stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace calmora
