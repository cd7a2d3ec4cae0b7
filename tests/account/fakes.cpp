/*
 * Answers the account's sign-in requests over a local HTTP stub and plays the browser's step in
 * between. The constructors register handlers on the stub; a test calls authorizeHosted() or
 * authorize() with the URL the account opened, which stores a code together with its PKCE
 * challenge, and the token endpoint later redeems that code. Every backend grant that succeeds
 * ends in issue(), which fills the access and refresh maps that the user and logout handlers and
 * later refresh grants look up. For Google sign-in with an ID token, GoogleFake builds the token
 * and BackendFake reads its claims back, so the nonce has to survive both steps.
 */
#include "account/fakes.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

namespace calmora::test {

namespace {

// A body that is not a JSON object gives an empty object, so missing fields read as empty strings
// and the handlers need no parse check of their own.
QJsonObject bodyObject(const HttpRequest& request) {
    return QJsonDocument::fromJson(request.body).object();
}

// The prefix "Bearer " is 7 characters and is matched with its case. Anything else gives an empty
// string, which is not a key in the access map because issued tokens start with "access-".
QString bearer(const HttpRequest& request) {
    const QByteArray header = request.header("Authorization");
    return header.startsWith("Bearer ") ? QString::fromUtf8(header.mid(7)) : QString();
}

HttpAnswer error(int status, const QString& code, const QString& message) {
    QJsonObject body{{QStringLiteral("msg"), message}};
    if (!code.isEmpty()) {
        body.insert(QStringLiteral("error_code"), code);
    }
    return HttpAnswer::json(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

HttpAnswer ok(const QJsonObject& body) {
    return HttpAnswer::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// Reads only the middle part; header and signature are not looked at. Text without exactly three
// dot-separated parts gives an empty object, which the caller treats as a bad token.
QJsonObject claimsOf(const QString& jwt) {
    const QStringList parts = jwt.split(QLatin1Char('.'));
    if (parts.size() != 3) {
        return {};
    }
    return QJsonDocument::fromJson(
               QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding))
        .object();
}

} // namespace

// The 32-byte hash makes 43 characters without padding, 44 with it. Challenges are compared as
// whole strings, so one kept "=" would make every comparison fail.
QString s256(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString sha256Hex(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A repeated name keeps its last value. An empty body still yields one entry, with an empty name
// and value.
QHash<QString, QString> decodeForm(const QByteArray& body) {
    QHash<QString, QString> fields;
    for (QByteArray pair : body.split('&')) {
        // Has to come before percent-decoding, or an encoded plus would turn into a space as well:
        // "a+b%2Bc" must become "a b+c".
        pair.replace('+', ' ');
        // Only the first "=" separates, so "code=ab=" gives the value "ab=". A pair without one
        // becomes a name with an empty value.
        const qsizetype eq = pair.indexOf('=');
        const QByteArray name = eq < 0 ? pair : pair.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        fields.insert(QUrl::fromPercentEncoding(name), QUrl::fromPercentEncoding(value));
    }
    return fields;
}

QString makeJwt(const QJsonObject& claims) {
    const auto part = [](const QByteArray& bytes) {
        return QString::fromLatin1(
            bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    // The third part is just the encoded word "signature", so no key is involved. It is there to
    // give the token the three parts that claimsOf() requires.
    return part(R"({"alg":"RS256","typ":"JWT"})") + QLatin1Char('.') +
           part(QJsonDocument(claims).toJson(QJsonDocument::Compact)) + QLatin1Char('.') +
           part("signature");
}

// ---- Backend ----

BackendFake::BackendFake(HttpStub& stub) : m_stub(stub) {
    // The handlers hold this object's address, so the fake must stay alive and in place for as
    // long as the stub may call them.
    stub.setHandler(QStringLiteral("/auth/v1/token"),
                    [this](const HttpRequest& r) { return token(r); });
    stub.setHandler(QStringLiteral("/auth/v1/signup"), [this](const HttpRequest& r) {
        const QJsonObject body = bodyObject(r);
        const QString email = body.value(QStringLiteral("email")).toString();
        if (accounts.contains(email)) {
            // An existing address: no new identity, and no word of whether it exists.
            return ok({{QStringLiteral("id"), QStringLiteral("user-x")},
                       {QStringLiteral("email"), email},
                       {QStringLiteral("identities"), QJsonArray()}});
        }
        Account account;
        account.password = body.value(QStringLiteral("password")).toString();
        // Overrides the struct's default of true: a password sign-in is refused with
        // "email_not_confirmed" until the test sets the flag in accounts. Signing up issues no
        // tokens.
        account.confirmed = false;
        account.name = body.value(QStringLiteral("data"))
                           .toObject()
                           .value(QStringLiteral("full_name"))
                           .toString();
        accounts.insert(email, account);
        return ok(
            {{QStringLiteral("id"), QStringLiteral("user-new")},
             {QStringLiteral("email"), email},
             {QStringLiteral("identities"),
              QJsonArray{QJsonObject{{QStringLiteral("provider"), QStringLiteral("email")}}}}});
    });
    // Both paths succeed without looking at the address, so an unknown one gets the same empty 200
    // answer as a known one.
    for (const char* path : {"/auth/v1/resend", "/auth/v1/recover"}) {
        stub.setHandler(QString::fromLatin1(path),
                        [](const HttpRequest&) { return ok(QJsonObject()); });
    }
    stub.setHandler(QStringLiteral("/auth/v1/user"), [this](const HttpRequest& r) {
        // value() gives an empty string for an unknown token, so one test covers a missing header,
        // a malformed one and a token that logout has removed.
        const QString email = m_access.value(bearer(r));
        if (email.isEmpty()) {
            return error(401, QStringLiteral("bad_jwt"), QStringLiteral("invalid JWT"));
        }
        // Name and picture are read from accounts at each request, so a test can change them under
        // a live session. Unlike in issue(), both keys are present even when empty.
        return ok({{QStringLiteral("email"), email},
                   {QStringLiteral("user_metadata"),
                    QJsonObject{{QStringLiteral("full_name"), accounts.value(email).name},
                                {QStringLiteral("avatar_url"), accounts.value(email).avatar}}}});
    });
    stub.setHandler(QStringLiteral("/auth/v1/logout"), [this](const HttpRequest& r) {
        const QString token = bearer(r);
        if (!m_access.contains(token)) {
            return error(401, QStringLiteral("bad_jwt"), QStringLiteral("invalid JWT"));
        }
        // Ends this access token only, while the loop below drops every refresh token of the same
        // address. After two sign-ins, logging out with the first leaves the second access token
        // valid but neither refresh token.
        const QString email = m_access.take(token);
        for (auto it = m_refresh.begin(); it != m_refresh.end();) {
            // erase() already returns the next element, so the iterator is advanced only when
            // nothing was erased.
            it = it.value() == email ? m_refresh.erase(it) : std::next(it);
        }
        HttpAnswer answer;
        answer.status = 204;
        return answer;
    });
}

// Does not require an entry in accounts; an address without one gets a session with empty
// metadata. Tokens do not expire here: expires_in is only reported to the client.
QJsonObject BackendFake::issue(const QString& email) {
    // The counter is shared with the hosted codes, so token numbers are unique but may skip:
    // tokens 1, hosted code 2, tokens 3.
    ++m_serial;
    const QString access = QStringLiteral("access-%1-%2").arg(m_serial).arg(email);
    const QString refresh = QStringLiteral("refresh-%1").arg(m_serial);
    m_access.insert(access, email);
    m_refresh.insert(refresh, email);
    QJsonObject meta;
    // An empty name or picture leaves its key out altogether, so the client meets a missing field
    // and not an empty string.
    if (!accounts.value(email).name.isEmpty()) {
        meta.insert(QStringLiteral("full_name"), accounts.value(email).name);
    }
    if (!accounts.value(email).avatar.isEmpty()) {
        meta.insert(QStringLiteral("avatar_url"), accounts.value(email).avatar);
    }
    return {{QStringLiteral("access_token"), access},
            {QStringLiteral("token_type"), QStringLiteral("bearer")},
            {QStringLiteral("expires_in"), expiresIn},
            {QStringLiteral("refresh_token"), refresh},
            {QStringLiteral("user"), QJsonObject{{QStringLiteral("email"), email},
                                                 {QStringLiteral("user_metadata"), meta}}}};
}

HttpAnswer BackendFake::token(const HttpRequest& request) {
    // The grant type comes from the URL's query, while the credentials come from the JSON body.
    const QString grant = request.queryItems().queryItemValue(QStringLiteral("grant_type"));
    const QJsonObject body = bodyObject(request);
    if (grant == QStringLiteral("password")) {
        const QString email = body.value(QStringLiteral("email")).toString();
        const auto it = accounts.constFind(email);
        // The end check must stay first, as the password is read through the iterator. An unknown
        // address and a wrong password get the same answer, and the confirmed flag matters only
        // once the password is right.
        if (it == accounts.constEnd() ||
            it->password != body.value(QStringLiteral("password")).toString()) {
            return error(400, QStringLiteral("invalid_credentials"),
                         QStringLiteral("Invalid login credentials"));
        }
        if (!it->confirmed) {
            return error(400, QStringLiteral("email_not_confirmed"),
                         QStringLiteral("Email not confirmed"));
        }
        return ok(issue(email));
    }
    if (grant == QStringLiteral("refresh_token")) {
        const QString refresh = body.value(QStringLiteral("refresh_token")).toString();
        if (!m_refresh.contains(refresh)) {
            return error(400, QStringLiteral("refresh_token_not_found"),
                         QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
        }
        // take() removes the old token before issue() adds its successor, so sending "refresh-1"
        // twice succeeds once and then gets a 400. Access tokens issued earlier stay valid.
        return ok(issue(m_refresh.take(refresh)));
    }
    if (grant == QStringLiteral("pkce")) {
        // The code is taken out before the verifier is checked, so a wrong verifier uses it up
        // too. An unknown code gives a default entry, recognised by its empty e-mail.
        const HostedCode code =
            m_hostedCodes.take(body.value(QStringLiteral("auth_code")).toString());
        if (code.email.isEmpty() ||
            s256(body.value(QStringLiteral("code_verifier")).toString()) != code.challenge) {
            return error(400, QStringLiteral("bad_code_verifier"),
                         QStringLiteral("code challenge does not match"));
        }
        return ok(issue(code.email));
    }
    if (grant == QStringLiteral("id_token")) {
        const QJsonObject claims = claimsOf(body.value(QStringLiteral("id_token")).toString());
        const QString nonce = body.value(QStringLiteral("nonce")).toString();
        // The body carries the raw nonce and the token its SHA-256 in hex. A token without a nonce
        // claim cannot pass, since the hash is 64 characters even for an empty nonce.
        if (body.value(QStringLiteral("provider")).toString() != QStringLiteral("google") ||
            claims.isEmpty() ||
            sha256Hex(nonce) != claims.value(QStringLiteral("nonce")).toString()) {
            return error(400, QString(), QStringLiteral("Bad ID token"));
        }
        // The backend's Google user has no metadata of its own here: the account takes the name
        // and picture from the identity token.
        const QString email = claims.value(QStringLiteral("email")).toString();
        // issue() also puts metadata from accounts under "user"; the insert below replaces that
        // whole object, leaving just the e-mail.
        QJsonObject answer = issue(email);
        answer.insert(QStringLiteral("user"), QJsonObject{{QStringLiteral("email"), email}});
        return ok(answer);
    }
    return error(400, QStringLiteral("unsupported_grant_type"), QStringLiteral("bad grant"));
}

QUrl BackendFake::authorizeHosted(const QUrl& startURL, const QString& email) {
    const QUrlQuery query(startURL);
    // The method is compared with its case: lower-case "s256" here, but "S256" in
    // GoogleFake::token(). A refused request stores no code and comes back as a callback carrying
    // an error.
    if (startURL.path() != QStringLiteral("/auth/v1/authorize") ||
        query.queryItemValue(QStringLiteral("provider")) != QStringLiteral("google") ||
        query.queryItemValue(QStringLiteral("code_challenge_method")) != QStringLiteral("s256")) {
        return QUrl(QStringLiteral("calmora://auth-callback?error=invalid_request&"
                                   "error_description=Bad+authorize+request"));
    }
    const QString code = QStringLiteral("hosted-code-%1").arg(++m_serial);
    m_hostedCodes.insert(code, {email, query.queryItemValue(QStringLiteral("code_challenge"))});
    QUrl callback(query.queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded));
    callback.setQuery(QStringLiteral("code=") + code);
    return callback;
}

// ---- Google ----

GoogleFake::GoogleFake(HttpStub& stub) {
    stub.setHandler(QStringLiteral("/token"), [this](const HttpRequest& r) { return token(r); });
}

// Refuses nothing itself: the parameters are stored under the code, and token() compares them when
// the code is redeemed.
QUrl GoogleFake::authorize(const QUrl& startURL) {
    lastAuthorization = QUrlQuery(startURL);
    const QUrlQuery& q = lastAuthorization;
    const QString code =
        nextCode.isEmpty() ? QStringLiteral("g-code-%1").arg(++m_serial) : nextCode;
    // A preset code serves one authorisation; the next falls back to a generated one such as
    // "g-code-1".
    nextCode.clear();
    // The values follow the order of Grant's fields. All are strings, so a swapped pair would
    // still compile and only show up as refused codes or a wrong nonce.
    m_codes.insert(code, {q.queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded),
                          q.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded),
                          q.queryItemValue(QStringLiteral("code_challenge"), QUrl::FullyDecoded),
                          q.queryItemValue(QStringLiteral("code_challenge_method")),
                          q.queryItemValue(QStringLiteral("nonce"), QUrl::FullyDecoded)});
    QUrl redirect(q.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    // Code and state are encoded again because they may hold reserved characters: a preset "4/a+b"
    // travels as "4%2Fa%2Bb". The state is echoed for the application to compare.
    redirect.setQuery(QStringLiteral("code=") + QString::fromLatin1(QUrl::toPercentEncoding(code)) +
                      QStringLiteral("&state=") +
                      QString::fromLatin1(QUrl::toPercentEncoding(
                          q.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded))));
    return redirect;
}

HttpAnswer GoogleFake::token(const HttpRequest& request) {
    const QHash<QString, QString> form = decodeForm(request.body);
    const auto it = m_codes.constFind(form.value(QStringLiteral("code")));
    // The Content-Type must match exactly, so an added charset is refused. The lookup check
    // precedes every use of the iterator, and all failures share one answer.
    if (request.header("Content-Type") != "application/x-www-form-urlencoded" ||
        it == m_codes.constEnd() || it->method != QStringLiteral("S256") ||
        form.value(QStringLiteral("grant_type")) != QStringLiteral("authorization_code") ||
        form.value(QStringLiteral("client_id")) != it->clientID ||
        form.value(QStringLiteral("redirect_uri")) != it->redirect ||
        s256(form.value(QStringLiteral("code_verifier"))) != it->challenge) {
        return HttpAnswer::json(400, R"({"error":"invalid_grant"})");
    }
    // Copied because removing the entry invalidates the iterator. Removal comes only after all
    // checks, so a refused request leaves the code usable, unlike the backend's hosted codes.
    const Grant grant = *it;
    m_codes.remove(form.value(QStringLiteral("code")));
    // The nonce goes in exactly as the authorisation URL gave it, so the application must have
    // sent the hex hash there for the backend's check to pass. E-mail, name and picture are the
    // members' values at this moment, not at authorisation.
    const QString idToken =
        makeJwt({{QStringLiteral("iss"), QStringLiteral("https://accounts.google.com")},
                 {QStringLiteral("aud"), grant.clientID},
                 {QStringLiteral("email"), email},
                 {QStringLiteral("name"), name},
                 {QStringLiteral("picture"), picture},
                 {QStringLiteral("nonce"), grant.hashedNonce}});
    return HttpAnswer::json(200, QJsonDocument(QJsonObject{{QStringLiteral("id_token"), idToken},
                                                           {QStringLiteral("access_token"),
                                                            QStringLiteral("g-access")}})
                                     .toJson(QJsonDocument::Compact));
}

} // namespace calmora::test
