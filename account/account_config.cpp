/*
 * Fills an AccountConfig from the application's own settings, two fixed Google endpoints and a
 * session path inside the application support folder. The clock, the URL opener and both time
 * limits keep the defaults of the struct.
 */
#include "account/account_config.h"

#include <QDir>

#include "app/configuration.h"

namespace calmora {

AccountConfig AccountConfig::fromConfiguration() {
    AccountConfig config;
    config.backendURLString = Calmora::Supabase::urlString();
    config.backendURL = Calmora::Supabase::url();
    config.publishableKey = Calmora::Supabase::publishableKey();
    config.websiteURL = Calmora::websiteURL();
    config.googleClientID = Calmora::googleClientID();
    config.googleAuthorizeURL =
        QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"));
    config.googleTokenURL = QUrl(QStringLiteral("https://oauth2.googleapis.com/token"));
    config.sessionFilePath = QDir(appSupportDirectory()).filePath(QStringLiteral("session.json"));
    return config;
}

} // namespace calmora
