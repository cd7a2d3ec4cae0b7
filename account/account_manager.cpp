/*
 * Keeps one account session, obtains and renews its tokens over HTTP, and publishes the outcome as
 * state, messages and profile values. Requests go through send(), which reduces a network outcome
 * to an Answer; the handler then adopts a parsed session or reports a failure. Session changes run
 * through assignSession(), which also updates the file, except at start-up, when restore() fills
 * the members directly. m_sessionSerial lets refresh and profile answers notice that their session
 * was replaced meanwhile. m_pending holds the single browser sign-in whose callback is awaited,
 * and handleCallback() accepts a URL only while it is set.
 */
#include "account/account_manager.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <memory>

#include <sys/stat.h>

#include "platform/files/private_file.h"

namespace calmora {

Q_LOGGING_CATEGORY(lcAccount, "calmora.account")

namespace {

// An answer larger than this is not read to the end and counts as no answer.
constexpr qint64 kMaxBodyBytes = 1024 * 1024;
// A token is refreshed when this much validity or less remains.
constexpr qint64 kRefreshMarginSecs = 60;
// "expiresAt" in the session file counts seconds from 2001-01-01 00:00:00 UTC.
constexpr double kFileEpochUnixSecs = 978307200.0;
constexpr double kFarthestFileMs = 8.64e15;

const QString kNotSetUp = QStringLiteral("Sign-in isn't set up yet.");
const QString kUnreachable =
    QStringLiteral("Couldn't reach the sign-in server. Check your internet connection.");
const QString kWrongCredentials = QStringLiteral(
    "Wrong email or password. If you signed up with Google, use Continue with Google, or set a "
    "password with Forgot password.");
const QString kTooManyEmails =
    QStringLiteral("Too many emails were sent just now. Try again in a little while.");
const QString kDidNotFinish = QStringLiteral("Sign-in didn't finish. Try again.");

// Horizontal white space at both ends (spaces, tabs, other space separators); line breaks stay.
QString trimHorizontal(const QString& text) {
    // A tab is a control character and not a space separator, so it needs its own test. A no-break
    // space belongs to Separator_Space and is trimmed too.
    auto horizontal = [](QChar c) {
        return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
    };
    // For two spaces, "Ann Lee" and a tab, size 10, begin stops at 2 and end at 9, which gives
    // mid(2, 7). For blanks only, begin runs up to end, the second loop does nothing and the
    // result is empty.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && horizontal(text[begin])) {
        ++begin;
    }
    while (end > begin && horizontal(text[end - 1])) {
        --end;
    }
    return text.mid(begin, end - begin);
}

// A missing member, a null and a value of another JSON type all give nullopt. An empty string
// counts as present, so a caller that wants to treat it as absent has to test for that, as
// profile() does.
std::optional<QString> stringMember(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString()) {
        return value.toString();
    }
    return std::nullopt;
}

// Malformed text, empty input and a top-level array all give nullopt, so one test is enough before
// members are read.
std::optional<QJsonObject> jsonObject(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

// An absent or malformed address becomes an empty QUrl. StrictMode keeps Qt from repairing the
// text, so an address with a raw space in it is refused instead of being percent-encoded.
QUrl avatarFrom(const std::optional<QString>& avatar) {
    if (!avatar) {
        return {};
    }
    const QUrl url(*avatar, QUrl::StrictMode);
    return url.isValid() ? url : QUrl();
}

QString statusText(int status) {
    return QString::number(status);
}

} // namespace

AccountManager::AccountManager(QObject* parent)
    : AccountManager(AccountConfig::fromConfiguration(), parent) {}

AccountManager::AccountManager(AccountConfig config, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_network(new QNetworkAccessManager(this)),
      m_signInTimeout(new QTimer(this)) {
    m_signInTimeout->setSingleShot(true);
    // Runs when the browser has not come back within browserWaitMs, by default 5 * 60 * 1000 =
    // 300000 ms. The pending sign-in is dropped as well, so handleCallback() ignores a callback
    // that arrives later.
    connect(m_signInTimeout, &QTimer::timeout, this, [this] {
        endPendingSignIn();
        fail(kDidNotFinish);
    });
    // Comes last because it needs m_config. Nothing can be connected to this object yet, so
    // restore() sets the members without emitting signals and leaves the profile request to the
    // event loop.
    restore();
}

AccountManager::~AccountManager() = default;

// ---- Published values ----

void AccountManager::setState(State state, const QString& email) {
    m_state = state;
    // The address goes with SignedIn only; one passed along with another state is dropped.
    m_stateEmail = state == State::SignedIn ? email : QString();
    // Emitted on each call, even when state and address are the same as before, so receivers must
    // cope with repeats.
    emit stateChanged();
}

void AccountManager::setStateForTesting(State state, const QString& email) {
    setState(state, email);
}

void AccountManager::setErrorMessage(const QString& text) {
    m_errorMessage = text;
    emit errorMessageChanged();
}

void AccountManager::setNotice(const QString& text) {
    m_notice = text;
    emit noticeChanged();
}

void AccountManager::setNeedsConfirmation(bool value) {
    m_needsConfirmation = value;
    emit needsConfirmationChanged();
}

// Derives the state from m_session alone, which is what ends SigningIn after a failure or a
// cancel. A user who still had a session while trying another sign-in goes back to SignedIn,
// otherwise the state becomes SignedOut.
void AccountManager::rederiveState() {
    if (m_session) {
        setState(State::SignedIn, m_session->email);
    } else {
        setState(State::SignedOut);
    }
}

// The message is set before the state, so a receiver of stateChanged already reads the new text.
// The session itself is left as it is.
void AccountManager::fail(const QString& text) {
    setErrorMessage(text);
    rederiveState();
}

void AccountManager::clearMessages() {
    setErrorMessage({});
    setNotice({});
    setNeedsConfirmation(false);
}

// Token expiry is both computed and tested against this clock, so the two stay consistent when the
// config supplies its own. The browser wait and the transfer limit run on Qt's timers and do not
// follow it.
QDateTime AccountManager::now() const {
    return m_config.clock ? m_config.clock() : QDateTime::currentDateTimeUtc();
}

// ---- Requests ----

QNetworkRequest AccountManager::backendRequest(const QString& path,
                                               const QList<QPair<QString, QString>>& query) const {
    QUrl url = m_config.backendURL;
    QString base = url.path();
    // A base path of "/api//" loses both slashes and, with "auth/v1/token", gives
    // "/api/auth/v1/token"; an empty one gives "/auth/v1/token". The path argument must therefore
    // come without a leading slash, or the result would hold two in a row.
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    url.setPath(base + QLatin1Char('/') + path);
    // Both branches replace the query, so one carried by the configured base URL does not leak
    // into requests.
    if (query.isEmpty()) {
        url.setQuery(QString());
    } else {
        QUrlQuery items;
        items.setQueryItems(query);
        url.setQuery(items);
    }
    QNetworkRequest request(url);
    // The key accompanies every backend request, signed in or not. The user's own token is a
    // separate header that sendBackend() adds.
    request.setRawHeader("apikey", m_config.publishableKey.toUtf8());
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Accept", "application/json");
    return request;
}

// Sends the request and passes the outcome to done from the finished signal. The connection has
// this object as its context, so done is not called once the account is destroyed, and handlers
// may capture this.
void AccountManager::send(const QNetworkRequest& prepared, const QByteArray& method,
                          const QByteArray& body, AnswerHandler done) {
    QNetworkRequest request = prepared;
    // A transfer that Qt aborts on this limit finishes with an error code below 200
    // (OperationCanceledError is 5), so the handler below reports it as no answer.
    request.setTransferTimeout(m_config.transferTimeoutMs);
    QNetworkReply* reply = m_network->sendCustomRequest(request, method, body);
    // An oversized answer is cut off: it is not read into memory and counts as no answer.
    auto oversized = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::downloadProgress, reply,
            [reply, oversized](qint64 received, qint64 total) {
                // total is the announced length, or -1 when the server gives none; received covers
                // that case as data comes in. A body of exactly 1048576 bytes still passes.
                if (received > kMaxBodyBytes || total > kMaxBodyBytes) {
                    *oversized = true;
                    // The flag must be set before this call: abort() can emit finished before it
                    // returns, and the finished handler reads the flag.
                    reply->abort();
                }
            });
    connect(reply, &QNetworkReply::finished, this, [reply, oversized, done = std::move(done)] {
        // The reply is the sender of the running signal, so its deletion waits for the event loop.
        // Its error, status and body stay readable below.
        reply->deleteLater();
        Answer answer;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = reply->error();
        // Errors below 200 are the transport's (connection, time-out, TLS, proxy); from 200 on
        // they describe an HTTP answer whose status and body are read like any other.
        const bool transportFailed = error != QNetworkReply::NoError && error < 200;
        // A 404 arrives as error 203 and is delivered with its status and body, so that
        // authError() can read the reason. A refused connection is error 1 and leaves received
        // unset, as does a reply without an HTTP status.
        if (!*oversized && !transportFailed && status.isValid()) {
            answer.received = true;
            answer.status = status.toInt();
            answer.body = reply->readAll();
            // Applies the limit to the body as actually read, whatever the progress signal
            // reported. Resetting the whole answer also discards the status, so handlers cannot
            // mistake it for a usable one.
            if (answer.body.size() > kMaxBodyBytes) {
                answer = Answer{};
            }
        }
        done(answer);
    });
}

// A null body sends no content, and an empty bearer leaves the Authorization header out. The body
// is serialised before this returns, so callers may pass the address of a local object although
// the request goes on after them.
void AccountManager::sendBackend(const QString& path, const QList<QPair<QString, QString>>& query,
                                 const QByteArray& method, const QJsonObject* body,
                                 const QString& bearer, AnswerHandler done) {
    QNetworkRequest request = backendRequest(path, query);
    if (!bearer.isEmpty()) {
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    }
    const QByteArray bytes =
        body ? QJsonDocument(*body).toJson(QJsonDocument::Compact) : QByteArray();
    send(request, method, bytes, std::move(done));
}

// Serves as redirect_to for sign-up, resend and password reset. Trailing slashes are removed
// first, so a base URL with or without one leads to the same page.
QString AccountManager::websiteAccountPage() const {
    QString base = m_config.websiteURL.toString();
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return base + QStringLiteral("/account");
}

// ---- Session and its file ----

void AccountManager::restore() {
    const QFileInfo file(m_config.sessionFilePath);
    const QString folder = file.absolutePath();
    // The mode is set only on a folder created here; one that already exists keeps its
    // permissions. mkpath() may create several levels, of which only the last is narrowed to 0700.
    if (!QDir(folder).exists() && QDir().mkpath(folder)) {
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }

    const QByteArray path = QFile::encodeName(m_config.sessionFilePath);
    struct stat info {};
    // lstat() does not follow links, so a symbolic link at this path is refused in the same way as
    // a folder or a missing file. The account then starts without a session.
    if (::lstat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return;
    }
    // A session readable by others (written by an older build or by hand) is made private
    // before it is used.
    if ((info.st_mode & 077) != 0) {
        ::chmod(path.constData(), 0600);
    }
    QFile input(m_config.sessionFilePath);
    // The size is tested before opening, so an overlong file is not read into memory. The limit is
    // the one used for answer bodies.
    if (input.size() > kMaxBodyBytes || !input.open(QIODevice::ReadOnly)) {
        return;
    }
    const std::optional<QJsonObject> object = jsonObject(input.readAll());
    if (!object) {
        return;
    }
    const QJsonValue expiresAt = object->value(QLatin1String("expiresAt"));
    const auto accessToken = stringMember(*object, "accessToken");
    const auto refreshToken = stringMember(*object, "refreshToken");
    const auto email = stringMember(*object, "email");
    // These four members are written by persist() for any session, so a file lacking one, or
    // holding it with another type, is ignored as a whole. It stays on disk untouched.
    if (!accessToken || !refreshToken || !email || !expiresAt.isDouble()) {
        return;
    }
    Session session;
    session.accessToken = *accessToken;
    session.refreshToken = *refreshToken;
    session.email = *email;
    // Times beyond ±8.64e15 ms (273,790 years) are held at that bound: the conversion to whole
    // milliseconds stays defined for any number the file holds.
    const double expiresMs = std::clamp((expiresAt.toDouble() + kFileEpochUnixSecs) * 1000.0,
                                        -kFarthestFileMs, kFarthestFileMs);
    // An expiresAt of 100.5 becomes (100.5 + 978307200) * 1000 = 978307300500 ms. A time in the
    // past is accepted too: the check queued below asks accessToken() for a token, which refreshes
    // the session first.
    session.expiresAt = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(expiresMs), Qt::UTC);
    // Both members are optional and may be missing or null, but a value of another type rejects
    // the file. The account's own members are assigned only after this loop, so returning here
    // leaves them unchanged.
    for (const char* key : {"name", "avatar"}) {
        const QJsonValue value = object->value(QLatin1String(key));
        if (!value.isUndefined() && !value.isNull() && !value.isString()) {
            return;
        }
    }
    session.name = stringMember(*object, "name");
    session.avatar = stringMember(*object, "avatar");

    // Assigned directly and not through assignSession(), which would write the file just read back
    // to disk and emit signals.
    m_session = session;
    ++m_sessionSerial;
    m_displayName = session.name.value_or(QString());
    m_avatarURL = avatarFrom(session.avatar);
    m_state = State::SignedIn;
    m_stateEmail = session.email;
    // A stored session is checked against the backend once, whether or not it carries a name:
    // a session file written by hand must not pass the sign-in gate on its own.
    QTimer::singleShot(0, this, [this] { loadProfile(true); });
}

void AccountManager::persist() const {
    const std::filesystem::path file(QFile::encodeName(m_config.sessionFilePath).toStdString());
    // The file mirrors m_session: without a session it must go, or the next start would restore an
    // account that was signed out.
    if (!m_session) {
        // With an error_code the removal does not throw. A file that is already gone is not an
        // error.
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return;
    }
    // Reverses the conversion in restore(): 978307300500 ms / 1000 - 978307200 = 100.5. Both must
    // use the same epoch, or each restart would shift the expiry.
    QJsonObject object{
        {QStringLiteral("accessToken"), m_session->accessToken},
        {QStringLiteral("refreshToken"), m_session->refreshToken},
        {QStringLiteral("expiresAt"),
         static_cast<double>(m_session->expiresAt.toMSecsSinceEpoch()) / 1000.0 -
             kFileEpochUnixSecs},
        {QStringLiteral("email"), m_session->email},
    };
    if (m_session->name) {
        object.insert(QStringLiteral("name"), *m_session->name);
    }
    if (m_session->avatar) {
        object.insert(QStringLiteral("avatar"), *m_session->avatar);
    }
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    files::replacePrivateFile(file, std::string_view(bytes.constData(), size_t(bytes.size())));
}

// Replaces or clears the session, then the file, then the published name and picture. Raising the
// serial makes refresh and profile answers requested under the old number stale; sameSession keeps
// it when only profile fields change, so requests under way stay valid. The state is not touched,
// so callers that sign in or out must set it themselves.
void AccountManager::assignSession(std::optional<Session> session, bool sameSession) {
    m_session = std::move(session);
    if (!sameSession) {
        ++m_sessionSerial;
    }
    persist();
    m_displayName = m_session ? m_session->name.value_or(QString()) : QString();
    emit displayNameChanged();
    m_avatarURL = m_session ? avatarFrom(m_session->avatar) : QUrl();
    emit avatarURLChanged();
}

// The session goes in before the state, so a receiver of the SignedIn signal already finds the new
// name, picture and tokens.
void AccountManager::adoptSession(const Session& session) {
    assignSession(session);
    setState(State::SignedIn, session.email);
}

// Both tokens must be present as strings, otherwise there is no session; signUp() relies on this
// to recognise a success that does not sign the user in. The fallback address is used when the
// answer carries no user or a user without an email.
std::optional<AccountManager::Session>
AccountManager::parseSession(const QByteArray& body, const QString& fallbackEmail) const {
    const std::optional<QJsonObject> object = jsonObject(body);
    if (!object) {
        return std::nullopt;
    }
    const auto accessToken = stringMember(*object, "access_token");
    const auto refreshToken = stringMember(*object, "refresh_token");
    if (!accessToken || !refreshToken) {
        return std::nullopt;
    }
    const QJsonValue expiresIn = object->value(QLatin1String("expires_in"));
    // A missing or non-numeric expires_in counts as one hour. With 3600 the expiry lies 3600000 ms
    // ahead, and given the 60-second margin the token is used for about 3540 seconds before a
    // refresh.
    const double lifetimeSecs = expiresIn.isDouble() ? expiresIn.toDouble() : 3600.0;
    Session session;
    session.accessToken = *accessToken;
    session.refreshToken = *refreshToken;
    session.expiresAt = now().addMSecs(static_cast<qint64>(lifetimeSecs * 1000.0));
    const QJsonValue user = object->value(QLatin1String("user"));
    if (user.isObject()) {
        session.email = stringMember(user.toObject(), "email").value_or(fallbackEmail);
        std::tie(session.name, session.avatar) = profile(user.toObject());
    } else {
        session.email = fallbackEmail;
    }
    return session;
}

// Prefers full_name over name and avatar_url over picture; the second key is tried when the first
// is missing or not a string. An empty text counts as no value, so {"full_name": ""} gives nullopt
// and callers can keep or fill in a value from elsewhere.
std::pair<std::optional<QString>, std::optional<QString>>
AccountManager::profile(const QJsonObject& user) {
    const QJsonValue metaValue = user.value(QLatin1String("user_metadata"));
    const QJsonObject meta = metaValue.isObject() ? metaValue.toObject() : QJsonObject();
    auto first = [&meta](const char* a, const char* b) -> std::optional<QString> {
        auto value = stringMember(meta, a);
        if (!value) {
            value = stringMember(meta, b);
        }
        if (value && value->isEmpty()) {
            return std::nullopt;
        }
        return value;
    };
    return {first("full_name", "name"), first("avatar_url", "picture")};
}

// Returns the error code and the readable message, each from the first listed key that holds a
// string. A numeric code is passed over: {"code": 422, "msg": "x"} gives no code and the message
// "x". A body that is not a JSON object gives neither, and comparing the missing code with a text
// is then simply false.
std::pair<std::optional<QString>, std::optional<QString>>
AccountManager::authError(const QByteArray& body) {
    const QJsonObject object = jsonObject(body).value_or(QJsonObject());
    auto first = [&object](std::initializer_list<const char*> keys) -> std::optional<QString> {
        for (const char* key : keys) {
            if (auto value = stringMember(object, key)) {
                return value;
            }
        }
        return std::nullopt;
    };
    return {first({"error_code", "code", "error"}), first({"msg", "message", "error_description"})};
}

// ---- Access token, refresh, profile ----

void AccountManager::accessToken(QObject* context, std::function<void(const QString&)> done) {
    // done receives a token, or an empty string when there is none. It can run before this method
    // returns, when no refresh is needed, or later from a network answer, so callers must be ready
    // for both. If context is destroyed in the meantime, done is not called at all.
    QPointer<QObject> guard(context);
    auto deliver = [guard, done = std::move(done)](const QString& token) {
        if (guard) {
            done(token);
        }
    };
    if (!m_session) {
        deliver({});
        return;
    }
    // With 61 seconds left the stored token is handed out as it is; with 60 or fewer, or after the
    // expiry, a refresh comes first.
    if (now().secsTo(m_session->expiresAt) > kRefreshMarginSecs) {
        deliver(m_session->accessToken);
        return;
    }
    refreshed([deliver](const std::optional<Session>& session) {
        deliver(session ? session->accessToken : QString());
    });
}

// Callers share one refresh: the first sends the request, those that arrive meanwhile only join
// the list, and finishRefresh() gives them all the same result. Otherwise the same refresh token
// would be sent several times at once.
void AccountManager::refreshed(SessionHandler done) {
    m_refreshWaiters.append(std::move(done));
    if (m_refreshing) {
        return;
    }
    if (!m_session) {
        finishRefresh(std::nullopt);
        return;
    }
    m_refreshing = true;
    const quint64 serial = m_sessionSerial;
    const QJsonObject body{{QStringLiteral("refresh_token"), m_session->refreshToken}};
    sendBackend(
        QStringLiteral("auth/v1/token"),
        {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")}}, "POST", &body, {},
        [this, serial](const Answer& answer) {
            // A sign-out or a new sign-in while the refresh was on its way: its result
            // belongs to a session that is gone.
            if (serial != m_sessionSerial || !m_session) {
                finishRefresh(std::nullopt);
                return;
            }
            if (!answer.received) {
                // No answer says nothing about the session, so the user stays signed in. With 30
                // seconds left the waiters still get the current token; after the expiry they get
                // nothing, but the session remains for a later attempt.
                finishRefresh(m_session->expiresAt > now() ? m_session : std::optional<Session>());
                return;
            }
            std::optional<Session> fresh;
            if (answer.success()) {
                fresh = parseSession(answer.body, m_session->email);
            }
            if (fresh) {
                // The new session replaces the old one as a whole, so a name or picture the answer
                // leaves out has to be carried over or it would vanish from the account and the
                // file.
                if (!fresh->name) {
                    fresh->name = m_session->name;
                }
                if (!fresh->avatar) {
                    fresh->avatar = m_session->avatar;
                }
                // Adopted before the waiters run, because a waiter may read m_session or start a
                // request that needs the new tokens.
                adoptSession(*fresh);
                finishRefresh(fresh);
                return;
            }
            // These statuses mean that the refresh token was refused, which ends the session and
            // removes its file. Another status, such as 500, or a success without usable tokens
            // keeps the session; only this refresh fails.
            if (answer.status == 400 || answer.status == 401 || answer.status == 403) {
                assignSession(std::nullopt);
                setState(State::SignedOut);
                setErrorMessage(QStringLiteral("Your session ended. Please sign in again."));
            }
            finishRefresh(std::nullopt);
        });
}

void AccountManager::finishRefresh(const std::optional<Session>& result) {
    // The flag is cleared and the list emptied before the first waiter runs. A waiter that calls
    // refreshed() again thus starts a new round and does not change the list being walked.
    m_refreshing = false;
    const QList<SessionHandler> waiters = std::exchange(m_refreshWaiters, {});
    for (const SessionHandler& waiter : waiters) {
        waiter(result);
    }
}

// Asks the backend for the user, which updates name and picture and shows whether the access token
// is still accepted. After a 401 or 403 retryAfterRefresh permits one refresh and one more
// attempt; that attempt passes false, so the two cannot loop.
void AccountManager::loadProfile(bool retryAfterRefresh) {
    const quint64 serial = m_sessionSerial;
    accessToken(this, [this, serial, retryAfterRefresh](const QString& token) {
        // If accessToken() had to refresh, the serial has moved on and the work ends here. The
        // refresh has then already tested the session with the backend and taken over the profile
        // fields of its answer.
        if (token.isEmpty() || serial != m_sessionSerial) {
            return;
        }
        sendBackend(QStringLiteral("auth/v1/user"), {}, "GET", nullptr, token,
                    [this, serial, retryAfterRefresh](const Answer& answer) {
                        if (!answer.received || serial != m_sessionSerial || !m_session) {
                            return;
                        }
                        // A token the backend does not accept: the refresh decides whether the
                        // session lives on (a rejected refresh token ends it).
                        if (answer.status == 401 || answer.status == 403) {
                            if (retryAfterRefresh) {
                                refreshed([this](const std::optional<Session>& session) {
                                    if (session) {
                                        loadProfile(false);
                                    }
                                });
                            }
                            return;
                        }
                        const std::optional<QJsonObject> user = jsonObject(answer.body);
                        if (!user) {
                            return;
                        }
                        const auto [name, avatar] = profile(*user);
                        Session session = *m_session;
                        // Only fields the answer holds overwrite the copy; tokens, expiry and
                        // address stay those of the current session.
                        if (name) {
                            session.name = name;
                        }
                        if (avatar) {
                            session.avatar = avatar;
                        }
                        assignSession(session, true);
                    });
    });
}

// ---- Sign-out ----

void AccountManager::signOut() {
    if (m_session) {
        // The requests outlive the session, which is cleared below without waiting for them, so
        // they work on a copy.
        const Session copy = *m_session;
        if (now().secsTo(copy.expiresAt) > kRefreshMarginSecs) {
            sendLogout(copy.accessToken);
        } else {
            // An expired token would be refused and leave the server's session alive: refresh
            // this copy first (the account itself is signed out at once and stays so).
            const QJsonObject body{{QStringLiteral("refresh_token"), copy.refreshToken}};
            sendBackend(QStringLiteral("auth/v1/token"),
                        {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")}}, "POST",
                        &body, {}, [this, copy](const Answer& answer) {
                            std::optional<Session> fresh;
                            if (answer.success()) {
                                fresh = parseSession(answer.body, copy.email);
                            }
                            // If the refresh brought no new token, the logout is still tried with
                            // the old one.
                            sendLogout(fresh ? fresh->accessToken : copy.accessToken);
                        });
        }
    }
    // This also raises the serial, so a refresh or profile answer still on its way cannot bring
    // the session back.
    assignSession(std::nullopt);
    setState(State::SignedOut);
    setErrorMessage({});
}

// The answer is ignored because the account is already signed out locally by then, and nothing
// here depends on the result.
void AccountManager::sendLogout(const QString& accessToken) {
    sendBackend(QStringLiteral("auth/v1/logout"), {}, "POST", nullptr, accessToken,
                [](const Answer&) {});
}

// ---- E-mail operations ----

void AccountManager::signIn(const QString& email, const QString& password) {
    // operationFinished is emitted on this early exit too, before the method returns, so a caller
    // waiting for it is not left hanging.
    if (!m_config.isConfigured()) {
        setErrorMessage(kNotSetUp);
        emit operationFinished();
        return;
    }
    clearMessages();
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password}};
    sendBackend(QStringLiteral("auth/v1/token"),
                {{QStringLiteral("grant_type"), QStringLiteral("password")}}, "POST", &body, {},
                [this, email](const Answer& answer) {
                    if (!answer.received) {
                        fail(kUnreachable);
                    } else if (const auto session = answer.success()
                                                        ? parseSession(answer.body, email)
                                                        : std::nullopt) {
                        adoptSession(*session);
                    } else {
                        const auto [code, message] = authError(answer.body);
                        // Specific codes are tested before the bare status. A 400 alone is read as
                        // wrong credentials, so testing it first would hide an unconfirmed address
                        // reported with that status.
                        if (code == QStringLiteral("email_not_confirmed")) {
                            setNeedsConfirmation(true);
                            fail(QStringLiteral("Confirm your email first. Check your inbox for "
                                                "the link from Calmora."));
                        } else if (code == QStringLiteral("invalid_credentials")) {
                            fail(kWrongCredentials);
                        } else if (answer.status == 429) {
                            fail(QStringLiteral("Too many attempts. Wait a minute and try again."));
                        } else if (answer.status == 400) {
                            fail(kWrongCredentials);
                        } else if (message) {
                            fail(*message);
                        } else {
                            fail(QStringLiteral("Sign-in failed (%1). Try again.")
                                     .arg(statusText(answer.status)));
                        }
                    }
                    // Emitted last on every path of the handler, so receivers find the state and
                    // messages settled.
                    emit operationFinished();
                });
}

void AccountManager::signUp(const QString& name, const QString& email, const QString& password) {
    if (!m_config.isConfigured()) {
        setErrorMessage(kNotSetUp);
        emit operationFinished();
        return;
    }
    clearMessages();
    QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    const QString trimmed = trimHorizontal(name);
    // A name made of blanks only is treated as not given, and the request then carries no data
    // member.
    if (!trimmed.isEmpty()) {
        body.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("full_name"), trimmed}});
    }
    sendBackend(
        QStringLiteral("auth/v1/signup"), {{QStringLiteral("redirect_to"), websiteAccountPage()}},
        "POST", &body, {}, [this, email](const Answer& answer) {
            if (!answer.received) {
                fail(kUnreachable);
            } else if (answer.success()) {
                // Tokens in the answer sign the user in at once. A success without them means
                // either that the address is taken or that a confirmation is still due, which the
                // identities list below decides.
                if (const auto session = parseSession(answer.body, email)) {
                    adoptSession(*session);
                } else {
                    const std::optional<QJsonObject> object = jsonObject(answer.body);
                    bool exists = false;
                    if (object) {
                        // The user may be nested under "user" or be the top-level object itself,
                        // so both forms are accepted.
                        const QJsonValue userValue = object->value(QLatin1String("user"));
                        const QJsonObject user =
                            userValue.isObject() ? userValue.toObject() : *object;
                        const QJsonValue identities = user.value(QLatin1String("identities"));
                        // Only a list that is present and empty marks an existing account:
                        // {"identities": []} gives true, while an answer without the member gives
                        // false and leads to the confirmation notice.
                        exists = identities.isArray() && identities.toArray().isEmpty();
                    }
                    if (exists) {
                        fail(QStringLiteral("An account with this email already exists. Sign in "
                                            "instead, or use Forgot password."));
                    } else {
                        setState(State::SignedOut);
                        setNeedsConfirmation(true);
                        setNotice(QStringLiteral("Almost done. We sent a confirmation link to %1. "
                                                 "Open it, then sign in here.")
                                      .arg(email));
                    }
                }
            } else {
                const auto [code, message] = authError(answer.body);
                if (code == QStringLiteral("user_already_exists") ||
                    code == QStringLiteral("email_exists")) {
                    fail(QStringLiteral(
                        "An account with this email already exists. Sign in instead."));
                } else if (code == QStringLiteral("weak_password")) {
                    // The server's own text is preferred here, since it can name the rule the
                    // password missed.
                    fail(message.value_or(
                        QStringLiteral("Choose a stronger password (at least 8 characters).")));
                } else if (code == QStringLiteral("over_email_send_rate_limit")) {
                    fail(kTooManyEmails);
                } else if (message) {
                    fail(*message);
                } else {
                    fail(QStringLiteral("Couldn't create the account (%1). Try again.")
                             .arg(statusText(answer.status)));
                }
            }
            emit operationFinished();
        });
}

void AccountManager::resendConfirmation(const QString& email) {
    // Only the error is cleared. The notice and the confirmation flag left by a sign-up stay in
    // place while the request runs, and a success replaces the notice.
    setErrorMessage({});
    const QJsonObject body{{QStringLiteral("type"), QStringLiteral("signup")},
                           {QStringLiteral("email"), email}};
    sendBackend(
        QStringLiteral("auth/v1/resend"), {{QStringLiteral("redirect_to"), websiteAccountPage()}},
        "POST", &body, {}, [this](const Answer& answer) {
            if (answer.success()) {
                setNotice(QStringLiteral("Sent again. Check your inbox (and spam) for the link."));
            } else if (answer.received && answer.status == 429) {
                setErrorMessage(kTooManyEmails);
            } else {
                setErrorMessage(QStringLiteral("Couldn't send the email. Try again."));
            }
            emit operationFinished();
        });
}

void AccountManager::sendPasswordReset(const QString& email) {
    // Here and in the handler the messages are set directly and not through fail(), so asking for
    // a reset does not touch the sign-in state.
    setErrorMessage({});
    setNotice({});
    const QJsonObject body{{QStringLiteral("email"), email}};
    sendBackend(
        QStringLiteral("auth/v1/recover"), {{QStringLiteral("redirect_to"), websiteAccountPage()}},
        "POST", &body, {}, [this, email](const Answer& answer) {
            if (answer.success()) {
                // The success answer is not examined for whether the address is known, so the text
                // makes no claim that the account exists.
                setNotice(QStringLiteral("If there's an account for %1, a reset link is on "
                                         "its way. Set your new password there, then sign "
                                         "in here.")
                              .arg(email));
            } else if (answer.received && answer.status == 429) {
                setErrorMessage(kTooManyEmails);
            } else {
                setErrorMessage(QStringLiteral("Couldn't send the reset email. Try again."));
            }
            emit operationFinished();
        });
}

// ---- Google sign-in ----

QString AccountManager::randomURLSafe(int length) {
    // These 66 characters are the unreserved ones of a URL, so the result needs no escaping in a
    // query. They are also the characters PKCE permits in a verifier.
    static const QString alphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
    QString text;
    text.reserve(length);
    for (int i = 0; i < length; ++i) {
        // Each character takes 64 bits from the system's random generator. As 2^64 is not a
        // multiple of 66, some characters are very slightly favoured, but by no more than one part
        // in 2^64 each, which does not matter here.
        const quint64 value = QRandomGenerator::system()->generate64();
        text.append(alphabet[qsizetype(value % quint64(alphabet.size()))]);
    }
    return text;
}

// Builds the S256 challenge of PKCE. The 32 hash bytes would take 44 base64 characters with
// padding; without it 43 remain, in the URL alphabet that the method demands.
QString AccountManager::codeChallenge(const QString& verifier) {
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString AccountManager::sha256Hex(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Decodes the payload, the second part of the token, and does not verify the signature. The claims
// may therefore only fill in display values; finishNative() reads them after the backend has
// accepted the same token. Malformed input gives an empty object.
QJsonObject AccountManager::jwtClaims(const QString& token) {
    const QStringList parts = token.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (parts.size() < 2) {
        return {};
    }
    QString payload = parts[1];
    payload.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    // JWT parts come without padding, which is restored here to a multiple of four: a payload of
    // 10 characters gets two "=" and becomes 12 long.
    while (payload.size() % 4 != 0) {
        payload.append(QLatin1Char('='));
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(payload.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return {};
    }
    return jsonObject(*decoded).value_or(QJsonObject());
}

QByteArray AccountManager::formBody(const QList<QPair<QString, QString>>& fields) {
    // Percent-encoding everything outside the unreserved characters also sends "+" as "%2B":
    // a form decoder would otherwise read it as a space.
    QByteArray body;
    for (const auto& [name, value] : fields) {
        if (!body.isEmpty()) {
            body += '&';
        }
        // The pair "code" and "4/a+b" becomes code=4%2Fa%2Bb.
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

// Prepares one of two browser flows: directly with Google when a client ID is configured,
// otherwise through the backend. What the later steps need is kept in the pending record, since
// the answer comes back separately through handleCallback(). Unlike the e-mail operations, this
// path does not emit operationFinished; its outcome shows in the state and the error message.
void AccountManager::signInWithGoogle() {
    if (!m_config.isConfigured()) {
        setErrorMessage(kNotSetUp);
        return;
    }
    setErrorMessage({});
    PendingSignIn pending;
    // PKCE requires 43 to 128 characters. Only the hash goes out with the browser; the verifier
    // itself is held back until the code is redeemed.
    pending.verifier = randomURLSafe(64);
    const QString challenge = codeChallenge(pending.verifier);
    QUrl startURL;
    if (!m_config.googleClientID.isEmpty()) {
        pending.native = true;
        QStringList labels = m_config.googleClientID.split(QLatin1Char('.'));
        // The redirect scheme is the client ID with its labels reversed: "123.apps.example" gives
        // "example.apps.123" and the redirect "example.apps.123:/oauth2redirect".
        std::reverse(labels.begin(), labels.end());
        pending.scheme = labels.join(QLatin1Char('.'));
        pending.redirect = pending.scheme + QStringLiteral(":/oauth2redirect");
        pending.clientID = m_config.googleClientID;
        // Google receives only the SHA-256 of this value. finishNative() later gives the raw text
        // to the backend together with the ID token, so the token can be matched to this attempt.
        pending.rawNonce = randomURLSafe(32);
        // The callback arrives through a URL scheme that any program can open: only the one that
        // carries this value back is taken as the answer to this sign-in.
        pending.state = randomURLSafe(32);
        QUrlQuery query;
        query.setQueryItems({
            {QStringLiteral("client_id"), pending.clientID},
            {QStringLiteral("redirect_uri"), pending.redirect},
            {QStringLiteral("response_type"), QStringLiteral("code")},
            {QStringLiteral("scope"), QStringLiteral("openid email profile")},
            {QStringLiteral("code_challenge"), challenge},
            {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
            {QStringLiteral("nonce"), sha256Hex(pending.rawNonce)},
            {QStringLiteral("prompt"), QStringLiteral("select_account")},
            {QStringLiteral("state"), pending.state},
        });
        startURL = m_config.googleAuthorizeURL;
        startURL.setQuery(query);
    } else {
        // Must be the scheme of the redirect_to address below, or handleCallback() would not
        // recognise the browser's return.
        pending.scheme = QStringLiteral("calmora");
        startURL =
            backendRequest(
                QStringLiteral("auth/v1/authorize"),
                {
                    {QStringLiteral("provider"), QStringLiteral("google")},
                    {QStringLiteral("redirect_to"), QStringLiteral("calmora://auth-callback")},
                    {QStringLiteral("code_challenge"), challenge},
                    {QStringLiteral("code_challenge_method"), QStringLiteral("s256")},
                })
                .url();
    }
    startBrowserSignIn(std::move(pending), startURL);
}

void AccountManager::startBrowserSignIn(PendingSignIn pending, const QUrl& startURL) {
    setState(State::SigningIn);
    // Stored, with the timer running, before the browser opens, because the callback may come at
    // any moment after that. A second attempt replaces the first, and start() restarts the timer
    // so that it gets the full wait.
    m_pending = std::move(pending);
    m_signInTimeout->start(m_config.browserWaitMs);
    const bool opened =
        m_config.openURL ? m_config.openURL(startURL) : QDesktopServices::openUrl(startURL);
    if (!opened) {
        endPendingSignIn();
        fail(QStringLiteral("Couldn't open the sign-in window."));
    }
}

// Record and timer end together; a timer left running could later fail a sign-in that started
// after this one.
void AccountManager::endPendingSignIn() {
    m_pending.reset();
    m_signInTimeout->stop();
}

void AccountManager::cancelSignIn() {
    // Without a pending sign-in nothing is changed or emitted. This includes the time after
    // handleCallback() has taken the answer, so a cancel does not stop a code exchange already
    // under way.
    if (!m_pending) {
        return;
    }
    endPendingSignIn();
    setErrorMessage({});
    rederiveState();
}

void AccountManager::handleCallback(const QUrl& url) {
    // QUrl turns schemes into lower case while the stored one comes from the client ID as written,
    // hence the case-insensitive comparison. A URL with another scheme leaves the pending sign-in
    // waiting.
    if (!m_pending || url.scheme().compare(m_pending->scheme, Qt::CaseInsensitive) != 0) {
        return;
    }
    if (m_pending->native) {
        const QUrlQuery query(url);
        // A mismatch returns without ending the sign-in, so a stray URL cannot cancel it and the
        // genuine callback can still arrive.
        if (query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != m_pending->state) {
            return;
        }
    }
    // Copied because ending the sign-in destroys m_pending. It ends before the code is used, so a
    // repeated callback finds nothing pending and the code is not redeemed twice.
    const PendingSignIn pending = *m_pending;
    endPendingSignIn();
    if (pending.native) {
        completeNative(pending, url);
    } else {
        completeHosted(pending, url);
    }
}

void AccountManager::completeNative(const PendingSignIn& pending, const QUrl& url) {
    const QUrlQuery query(url);
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (!code.isEmpty()) {
        finishNative(code, pending.verifier, pending.redirect, pending.clientID, pending.rawNonce);
        return;
    }
    qCWarning(lcAccount).noquote() << QStringLiteral("Calmora sign-in callback without code: %1")
                                          .arg(QString::fromUtf8(url.toEncoded()));
    QString text = query.queryItemValue(QStringLiteral("error_description"), QUrl::FullyDecoded);
    // The short error is used only when no description was sent at all. A description that is
    // present but empty leads to the general message below.
    if (!query.hasQueryItem(QStringLiteral("error_description"))) {
        text = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    }
    if (!text.isEmpty()) {
        fail(QStringLiteral("Google sign-in failed: ") + text);
    } else {
        fail(QStringLiteral("Google didn't return a sign-in code."));
    }
}

void AccountManager::completeHosted(const PendingSignIn& pending, const QUrl& url) {
    if (!url.isValid() || !url.hasQuery()) {
        fail(QStringLiteral("Sign-in didn't return to Calmora."));
        return;
    }
    const QUrlQuery query(url);
    const QString description =
        query.queryItemValue(QStringLiteral("error_description"), QUrl::FullyDecoded);
    // An error is looked for before the code, so a callback carrying both is reported as a
    // failure.
    if (!description.isEmpty()) {
        // QUrlQuery leaves "+" undecoded, so "access+denied" is turned into "access denied" for
        // display.
        fail(QString(description).replace(QLatin1Char('+'), QLatin1Char(' ')));
        return;
    }
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (!code.isEmpty()) {
        exchange(code, pending.verifier);
        return;
    }
    fail(QStringLiteral("Sign-in didn't return a code."));
}

// Works in two requests: the code is redeemed at Google for an ID token, which the backend then
// trades for a session. Each step ends in fail() or goes on, so the state leaves SigningIn on
// every path.
void AccountManager::finishNative(const QString& code, const QString& verifier,
                                  const QString& redirect, const QString& clientID,
                                  const QString& rawNonce) {
    QNetworkRequest request(m_config.googleTokenURL);
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    // Client ID and redirect must repeat the values of the authorization request, which is why
    // they are carried in the pending record. The verifier must be the text whose hash was sent as
    // the challenge.
    const QByteArray body = formBody({
        {QStringLiteral("code"), code},
        {QStringLiteral("client_id"), clientID},
        {QStringLiteral("redirect_uri"), redirect},
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("code_verifier"), verifier},
    });
    send(request, "POST", body, [this, rawNonce](const Answer& google) {
        if (!google.received) {
            fail(QStringLiteral("Couldn't reach Google. Check your internet connection."));
            return;
        }
        const std::optional<QJsonObject> object = jsonObject(google.body);
        const auto idToken = object ? stringMember(*object, "id_token") : std::nullopt;
        // A success status without an ID token is a failure as well, and its message then shows
        // that status.
        if (!google.success() || !idToken) {
            fail(QStringLiteral("Google sign-in failed (%1). Try again.")
                     .arg(statusText(google.status)));
            return;
        }
        const QJsonObject step{{QStringLiteral("provider"), QStringLiteral("google")},
                               {QStringLiteral("id_token"), *idToken},
                               {QStringLiteral("nonce"), rawNonce}};
        sendBackend(QStringLiteral("auth/v1/token"),
                    {{QStringLiteral("grant_type"), QStringLiteral("id_token")}}, "POST", &step, {},
                    [this, idToken = *idToken](const Answer& answer) {
                        if (!answer.received) {
                            fail(kUnreachable);
                            return;
                        }
                        auto session =
                            answer.success() ? parseSession(answer.body, {}) : std::nullopt;
                        if (session) {
                            // The token's claims only fill gaps in the backend's answer. This
                            // happens before the session is adopted, so the file and the signals
                            // carry the completed profile from the start.
                            const QJsonObject claims = jwtClaims(idToken);
                            if (!session->name) {
                                session->name = stringMember(claims, "name");
                            }
                            if (!session->avatar) {
                                session->avatar = stringMember(claims, "picture");
                            }
                            adoptSession(*session);
                            return;
                        }
                        const std::optional<QJsonObject> error = jsonObject(answer.body);
                        const auto message = error ? stringMember(*error, "msg") : std::nullopt;
                        if (message) {
                            fail(QStringLiteral("Sign-in failed: ") + *message);
                        } else {
                            fail(QStringLiteral("Sign-in failed (%1). Try again.")
                                     .arg(statusText(answer.status)));
                        }
                    });
    });
}

// Redeems the code of the hosted flow. The verifier shows the backend that the request comes from
// the program that started the sign-in, since only the challenge derived from it travelled through
// the browser.
void AccountManager::exchange(const QString& code, const QString& verifier) {
    const QJsonObject body{{QStringLiteral("auth_code"), code},
                           {QStringLiteral("code_verifier"), verifier}};
    sendBackend(
        QStringLiteral("auth/v1/token"), {{QStringLiteral("grant_type"), QStringLiteral("pkce")}},
        "POST", &body, {}, [this](const Answer& answer) {
            if (!answer.received) {
                fail(kUnreachable);
                return;
            }
            if (const auto session =
                    answer.success() ? parseSession(answer.body, {}) : std::nullopt) {
                adoptSession(*session);
                return;
            }
            fail(QStringLiteral("Sign-in failed (%1). Try again.").arg(statusText(answer.status)));
        });
}

} // namespace calmora
