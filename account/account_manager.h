// The application's one account: the session that the hosted auth backend issued, kept across
// launches in "session.json", the sign-in state and texts that the views show, e-mail sign-in and
// the Google sign-in flows that run in the user's browser.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

#include "account/account_config.h"

class QNetworkAccessManager;
class QNetworkRequest;
class QTimer;

namespace calmora {

// [main] Every method runs on the thread that owns the object (the main thread); network steps
// continue there from their replies. Outside texts (backend messages, names) are plain text.
class AccountManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    // The signed-in e-mail address; empty unless `state` is SignedIn.
    Q_PROPERTY(QString email READ email NOTIFY stateChanged)
    // The user-facing error of the last account operation; empty for none.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    // A positive information text (an e-mail was sent); empty for none.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    // The address still has to be confirmed: the e-mail view offers to resend the link.
    Q_PROPERTY(bool needsConfirmation READ needsConfirmation NOTIFY needsConfirmationChanged)
    // The session's name; empty for none.
    Q_PROPERTY(QString displayName READ displayName NOTIFY displayNameChanged)
    // The session's avatar; an empty URL for none or one that does not parse.
    Q_PROPERTY(QUrl avatarURL READ avatarURL NOTIFY avatarURLChanged)

public:
    enum class State { SignedIn, SignedOut, SigningIn };
    Q_ENUM(State)

    // Reads the compiled-in configuration and restores a stored session.
    explicit AccountManager(QObject* parent = nullptr);
    explicit AccountManager(AccountConfig config, QObject* parent = nullptr);
    ~AccountManager() override;

    State state() const { return m_state; }
    QString email() const { return m_state == State::SignedIn ? m_stateEmail : QString(); }
    QString errorMessage() const { return m_errorMessage; }
    QString notice() const { return m_notice; }
    bool needsConfirmation() const { return m_needsConfirmation; }
    QString displayName() const { return m_displayName; }
    QUrl avatarURL() const { return m_avatarURL; }

    // E-mail operations. Each reports through the published properties only, then emits
    // operationFinished(). signIn and signUp need a configured backend.
    Q_INVOKABLE void signIn(const QString& email, const QString& password);
    Q_INVOKABLE void signUp(const QString& name, const QString& email, const QString& password);
    Q_INVOKABLE void resendConfirmation(const QString& email);
    Q_INVOKABLE void sendPasswordReset(const QString& email);
    // errorMessage and notice none, needsConfirmation false.
    Q_INVOKABLE void clearMessages();

    // Opens the Google sign-in in the user's browser; state is SigningIn until the callback
    // arrives (handleCallback), cancelSignIn() is called, or the wait times out (five minutes:
    // "Sign-in didn't finish. Try again."). Returns at once. Without a Google client id the
    // backend's hosted Google sign-in is used.
    Q_INVOKABLE void signInWithGoogle();
    // Ends a pending browser sign-in without a message; the state follows the stored session.
    Q_INVOKABLE void cancelSignIn();
    // Tells the backend to end the session (without waiting), removes the session and its file.
    Q_INVOKABLE void signOut();

    // A URL that reached the application (the browser's redirect back to it). Ignored unless a
    // browser sign-in is pending and the URL is its callback.
    void handleCallback(const QUrl& url);

    // Calls `done` with a valid access token (refreshed first when 60 s or less remain), or an
    // empty string for none. `done` runs on this object's thread, never after `context` is gone.
    void accessToken(QObject* context, std::function<void(const QString&)> done);

    // Sets the published state directly, for tests of the objects that observe it.
    void setStateForTesting(State state, const QString& email = {});

    // Pieces of the sign-in flows with no state of their own, public for tests.
    // A string of `length` characters from "A-Z a-z 0-9 - . _ ~", drawn from the system's secure
    // random generator.
    static QString randomURLSafe(int length);
    // SHA-256 of the UTF-8 text in base64url without padding (RFC 7636's S256 challenge).
    static QString codeChallenge(const QString& verifier);
    // SHA-256 of the UTF-8 text as 64 lower-case hexadecimal digits.
    static QString sha256Hex(const QString& text);
    // The payload of a JWT-shaped token, unverified; empty for anything that does not decode.
    static QJsonObject jwtClaims(const QString& token);
    // A form body: names and values percent-encoded (a "+" is sent as "%2B"), joined with "&".
    static QByteArray formBody(const QList<QPair<QString, QString>>& fields);

private:
    struct Session {
        QString accessToken;
        QString refreshToken;
        QDateTime expiresAt;
        QString email;
        std::optional<QString> name;
        std::optional<QString> avatar;
    };
    // One answer of a request: none (no connection, time-out, body too large), or a status and
    // a body.
    struct Answer {
        bool received = false;
        int status = 0;
        QByteArray body;
        bool success() const { return received && status >= 200 && status <= 299; }
    };
    using AnswerHandler = std::function<void(const Answer&)>;
    using SessionHandler = std::function<void(const std::optional<Session>&)>;
    // A browser sign-in waiting for its callback.
    struct PendingSignIn {
        bool native = false;
        QString scheme;   // the callback URL's scheme
        QString verifier; // PKCE code verifier
        // Native flow only.
        QString redirect;
        QString clientID;
        QString rawNonce;
        QString state;
    };

    QDateTime now() const;
    QNetworkRequest backendRequest(const QString& path,
                                   const QList<QPair<QString, QString>>& query) const;
    void send(const QNetworkRequest& request, const QByteArray& method, const QByteArray& body,
              AnswerHandler done);
    void sendBackend(const QString& path, const QList<QPair<QString, QString>>& query,
                     const QByteArray& method, const QJsonObject* body, const QString& bearer,
                     AnswerHandler done);
    QString websiteAccountPage() const;

    void restore();
    void persist() const;
    void assignSession(std::optional<Session> session, bool sameSession = false);
    void loadProfile(bool retryAfterRefresh);
    void refreshed(SessionHandler done);
    void finishRefresh(const std::optional<Session>& result);
    void sendLogout(const QString& accessToken);

    std::optional<Session> parseSession(const QByteArray& body, const QString& fallbackEmail) const;
    static std::pair<std::optional<QString>, std::optional<QString>>
    profile(const QJsonObject& user);
    static std::pair<std::optional<QString>, std::optional<QString>>
    authError(const QByteArray& body);

    void fail(const QString& text);
    void rederiveState();
    void setState(State state, const QString& email = {});
    void setErrorMessage(const QString& text);
    void setNotice(const QString& text);
    void setNeedsConfirmation(bool value);

    void startBrowserSignIn(PendingSignIn pending, const QUrl& startURL);
    void endPendingSignIn();
    void completeNative(const PendingSignIn& pending, const QUrl& url);
    void completeHosted(const PendingSignIn& pending, const QUrl& url);
    void finishNative(const QString& code, const QString& verifier, const QString& redirect,
                      const QString& clientID, const QString& rawNonce);
    void exchange(const QString& code, const QString& verifier);
    void adoptSession(const Session& session);

    AccountConfig m_config;
    QNetworkAccessManager* m_network;
    std::optional<Session> m_session;
    // Changes whenever a different session (or none) takes the place of the current one; a
    // refresh publishes its result only while the session it started from is current.
    quint64 m_sessionSerial = 0;
    bool m_refreshing = false;
    QList<SessionHandler> m_refreshWaiters;
    std::optional<PendingSignIn> m_pending;
    QTimer* m_signInTimeout;
    State m_state = State::SignedOut;
    QString m_stateEmail;
    QString m_errorMessage;
    QString m_notice;
    bool m_needsConfirmation = false;
    QString m_displayName;
    QUrl m_avatarURL;

signals:
    // After every assignment of the state, also when it does not change.
    void stateChanged();
    void errorMessageChanged();
    void noticeChanged();
    void needsConfirmationChanged();
    void displayNameChanged();
    void avatarURLChanged();
    // After each e-mail operation (signIn, signUp, resendConfirmation, sendPasswordReset).
    void operationFinished();
};

} // namespace calmora
