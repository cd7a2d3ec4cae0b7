// Google sign-in: the pieces it is made of, whole flows on the Google and backend fakes (native
// with a client id, hosted without), and every kind of callback URL.
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>

#include "account/account_test_support.h"

namespace calmora::test {
namespace {

using State = AccountManager::State;

// A fixed verifier and challenge pair pins the hash and its encoding exactly. The random values
// that follow can only be checked for length, alphabet and agreement with each other.
TEST(GooglePieces, ChallengeNonceAndRandomTextHaveTheirForms) {
    // RFC 7636, appendix B.
    EXPECT_EQ(AccountManager::codeChallenge(
                  QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    const QString verifier = AccountManager::randomURLSafe(64);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[A-Za-z0-9._~-]{64}$")).match(verifier).hasMatch());
    // Two draws of 64 characters that come out equal would mean the generator repeats itself, and
    // with it the verifier of each sign-in.
    EXPECT_NE(verifier, AccountManager::randomURLSafe(64));
    // A SHA-256 digest has 256 bits and base64url carries 6 in a character: 42 full characters and
    // one for the last 4 bits make 43. The pattern leaves no room for "=" padding.
    const QString challenge = AccountManager::codeChallenge(verifier);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(challenge).hasMatch());
    EXPECT_EQ(challenge, s256(verifier));
    // The hex form spends two lower-case digits on each of the 32 digest bytes, hence 64; the
    // length of the random text that goes in has no influence on it.
    const QString nonce = AccountManager::sha256Hex(AccountManager::randomURLSafe(32));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(nonce).hasMatch());
}

// The payload is the second part that isn't empty, and whatever can't be read as a JSON object
// gives an empty object, not an error. Header and signature have no part in the result: "h" and
// "s" do for them, and a token that ends after its payload decodes too.
TEST(GooglePieces, ClaimsDecodeUnpaddedPayloadsAndNothingElse) {
    struct Case {
        const char* name;
        QString token;
        QJsonObject claims;
    };
    // {"a":1} is 7 bytes: its base64url has 10 characters, not a multiple of 4.
    const std::vector<Case> cases = {
        {"unpadded payload", QStringLiteral("h.eyJhIjoxfQ.s"), {{"a", 1}}},
        {"made by the fake", makeJwt({{"name", "Zoë"}}), {{"name", "Zoë"}}},
        {"empty parts dropped", QStringLiteral("..h..eyJhIjoxfQ"), {{"a", 1}}},
        {"one part", QStringLiteral("eyJhIjoxfQ"), {}},
        {"not base64", QStringLiteral("h.*!*.s"), {}},
        {"not an object", QStringLiteral("h.WzFd.s"), {}},
    };
    // A caller can't tell a token without claims from an unreadable one, as both compare equal to
    // {}. Code that needs a claim has to test for that claim.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AccountManager::jwtClaims(c.token), c.claims);
    }
}

// The code holds the characters that have a meaning of their own in a form body. Sent raw, "&"
// would start a new field, "=" would end a name and "+" would be read back as a space.
TEST(GooglePieces, FormBodyKeepsPlusSlashEqualsAndAmpersand) {
    const QString code = QStringLiteral("4/0A+b/c=d&e f");
    const QByteArray body = AccountManager::formBody(
        {{QStringLiteral("code"), code}, {QStringLiteral("x"), QStringLiteral("y")}});
    // No "+" at all may appear, so the space in the code can't be written as one either; the real
    // plus has to show up as %2B.
    EXPECT_FALSE(body.contains('+'));
    EXPECT_TRUE(body.contains("%2B"));
    // Decoding must give the same text back, and the second field must still be separate: that
    // fails if the "&" inside the code was taken for a separator.
    const auto fields = decodeForm(body);
    EXPECT_EQ(fields.value(QStringLiteral("code")), code);
    EXPECT_EQ(fields.value(QStringLiteral("x")), QStringLiteral("y"));
}

// The client id decides the flow: config() alone gives the hosted one, nativeConfig() the native
// one.
class GoogleSignIn : public AccountTest {
protected:
    AccountConfig nativeConfig() {
        AccountConfig c = config();
        // The parts of the id in reverse order become the callback scheme, so "a.b.c" is answered
        // at "c.b.a:". The native callback URLs in the tests below depend on this value.
        c.googleClientID = QStringLiteral("a.b.c");
        return c;
    }
};

TEST_F(GoogleSignIn, NativeFlowSignsInWithNameAndPictureFromTheClaims) {
    auto account = makeAccount(nativeConfig());
    // This code has characters that need escaping, so the flow succeeds only if the code survives
    // both the callback URL and the form body of the token request unchanged.
    google.nextCode = QStringLiteral("4/0A+b/c=d&e");
    account->signInWithGoogle();
    EXPECT_EQ(account->state(), State::SigningIn);
    // Nothing goes to a real browser: the URL that would be opened lands in opened, and the test
    // plays the user's part from there.
    ASSERT_EQ(opened.size(), 1);
    const QUrl start = opened.first();
    EXPECT_EQ(start.path(), QStringLiteral("/o/oauth2/v2/auth"));
    QStringList names;
    for (const auto& item : QUrlQuery(start).queryItems()) {
        names.append(item.first);
    }
    // The whole list is compared, so a parameter that is missing, added or moved fails here, even
    // one whose value isn't checked below.
    EXPECT_EQ(names,
              (QStringList{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                           "code_challenge_method", "nonce", "prompt", "state"}));
    const QUrlQuery query(start);
    EXPECT_EQ(query.queryItemValue("client_id"), QStringLiteral("a.b.c"));
    // Full decoding makes the comparison independent of whether ":" and "/" are percent-encoded in
    // the URL. The redirect has one slash after the scheme, as it names a path and no host.
    EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded),
              QStringLiteral("c.b.a:/oauth2redirect"));
    EXPECT_EQ(query.queryItemValue("scope", QUrl::FullyDecoded),
              QStringLiteral("openid email profile"));
    EXPECT_EQ(query.queryItemValue("code_challenge_method"), QStringLiteral("S256"));
    EXPECT_EQ(query.queryItemValue("prompt"), QStringLiteral("select_account"));

    // The Google fake answers the start URL as if the user had agreed, and gives back the URL the
    // browser would hand to the app.
    const QUrl callback = google.authorize(start);
    EXPECT_EQ(callback.scheme(), QStringLiteral("c.b.a"));
    account->handleCallback(callback);
    // Waiting for any state other than SigningIn, not for SignedIn, lets a failed flow end the
    // wait at once, and the next check then prints its error text.
    ASSERT_TRUE(waitFor([&] { return account->state() != State::SigningIn; }));
    EXPECT_EQ(account->state(), State::SignedIn) << account->errorMessage().toStdString();
    EXPECT_EQ(account->email(), QStringLiteral("ada@example.com"));
    EXPECT_EQ(account->displayName(), QStringLiteral("Ada Lovelace"));
    EXPECT_EQ(account->avatarURL(), QUrl(QStringLiteral("https://images.example/ada.png")));
    EXPECT_TRUE(account->errorMessage().isEmpty());
    // The path is Google's alone. The native flow goes on to the backend at /auth/v1/token, and
    // that request isn't counted here.
    const auto googleRequests = stub.requests(QStringLiteral("/token"));
    ASSERT_EQ(googleRequests.size(), 1);
    // Headers meant for the backend must not travel to Google: its token request carries neither
    // the backend's key nor an accept header.
    EXPECT_FALSE(googleRequests.first().headers.contains("apikey"));
    EXPECT_FALSE(googleRequests.first().headers.contains("accept"));
    EXPECT_TRUE(QFile::exists(sessionPath()));
}

// Here the backend talks to Google, and the app only trades the code from the callback for a
// session. No request to Google's token endpoint is part of this flow.
TEST_F(GoogleSignIn, HostedFlowExchangesTheCodeAtTheBackend) {
    auto account = makeAccount();
    account->signInWithGoogle();
    ASSERT_EQ(opened.size(), 1);
    const QUrl start = opened.first();
    EXPECT_EQ(start.path(), QStringLiteral("/auth/v1/authorize"));
    const QList<QPair<QString, QString>> items = QUrlQuery(start).queryItems(QUrl::FullyDecoded);
    // Exactly four items means that the hosted start has no state parameter. A hosted callback can
    // therefore be told apart only by its scheme and by whether a sign-in is pending.
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0], qMakePair(QStringLiteral("provider"), QStringLiteral("google")));
    EXPECT_EQ(items[1],
              qMakePair(QStringLiteral("redirect_to"), QStringLiteral("calmora://auth-callback")));
    // Only the name is compared, because the challenge comes from a new random verifier at each
    // start. The method next to it is written "s256" here, but "S256" in the native flow.
    EXPECT_EQ(items[2].first, QStringLiteral("code_challenge"));
    EXPECT_EQ(items[3], qMakePair(QStringLiteral("code_challenge_method"), QStringLiteral("s256")));
    account->handleCallback(backend.authorizeHosted(start, QStringLiteral("grace@example.com")));
    ASSERT_TRUE(waitFor([&] { return account->state() != State::SigningIn; }));
    EXPECT_EQ(account->state(), State::SignedIn) << account->errorMessage().toStdString();
    EXPECT_EQ(account->email(), QStringLiteral("grace@example.com"));
    EXPECT_TRUE(account->errorMessage().isEmpty());
}

TEST_F(GoogleSignIn, StartFailuresLeaveNoPendingSignIn) {
    {
        SCOPED_TRACE("not configured");
        AccountConfig cfg = config();
        // An empty key counts as not configured. That is found out before the browser step, so
        // opened stays empty and the state never becomes SigningIn.
        cfg.publishableKey.clear();
        auto account = makeAccount(cfg);
        account->signInWithGoogle();
        EXPECT_EQ(account->errorMessage(), QStringLiteral("Sign-in isn't set up yet."));
        EXPECT_EQ(account->state(), State::SignedOut);
        EXPECT_TRUE(opened.isEmpty());
    }
    {
        SCOPED_TRACE("browser does not open");
        // With alice signed in first, the test shows that a failed start goes back to the session
        // that was there before and doesn't sign her out.
        browserOpens = false;
        auto account = makeAccount();
        signInAlice(*account);
        account->signInWithGoogle();
        EXPECT_EQ(account->errorMessage(), QStringLiteral("Couldn't open the sign-in window."));
        EXPECT_EQ(account->state(), State::SignedIn);
        // Were a sign-in still pending, this code would be sent to the backend and make a second
        // token request; the one that is expected comes from signInAlice.
        account->handleCallback(QUrl(QStringLiteral("calmora://auth-callback?code=x")));
        // A condition that is never true keeps events running for the full 100 ms, so that an
        // unwanted request has time to arrive. The result is false by design and isn't checked.
        waitFor([&] { return false; }, 100);
        EXPECT_TRUE(stub.requests(QStringLiteral("/auth/v1/token")).size() == 1); // the sign-in
    }
}

// Each row sends one callback and checks what it did. Afterwards the row sends a genuine callback,
// which must work if the flow is still waiting and must do nothing if it has ended.
TEST_F(GoogleSignIn, CallbacksAreTakenOnlyFromThePendingFlow) {
    struct Case {
        const char* name;
        bool native;
        bool start;                                      // a sign-in is pending
        std::function<QUrl(const QUrl& start)> callback; // from the browser's start URL
        // The state once the callback has been dealt with; SigningIn means that it was ignored and
        // the flow goes on waiting.
        State state;
        QString error;
        int tokenRequests; // at Google (native) or the backend (hosted)
        // True if the log line about a callback without a code was already there when the error
        // text changed.
        bool logged;
        std::function<void(AccountManager&)> after; // before the callback, e.g. cancel
    };
    // Copies the state of the pending start into the callback, so that it gets past the state
    // check and the rest of the query decides the outcome.
    const auto nativeWith = [](const QString& query) {
        return [query](const QUrl& start) {
            const QString state = QUrlQuery(start).queryItemValue(QStringLiteral("state"));
            return QUrl(QStringLiteral("c.b.a:/oauth2redirect?") + query +
                        QStringLiteral("&state=") + state);
        };
    };
    const auto fixed = [](const char* url) {
        return [url](const QUrl&) { return QUrl(QString::fromLatin1(url)); };
    };
    // Rows with an unexpected scheme or state change nothing, not even the error text. An error or
    // a missing code ends the flow without a token request, and an unknown code ends it after one.
    // An error description wins over the error code, and "+" in the hosted one is read as a space.
    // Only the native callbacks without a code are logged.
    const std::vector<Case> cases = {
        {"native, wrong state",
         true,
         true,
         fixed("c.b.a:/oauth2redirect?code=x&state=other"),
         State::SigningIn,
         {},
         0,
         false,
         {}},
        {"native, no state",
         true,
         true,
         fixed("c.b.a:/oauth2redirect?code=x"),
         State::SigningIn,
         {},
         0,
         false,
         {}},
        {"none pending",
         false,
         false,
         fixed("calmora://auth-callback?code=x"),
         State::SignedOut,
         {},
         0,
         false,
         {}},
        {"other scheme",
         false,
         true,
         fixed("evil://auth-callback?code=x"),
         State::SigningIn,
         {},
         0,
         false,
         {}},
        {"native pending, hosted scheme",
         true,
         true,
         fixed("calmora://auth-callback?code=x"),
         State::SigningIn,
         {},
         0,
         false,
         {}},
        {"native error",
         true,
         true,
         nativeWith(QStringLiteral("error=access_denied")),
         State::SignedOut,
         QStringLiteral("Google sign-in failed: access_denied"),
         0,
         true,
         {}},
        {"native error description first",
         true,
         true,
         nativeWith(QStringLiteral("error=e&error_description=Denied%20by%20you")),
         State::SignedOut,
         QStringLiteral("Google sign-in failed: Denied by you"),
         0,
         true,
         {}},
        {"native without code",
         true,
         true,
         nativeWith(QStringLiteral("x=1")),
         State::SignedOut,
         QStringLiteral("Google didn't return a sign-in code."),
         0,
         true,
         {}},
        {"hosted error description",
         false,
         true,
         fixed(
             "calmora://auth-callback?error=server_error&error_description=Email+link+is+invalid"),
         State::SignedOut,
         QStringLiteral("Email link is invalid"),
         0,
         false,
         {}},
        {"hosted without query",
         false,
         true,
         fixed("calmora://auth-callback"),
         State::SignedOut,
         QStringLiteral("Sign-in didn't return to Calmora."),
         0,
         false,
         {}},
        {"hosted without code",
         false,
         true,
         fixed("calmora://auth-callback?state=1"),
         State::SignedOut,
         QStringLiteral("Sign-in didn't return a code."),
         0,
         false,
         {}},
        {"hosted code rejected",
         false,
         true,
         fixed("calmora://auth-callback?code=unknown"),
         State::SignedOut,
         QStringLiteral("Sign-in failed (400). Try again."),
         1,
         false,
         {}},
        {"native code rejected by Google",
         true,
         true,
         nativeWith(QStringLiteral("code=unknown")),
         State::SignedOut,
         QStringLiteral("Google sign-in failed (400). Try again."),
         1,
         false,
         {}},
        {"cancelled",
         false,
         true,
         fixed("calmora://auth-callback?code=x"),
         State::SignedOut,
         {},
         0,
         false,
         [](AccountManager& a) { a.cancelSignIn(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows that keep waiting end with a real sign-in, which stores a session. Left in place,
        // it would be restored by the next row's account, which then wouldn't start signed out.
        QFile::remove(sessionPath());
        stub.clearRequests();
        opened.clear();
        LogCapture log;
        auto account = makeAccount(c.native ? nativeConfig() : config());
        QStringList logAtError;
        // The log is copied at the moment the error changes, so a line written only after the
        // signal doesn't count: the log has to come first.
        QObject::connect(account.get(), &AccountManager::errorMessageChanged,
                         [&] { logAtError = log.lines(); });
        if (c.start) {
            account->signInWithGoogle();
        }
        if (c.after) {
            c.after(*account);
        }
        // When no sign-in was started, opened is empty and value(0) gives an empty URL; the row
        // without a start uses fixed, which ignores it.
        account->handleCallback(c.callback(opened.value(0)));
        // For rows in which nothing is to change, this holds at once. The count here covers all
        // paths and may be higher; the exact number at the token endpoint is checked below.
        EXPECT_TRUE(waitFor([&] {
            return account->state() == c.state && account->errorMessage() == c.error &&
                   stub.requests().size() >= c.tokenRequests;
        }));
        EXPECT_EQ(account->state(), c.state);
        EXPECT_EQ(account->errorMessage(), c.error);
        const QString tokenPath =
            c.native ? QStringLiteral("/token") : QStringLiteral("/auth/v1/token");
        EXPECT_EQ(stub.requests(tokenPath).size(), c.tokenRequests);
        // Exactly one such line counts as logged: a callback that is reported twice fails a row
        // that expects the line.
        const bool logged =
            logAtError.filter(QStringLiteral("Calmora sign-in callback without code: ")).size() ==
            1;
        EXPECT_EQ(logged, c.logged) << log.lines().join('\n').toStdString();
        // An ignored callback must not use up the pending sign-in: the start URL from before has
        // to lead to a session still.
        if (c.state == State::SigningIn) {
            // Still waiting: the real callback is taken.
            const QUrl real = c.native ? google.authorize(opened.value(0))
                                       : backend.authorizeHosted(opened.value(0),
                                                                 QStringLiteral("g@example.com"));
            account->handleCallback(real);
            ASSERT_TRUE(waitFor([&] { return account->state() == State::SignedIn; }));
        } else if (c.start) {
            // A second callback after the first was taken is ignored.
            stub.clearRequests();
            // This callback fits the start URL in every way, so only the end of the flow can be
            // the reason to ignore it. The cancelled row gets here too, which shows that a
            // cancelled sign-in can't be completed later.
            account->handleCallback(
                c.native
                    ? google.authorize(opened.value(0))
                    : backend.authorizeHosted(opened.value(0), QStringLiteral("g@example.com")));
            waitFor([&] { return false; }, 100);
            EXPECT_TRUE(stub.requests().isEmpty());
            EXPECT_EQ(account->state(), c.state);
        }
    }
}

TEST_F(GoogleSignIn, WaitEndsAfterTheTimeOut) {
    AccountConfig cfg = config();
    // 200 ms replace the normal wait for the browser, so the time-out can be seen within the test.
    cfg.browserWaitMs = 200;
    auto account = makeAccount(cfg);
    // The time-out must give alice her session back; without her, returning to it would look the
    // same as being signed out.
    signInAlice(*account);
    account->signInWithGoogle();
    EXPECT_EQ(account->state(), State::SigningIn);
    ASSERT_TRUE(waitFor([&] { return account->state() != State::SigningIn; }));
    EXPECT_EQ(account->state(), State::SignedIn);
    EXPECT_EQ(account->errorMessage(), QStringLiteral("Sign-in didn't finish. Try again."));
    // A callback after the time-out is ignored.
    account->handleCallback(
        backend.authorizeHosted(opened.value(0), QStringLiteral("late@example.com")));
    waitFor([&] { return false; }, 100);
    // The late callback carries another e-mail, so a session made from it would show here.
    EXPECT_EQ(account->email(), QStringLiteral("alice@example.com"));
}

TEST_F(GoogleSignIn, NetworkFailuresGiveTheirTexts) {
    struct Case {
        const char* name;
        bool native;
        QString path;
        HttpAnswer answer; // status 0: that endpoint is unreachable
        QString error;
    };
    // Status 0 is never sent as an answer. It is this test's mark for an endpoint to be replaced
    // by a closed port.
    HttpAnswer none;
    none.status = 0;
    // A native row can fail at Google or, after Google has answered, at the backend. A 200 without
    // id_token is a failure as well, hence "(200)" in its text. A msg from the backend is shown to
    // the user; without one, as with the empty 500 body, the status is shown instead.
    const std::vector<Case> cases = {
        {"Google unreachable", true, QStringLiteral("/token"), none,
         QStringLiteral("Couldn't reach Google. Check your internet connection.")},
        {"Google without id_token", true, QStringLiteral("/token"),
         HttpAnswer::json(200, R"({"access_token":"x"})"),
         QStringLiteral("Google sign-in failed (200). Try again.")},
        {"backend rejects the identity token with msg", true, QStringLiteral("/auth/v1/token"),
         HttpAnswer::json(400, R"({"msg":"Bad ID token"})"),
         QStringLiteral("Sign-in failed: Bad ID token")},
        {"backend rejects without msg", true, QStringLiteral("/auth/v1/token"),
         HttpAnswer::json(500, ""), QStringLiteral("Sign-in failed (500). Try again.")},
        {"backend unreachable, native", true, QStringLiteral("/auth/v1/token"), none,
         QStringLiteral("Couldn't reach the sign-in server. Check your internet connection.")},
        {"backend unreachable, hosted", false, QStringLiteral("/auth/v1/token"), none,
         QStringLiteral("Couldn't reach the sign-in server. Check your internet connection.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opened.clear();
        AccountConfig cfg = c.native ? nativeConfig() : config();
        // The conditional yields the config field itself, so just the endpoint under test is moved
        // to the closed port and the other one keeps answering.
        if (c.answer.status == 0) {
            (c.path == QStringLiteral("/token") ? cfg.googleTokenURL : cfg.backendURL) =
                closedPortURL();
        } else {
            stub.setAnswer(c.path, c.answer);
        }
        auto account = makeAccount(cfg);
        account->signInWithGoogle();
        ASSERT_EQ(opened.size(), 1);
        // Native rows need a code the Google fake has issued, or those aimed at the backend would
        // already fail at Google. The hosted row can't reach its server, so any code will do.
        account->handleCallback(c.native ? google.authorize(opened.first())
                                         : QUrl(QStringLiteral("calmora://auth-callback?code=c")));
        ASSERT_TRUE(waitFor([&] { return account->state() != State::SigningIn; }));
        EXPECT_EQ(account->state(), State::SignedOut);
        EXPECT_EQ(account->errorMessage(), c.error);
        // A fixed answer takes the place of the fake's own handling of the path. Left set, it
        // would make the next native row fail at the wrong step.
        stub.clearAnswer(c.path);
    }
}

} // namespace
} // namespace calmora::test
