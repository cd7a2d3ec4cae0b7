// Fakes of the hosted auth backend and of Google's OAuth endpoints on the HTTP stub (127.0.0.1).
// They keep just enough state to check what the account sends: accounts with passwords, issued
// tokens (refresh tokens rotate: a used one is refused), PKCE challenges and nonces.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include "support/http_stub.h"

namespace calmora::test {

// SHA-256 in base64url without padding, and as lower-case hex, computed here independently of
// the code under test.
QString s256(const QString& text);
QString sha256Hex(const QString& text);
// A form body decoded as a server does: "+" is a space, then percent-decoding.
QHash<QString, QString> decodeForm(const QByteArray& body);
// Header.payload.signature with the payload's JSON in base64url.
QString makeJwt(const QJsonObject& claims);

class BackendFake {
public:
    struct Account {
        QString password;
        bool confirmed = true;
        QString name;   // user_metadata "full_name"; empty for none
        QString avatar; // user_metadata "avatar_url"; empty for none
    };

    explicit BackendFake(HttpStub& stub);

    QHash<QString, Account> accounts;
    int expiresIn = 3600;

    // Issues a session for `email` as the token endpoint would; returns its token answer.
    QJsonObject issue(const QString& email);
    bool isValidAccess(const QString& token) const { return m_access.contains(token); }
    bool isValidRefresh(const QString& token) const { return m_refresh.contains(token); }

    // The browser's part of the hosted Google sign-in: takes the start URL the account opened and
    // gives the callback URL the backend would redirect to (with a code for `email`).
    QUrl authorizeHosted(const QUrl& startURL, const QString& email);

private:
    HttpAnswer token(const HttpRequest& request);

    HttpStub& m_stub;
    int m_serial = 0;
    QHash<QString, QString> m_access;  // token -> e-mail
    QHash<QString, QString> m_refresh; // token -> e-mail
    struct HostedCode {
        QString email;
        QString challenge;
    };
    QHash<QString, HostedCode> m_hostedCodes;
};

class GoogleFake {
public:
    explicit GoogleFake(HttpStub& stub);

    QString email = QStringLiteral("ada@example.com");
    QString name = QStringLiteral("Ada Lovelace");
    QString picture = QStringLiteral("https://images.example/ada.png");
    // The code the next authorisation hands out; a fresh one when empty.
    QString nextCode;

    // The browser's part: takes the authorisation URL the account opened, checks and records it,
    // and gives the redirect URL back to the application (code and state).
    QUrl authorize(const QUrl& startURL);
    // The query of the last authorisation URL.
    QUrlQuery lastAuthorization;

private:
    HttpAnswer token(const HttpRequest& request);

    struct Grant {
        QString clientID;
        QString redirect;
        QString challenge;
        QString method;
        QString hashedNonce;
    };
    QHash<QString, Grant> m_codes;
    int m_serial = 0;
};

} // namespace calmora::test
