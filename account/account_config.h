// Where the account finds its backend, the Google endpoints, its session file and its clock.
#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <functional>

namespace calmora {

struct AccountConfig {
    // The backend's base URL as written and parsed; the backend counts as configured exactly when
    // the text and the key are both non-empty.
    QString backendURLString;
    QUrl backendURL;
    QString publishableKey;
    // Base of the product website; e-mail links lead to its "/account" page.
    QUrl websiteURL;
    // Empty: Google sign-in runs through the backend's hosted flow.
    QString googleClientID;
    QUrl googleAuthorizeURL;
    QUrl googleTokenURL;
    // Full path of "session.json"; its folder is created (0700) by the account.
    QString sessionFilePath;
    // Per request; a request that takes longer has no answer.
    int transferTimeoutMs = 20000;
    // How long a browser sign-in may stay pending.
    int browserWaitMs = 5 * 60 * 1000;
    // The current time; null means the system clock.
    std::function<QDateTime()> clock;
    // Opens a URL in the user's browser; null means QDesktopServices::openUrl.
    std::function<bool(const QUrl&)> openURL;

    bool isConfigured() const { return !backendURLString.isEmpty() && !publishableKey.isEmpty(); }

    // The compiled-in configuration and "session.json" in the application's data folder.
    static AccountConfig fromConfiguration();
};

} // namespace calmora
