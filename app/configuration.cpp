/*
 * Turns the compiled-in character arrays into Qt strings and URLs, and finds or creates the folder
 * for the application's own files. The backend address goes through backendUrlFrom(), so callers
 * of url() get an absolute http(s) URL or a fixed placeholder; the website address is parsed once
 * and kept.
 */
#include "app/configuration.h"

#include "app/configuration_values.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>

namespace calmora {

namespace values = configuration_values;

QString Calmora::Supabase::urlString() {
    return QString::fromUtf8(values::kSupabaseUrl);
}

QUrl Calmora::Supabase::url() {
    return backendUrlFrom(urlString());
}

QString Calmora::Supabase::publishableKey() {
    return QString::fromUtf8(values::kSupabaseKey);
}

bool Calmora::Supabase::isConfigured() {
    return values::kSupabaseUrl[0] != '\0' && values::kSupabaseKey[0] != '\0';
}

QString Calmora::googleClientID() {
    return QString::fromUtf8(values::kGoogleClientId);
}

QUrl Calmora::websiteURL() {
    static const QUrl url(QString::fromUtf8(values::kWebsiteUrl), QUrl::StrictMode);
    return url;
}

QUrl backendUrlFrom(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme(); // QUrl keeps schemes in lower case
    // isValid() alone is not enough: "example.com" parses as a valid relative URL without scheme
    // or host.
    if (url.isValid() && (scheme == u"https" || scheme == u"http") && !url.host().isEmpty()) {
        return url;
    }
    return QUrl(QStringLiteral("https://unconfigured.invalid/"));
}

QString appSupportDirectory() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString path = base + QStringLiteral("/Calmora");
    if (!QFileInfo::exists(path) && QDir().mkpath(base)) {
        // Owner-only from the start: session and statistics files live here.
        const QByteArray native = QFile::encodeName(path);
        // mkpath() made only the parents; the last folder needs mkdir() to have its mode set at
        // creation. A folder that already exists keeps the mode it has.
        if (::mkdir(native.constData(), 0700) == 0) {
            ::chmod(native.constData(), 0700); // whatever the umask left
        }
    }
    return path;
}

} // namespace calmora
