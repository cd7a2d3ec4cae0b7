// Compiled-in configuration: where the auth backend lives and its key, the Google OAuth client id,
// the product website; and the folder of the application's own files.
//
// The values are chosen when the build is configured (CALMORA_SUPABASE_URL, CALMORA_SUPABASE_KEY,
// CALMORA_GOOGLE_CLIENT_ID, CALMORA_WEBSITE_URL). With the backend URL or key empty the
// application runs without the sign-in gate; with the Google client id empty, Google sign-in uses
// the backend's hosted flow. [any thread]
#pragma once

#include <QString>
#include <QUrl>

namespace calmora {

struct Calmora { // no instances
    Calmora() = delete;

    struct Supabase {
        Supabase() = delete;

        // Base URL of the auth backend as configured; may be empty or not parse.
        static QString urlString();
        // urlString() parsed by backendUrlFrom(): the placeholder https://unconfigured.invalid/
        // when it is not an absolute http(s) URL with a host.
        static QUrl url();
        static QString publishableKey();
        // The backend counts as configured exactly when urlString() and publishableKey() are both
        // non-empty; this is the one test behind the sign-in gate.
        static bool isConfigured();
    };

    // Empty: no native Google sign-in.
    static QString googleClientID();
    // Absolute http(s) URL without a trailing slash (paths are appended as "/account"); checked
    // when the build is configured, so it is always valid.
    static QUrl websiteURL();
};

// The backend URL that `text` names: only an absolute http or https URL with a host is taken,
// anything else gives the placeholder https://unconfigured.invalid/, which names no backend.
QUrl backendUrlFrom(const QString& text);

// The folder of the application's own files, $XDG_DATA_HOME/Calmora (~/.local/share/Calmora by
// default). Created with any missing parents when absent, the folder itself owner-only (0700).
// Returns the path even when it could not be created (writes into it then fail).
// [any thread]
QString appSupportDirectory();

} // namespace calmora
