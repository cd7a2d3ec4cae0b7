// E-mail sign-in, sign-up, confirmation resend and password reset against the backend fake: the
// requests as the backend receives them, and every answer turned into the texts the views show.
#include <QJsonDocument>
#include <QJsonObject>

#include "account/account_test_support.h"

namespace calmora::test {
namespace {

using State = AccountManager::State;

// Shown by sign-in and sign-up when no complete answer arrives: a refused connection, an oversized
// or cut body, or a time-out. Resend and reset have their own texts for this.
const QString kUnreachable =
    QStringLiteral("Couldn't reach the sign-in server. Check your internet connection.");
// Covers invalid_credentials under whatever status the cases give it, and a 400 that carries no
// code.
const QString kWrong = QStringLiteral(
    "Wrong email or password. If you signed up with Google, use Continue with Google, or set a "
    "password with Forgot password.");
// Shared by sign-up, resend and reset, whereas a sign-in that meets a 429 shows a different text.
const QString kTooManyEmails =
    QStringLiteral("Too many emails were sent just now. Try again in a little while.");

// QJsonObject keeps its keys sorted, so the bytes do not depend on the order in the initializer:
// {"type", "email"} comes out as {"email":...,"type":...}. That makes the byte comparison of
// request bodies below reliable.
QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

class EmailOperations : public AccountTest {};

// Pins path, query, body and headers of the five request shapes. A change in any of them would
// still compile but could be refused by the backend, so the whole request is compared rather than
// the parts a fake happens to read.
TEST_F(EmailOperations, RequestsReachTheBackendInTheirOneForm) {
    struct Case {
        const char* name;
        std::function<void(AccountManager&)> operation;
        QString path;
        QString query;
        QByteArray body;
    };
    // Written in decoded form; the check decodes the received query before comparing, so it does
    // not matter which characters the client chose to percent-encode.
    const QString redirect = QStringLiteral("redirect_to=https://calmora.invalid/account");
    const std::vector<Case> cases = {
        {"sign-in",
         [](AccountManager& a) {
             // The plus, space and ampersand would change under form encoding. In the JSON body
             // they have to arrive as typed.
             a.signIn(QStringLiteral("a@example.com"), QStringLiteral("p+w &x"));
         },
         QStringLiteral("/auth/v1/token"), QStringLiteral("grant_type=password"),
         compact({{"email", "a@example.com"}, {"password", "p+w &x"}})},
        {"sign-up with a name between spaces and a tab",
         [](AccountManager& a) {
             a.signUp(QStringLiteral(" \tAda L.\u00A0 "), QStringLiteral("a@example.com"),
                      QStringLiteral("pw"));
         },
         QStringLiteral("/auth/v1/signup"), redirect,
         compact({{"email", "a@example.com"},
                  {"password", "pw"},
                  {"data", QJsonObject{{"full_name", "Ada L."}}}})},
        {"sign-up with a blank name",
         [](AccountManager& a) {
             // A name that is blank after trimming leaves out the whole "data" object instead of
             // sending an empty full_name.
             a.signUp(QStringLiteral("   "), QStringLiteral("a@example.com"), QStringLiteral("pw"));
         },
         QStringLiteral("/auth/v1/signup"), redirect,
         compact({{"email", "a@example.com"}, {"password", "pw"}})},
        {"resend", [](AccountManager& a) { a.resendConfirmation(QStringLiteral("a@example.com")); },
         QStringLiteral("/auth/v1/resend"), redirect,
         compact({{"type", "signup"}, {"email", "a@example.com"}})},
        {"reset", [](AccountManager& a) { a.sendPasswordReset(QStringLiteral("a@example.com")); },
         QStringLiteral("/auth/v1/recover"), redirect, compact({{"email", "a@example.com"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stub lives for the whole test, so earlier cases' requests must go before the count
        // of exactly one below means anything.
        stub.clearRequests();
        // The base URL's trailing slash must not double the one before the path.
        AccountConfig cfg = config();
        // backendURLString keeps its value from config(), so the account still counts as
        // configured; only the URL used for requests gains the slash.
        cfg.backendURL = QUrl(stub.baseURL().toString() + QStringLiteral("/"));
        auto account = makeAccount(cfg);
        run(*account, [&] { c.operation(*account); });
        ASSERT_EQ(stub.requests().size(), 1);
        const HttpRequest r = stub.requests().first();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(QUrl::fromPercentEncoding(r.query.toUtf8()), c.query);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("apikey"), cfg.publishableKey.toUtf8());
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Accept"), "application/json");
        // No session exists yet, so these requests identify the application by the apikey header
        // alone.
        EXPECT_FALSE(r.headers.contains("authorization"));
    }
}

// Starts from a stored session instead of a sign-in, so that the two requests made with a bearer
// token can be looked at on their own.
TEST_F(EmailOperations, ProfileLoadAndLogoutCarryTheBearerAndNoBody) {
    // The token comes from the fake, which therefore knows it when the profile load presents it.
    const QString token = backend.issue(QStringLiteral("alice@example.com"))
                              .value(QStringLiteral("access_token"))
                              .toString();
    // The first request is expected to be the profile load with this very token, so the expiry has
    // to count as still ahead at the fixture's fixed clock; otherwise a refresh would come first.
    writeSessionFile(compact({{"accessToken", token},
                              {"refreshToken", "r"},
                              {"expiresAt", 1e9},
                              {"email", "alice@example.com"}}));
    stub.clearRequests();
    auto restored = makeAccount();
    // Restoring the session sends the profile load without any call from the test. Waiting for it
    // here fixes the order, so index 0 is the load and index 1 the logout.
    ASSERT_TRUE(waitFor([&] { return stub.requests().size() == 1; }));
    restored->signOut();
    // Sign-out is awaited through the stub, by the arrival of its request, and not through run().
    ASSERT_TRUE(waitFor([&] { return stub.requests().size() == 2; }));
    const HttpRequest user = stub.requests()[0];
    const HttpRequest logout = stub.requests()[1];
    EXPECT_EQ(user.method, "GET");
    EXPECT_EQ(user.path, QStringLiteral("/auth/v1/user"));
    EXPECT_EQ(logout.method, "POST");
    EXPECT_EQ(logout.path, QStringLiteral("/auth/v1/logout"));
    // The JSON content type is sent even though both bodies are empty.
    for (const HttpRequest& r : {user, logout}) {
        EXPECT_TRUE(r.query.isEmpty());
        EXPECT_TRUE(r.body.isEmpty());
        EXPECT_EQ(r.header("Authorization"), "Bearer " + token.toUtf8());
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Accept"), "application/json");
    }
}

// One answer from the backend (or none) and what the account shows for it.
struct Outcome {
    const char* name;
    HttpAnswer answer; // status 0: no answer (closed port)
    State state;
    // Empty when the account must show no error. check() compares it on every case, so a leftover
    // message fails too.
    QString errorMessage;
    // Information rather than failure, such as a confirmation link on its way. It can be set
    // together with an error: a failed resend keeps the earlier notice.
    QString notice;
    // Whether the account still waits for its address to be confirmed after the operation.
    bool needsConfirmation;
};

HttpAnswer answer(int status, const QByteArray& body) {
    return HttpAnswer::json(status, body);
}

// Status 0 is no HTTP status; check() takes it as the sign to point the account at a closed port
// instead of giving the stub an answer.
HttpAnswer noAnswer() {
    HttpAnswer a;
    a.status = 0;
    return a;
}

class EmailAnswers : public AccountTest {
protected:
    // Runs `operation` on a fresh account whose `path` answers as the case says.
    void check(const Outcome& c, const QString& path,
               const std::function<void(AccountManager&)>& operation,
               const std::function<void(AccountManager&)>& before = {}) {
        SCOPED_TRACE(c.name);
        AccountConfig cfg = config();
        // The whole backend URL changes here, so with a closed port a `before` step would fail to
        // reach the stub as well.
        if (c.answer.status == 0) {
            cfg.backendURL = closedPortURL();
        } else {
            stub.setAnswer(path, c.answer);
        }
        // A case that ended signed in leaves a session file, and the next account would restore it
        // and start out signed in.
        QFile::remove(sessionPath());
        auto account = makeAccount(cfg);
        // Runs with the canned answer already in place, so it must use a different path from the
        // one under test. The sign-up before a reset, for example, still gets the fake's own
        // answer.
        if (before) {
            before(*account);
        }
        run(*account, [&] { operation(*account); });
        EXPECT_EQ(account->state(), c.state);
        EXPECT_EQ(account->errorMessage(), c.errorMessage);
        EXPECT_EQ(account->notice(), c.notice);
        EXPECT_EQ(account->needsConfirmation(), c.needsConfirmation);
        // Reached even after a failed check, because the checks above are EXPECT and do not
        // return. The canned answer thus cannot carry over into the next case.
        stub.clearAnswer(path);
    }
};

// Several answers match more than one rule, and the order decides. A known error code comes before
// the status, then 429 and 400 have fixed texts, then the backend's own message is shown, and last
// a text with the status number.
TEST_F(EmailAnswers, SignInFollowsTheRulesInOrder) {
    // The cut and oversized answers reuse this valid body, so their failure can only come from the
    // transfer and not from the content.
    const QByteArray tokens =
        R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":{"email":"x@example.com"}})";
    HttpAnswer huge = answer(200, tokens);
    // 2 * 1024 * 1024 is 2,097,152 bytes, twice the 1 MiB (1,048,576 bytes) that the case below
    // names as the limit.
    huge.hugeBodyBytes = 2 * 1024 * 1024;
    HttpAnswer cut = answer(200, tokens);
    // The status line says 200, but a body that ends early must not be read as a sign-in.
    cut.closeMidBody = true;
    // Traced examples: a 429 with invalid_credentials shows the wrong-password text, while a 429
    // with only "slow down" shows the fixed wait text and not the message. A 400 with "Bad things"
    // likewise hides that message, but a 500 shows its "Database is down". A 200 without a refresh
    // token is no session and falls through to "Sign-in failed (200)".
    const std::vector<Outcome> cases = {
        {"token answer", answer(200, tokens), State::SignedIn, {}, {}, false},
        {"not confirmed, before the wrong-password rule",
         answer(400, R"({"error_code":"email_not_confirmed","msg":"Email not confirmed"})"),
         State::SignedOut,
         QStringLiteral("Confirm your email first. Check your inbox for the link from Calmora."),
         {},
         true},
        {"invalid credentials",
         answer(400, R"({"error_code":"invalid_credentials"})"),
         State::SignedOut,
         kWrong,
         {},
         false},
        {"invalid credentials wins over 429",
         answer(429, R"({"code":"invalid_credentials"})"),
         State::SignedOut,
         kWrong,
         {},
         false},
        {"429",
         answer(429, R"({"msg":"slow down"})"),
         State::SignedOut,
         QStringLiteral("Too many attempts. Wait a minute and try again."),
         {},
         false},
        {"400 without a code",
         answer(400, R"({"msg":"Bad things"})"),
         State::SignedOut,
         kWrong,
         {},
         false},
        {"500 with msg",
         answer(500, R"({"msg":"Database is down"})"),
         State::SignedOut,
         QStringLiteral("Database is down"),
         {},
         false},
        {"422 with message",
         answer(422, R"({"code":"x","message":"Use another address"})"),
         State::SignedOut,
         QStringLiteral("Use another address"),
         {},
         false},
        {"503 empty",
         answer(503, ""),
         State::SignedOut,
         QStringLiteral("Sign-in failed (503). Try again."),
         {},
         false},
        {"200 without refresh token",
         answer(200, R"({"access_token":"a"})"),
         State::SignedOut,
         QStringLiteral("Sign-in failed (200). Try again."),
         {},
         false},
        {"malformed JSON",
         answer(500, "{not json"),
         State::SignedOut,
         QStringLiteral("Sign-in failed (500). Try again."),
         {},
         false},
        {"closed port", noAnswer(), State::SignedOut, kUnreachable, {}, false},
        {"body past 1 MiB", huge, State::SignedOut, kUnreachable, {}, false},
        {"connection closed in the body", cut, State::SignedOut, kUnreachable, {}, false},
    };
    for (const Outcome& c : cases) {
        // The address matches the one in the token answer; the error cases never look at it.
        check(c, QStringLiteral("/auth/v1/token"), [](AccountManager& a) {
            a.signIn(QStringLiteral("x@example.com"), QStringLiteral("pw"));
        });
    }
}

// A delay alone is no failure: 100 ms against a limit of 5000 ms signs in, while an answer that
// never completes is given up after 300 ms and reads as an unreachable server.
TEST_F(EmailAnswers, SlowAnswersCountUntilTheTimeOut) {
    const QByteArray tokens = R"({"access_token":"a","refresh_token":"r","expires_in":3600})";
    HttpAnswer slow = answer(200, tokens);
    slow.delayMs = 100;
    HttpAnswer stalled = answer(200, tokens);
    stalled.stall = true;
    struct Case {
        const char* name;
        HttpAnswer answer;
        int timeoutMs;
        State state;
        QString error;
    };
    for (const Case& c : {Case{"within", slow, 5000, State::SignedIn, {}},
                          Case{"past", stalled, 300, State::SignedOut, kUnreachable}}) {
        SCOPED_TRACE(c.name);
        // Needed between the two cases: the first ends signed in, and its restored session would
        // make the second start as SignedIn.
        QFile::remove(sessionPath());
        stub.setAnswer(QStringLiteral("/auth/v1/token"), c.answer);
        AccountConfig cfg = config();
        cfg.transferTimeoutMs = c.timeoutMs;
        auto account = makeAccount(cfg);
        run(*account,
            [&] { account->signIn(QStringLiteral("x@example.com"), QStringLiteral("pw")); });
        EXPECT_EQ(account->state(), c.state);
        // A time-out gives the same text as a closed port, so the user sees one message for
        // either.
        EXPECT_EQ(account->errorMessage(), c.error);
        // The fallback e-mail fills in for an answer without "user".
        EXPECT_EQ(account->email(),
                  c.error.isEmpty() ? QStringLiteral("x@example.com") : QString());
    }
}

// Sign-up has its own order of rules. A 200 can mean signed in, address taken or confirmation
// pending, depending on the body, and a 429 without a known code gets the general text, unlike at
// sign-in.
TEST_F(EmailAnswers, SignUpFollowsTheRulesInOrder) {
    // The address in the text is the one passed to signUp, since several of the answers that lead
    // here hold no address.
    const QString almostDone = QStringLiteral(
        "Almost done. We sent a confirmation link to new@example.com. Open it, then sign in here.");
    // Used when a 200 answer reveals the existing account through an empty identities list. The
    // error codes for an existing account lead to a shorter text without the hint at Forgot
    // password.
    const QString exists = QStringLiteral(
        "An account with this email already exists. Sign in instead, or use Forgot password.");
    // Only an identities list that is present and empty means the address is taken, both at the
    // top level and under "user". A missing list, or a body that is not JSON such as "ok", counts
    // as a link sent, so reading "missing" as "empty" would turn new users away. For weak_password
    // the backend's message wins over the built-in text.
    const std::vector<Outcome> cases = {
        {"tokens at once",
         answer(200,
                R"({"access_token":"a","refresh_token":"r","user":{"email":"new@example.com"}})"),
         State::SignedIn,
         {},
         {},
         false},
        {"empty identities",
         answer(200, R"({"id":"u","identities":[]})"),
         State::SignedOut,
         exists,
         {},
         false},
        {"empty identities under user",
         answer(200, R"({"user":{"identities":[]}})"),
         State::SignedOut,
         exists,
         {},
         false},
        {"one identity",
         answer(200, R"({"identities":[{"provider":"email"}]})"),
         State::SignedOut,
         {},
         almostDone,
         true},
        {"identities missing",
         answer(200, R"({"id":"u"})"),
         State::SignedOut,
         {},
         almostDone,
         true},
        {"not JSON", answer(200, "ok"), State::SignedOut, {}, almostDone, true},
        {"already exists",
         answer(422, R"({"error_code":"user_already_exists","msg":"x"})"),
         State::SignedOut,
         QStringLiteral("An account with this email already exists. Sign in instead."),
         {},
         false},
        {"email exists",
         answer(422, R"({"code":"email_exists"})"),
         State::SignedOut,
         QStringLiteral("An account with this email already exists. Sign in instead."),
         {},
         false},
        {"weak password with message",
         answer(
             422,
             R"({"error_code":"weak_password","msg":"Password should be at least 8 characters."})"),
         State::SignedOut,
         QStringLiteral("Password should be at least 8 characters."),
         {},
         false},
        {"weak password alone",
         answer(422, R"({"error_code":"weak_password"})"),
         State::SignedOut,
         QStringLiteral("Choose a stronger password (at least 8 characters)."),
         {},
         false},
        {"email rate limit",
         answer(429, R"({"error_code":"over_email_send_rate_limit"})"),
         State::SignedOut,
         kTooManyEmails,
         {},
         false},
        {"429 has no rule of its own",
         answer(429, ""),
         State::SignedOut,
         QStringLiteral("Couldn't create the account (429). Try again."),
         {},
         false},
        {"message",
         answer(500, R"({"error_description":"Signups not allowed"})"),
         State::SignedOut,
         QStringLiteral("Signups not allowed"),
         {},
         false},
        {"closed port", noAnswer(), State::SignedOut, kUnreachable, {}, false},
    };
    // None of these cases needs a `before` step, so a fresh account makes the sign-up its first
    // operation.
    for (const Outcome& c : cases) {
        check(c, QStringLiteral("/auth/v1/signup"), [](AccountManager& a) {
            a.signUp(QStringLiteral("New"), QStringLiteral("new@example.com"),
                     QStringLiteral("pw"));
        });
    }
}

// needsConfirmation stays true whatever the answer, because neither e-mail changes the state of
// the address. The notice differs: a failed resend keeps the sign-up's notice beside the error,
// while a failed reset clears it.
TEST_F(EmailAnswers, ResendAndResetSetOneTextAndLeaveConfirmationAlone) {
    const QString reset = QStringLiteral(
        "If there's an account for x@example.com, a reset link is on its way. Set your new "
        "password there, then sign in here.");
    // Each starts from a sign-up that still needs confirmation (notice set, needsConfirmation).
    const auto pendingConfirmation = [this](AccountManager& a) {
        // The fake keeps accounts between cases, and a second sign-up of a known address answers
        // "already exists" without asking for confirmation. Removing it lets each round begin as a
        // new sign-up.
        backend.accounts.remove(QStringLiteral("x@example.com"));
        // The name is empty here, as it plays no part in what the later texts show.
        run(a, [&] { a.signUp({}, QStringLiteral("x@example.com"), QStringLiteral("pw")); });
        ASSERT_TRUE(a.needsConfirmation());
    };
    const QString almostDone = QStringLiteral(
        "Almost done. We sent a confirmation link to x@example.com. Open it, then sign in here.");
    // After success the notice is replaced. After a 429 or 500 the almostDone text must still
    // stand, since the first link may well be in the inbox. The 500's own message "x" is not
    // shown.
    const std::vector<Outcome> resend = {
        {"sent",
         answer(200, "{}"),
         State::SignedOut,
         {},
         QStringLiteral("Sent again. Check your inbox (and spam) for the link."),
         true},
        {"429", answer(429, "{}"), State::SignedOut, kTooManyEmails, almostDone, true},
        {"500", answer(500, R"({"msg":"x"})"), State::SignedOut,
         QStringLiteral("Couldn't send the email. Try again."), almostDone, true},
    };
    for (const Outcome& c : resend) {
        check(
            c, QStringLiteral("/auth/v1/resend"),
            [](AccountManager& a) { a.resendConfirmation(QStringLiteral("x@example.com")); },
            pendingConfirmation);
    }
    // Success shows a text that starts with "If there's an account", so it does not tell whether
    // the address is known. The empty notice in the failing cases is the difference from resend.
    const std::vector<Outcome> resets = {
        {"sent, also for an unknown address", answer(200, "{}"), State::SignedOut, {}, reset, true},
        {"429", answer(429, "{}"), State::SignedOut, kTooManyEmails, {}, true},
        {"404",
         answer(404, "{}"),
         State::SignedOut,
         QStringLiteral("Couldn't send the reset email. Try again."),
         {},
         true},
    };
    for (const Outcome& c : resets) {
        check(
            c, QStringLiteral("/auth/v1/recover"),
            [](AccountManager& a) { a.sendPasswordReset(QStringLiteral("x@example.com")); },
            pendingConfirmation);
    }
    // With no server to reach, these two show their own failure text and not kUnreachable, so a
    // shared network-error path would break this.
    for (const auto& [path, text] :
         {std::pair{QStringLiteral("resend"),
                    QStringLiteral("Couldn't send the email. Try again.")},
          std::pair{QStringLiteral("recover"),
                    QStringLiteral("Couldn't send the reset email. Try again.")}}) {
        SCOPED_TRACE(path.toStdString());
        AccountConfig cfg = config();
        cfg.backendURL = closedPortURL();
        auto account = makeAccount(cfg);
        run(*account, [&] {
            // Both branches return nothing; the conditional only picks which call is made.
            path == QStringLiteral("resend")
                ? account->resendConfirmation(QStringLiteral("x@example.com"))
                : account->sendPasswordReset(QStringLiteral("x@example.com"));
        });
        EXPECT_EQ(account->errorMessage(), text);
    }
}

// Checks which metadata key wins and what happens to values of the wrong type. Sign-in succeeds in
// each case, so odd metadata must never cost the user the session.
TEST_F(EmailAnswers, NameAndAvatarComeFromTheUserMetadata) {
    struct Case {
        const char* name;
        QByteArray metadata;
        QString displayName;
        QUrl avatar;
    };
    const std::vector<Case> cases = {
        {"full_name and avatar_url",
         R"({"full_name":"Ada","name":"A","avatar_url":"https://i.example/a.png","picture":"https://i.example/p.png"})",
         QStringLiteral("Ada"), QUrl(QStringLiteral("https://i.example/a.png"))},
        {"name and picture", R"({"name":"A","picture":"https://i.example/p.png"})",
         QStringLiteral("A"), QUrl(QStringLiteral("https://i.example/p.png"))},
        {"empty full_name hides name", R"({"full_name":"","name":"A","avatar_url":""})", QString(),
         QUrl()},
        {"full_name a number", R"({"full_name":7,"name":"A"})", QStringLiteral("A"), QUrl()},
        {"avatar that does not parse", R"({"avatar_url":"http://[::1"})", QString(), QUrl()},
        {"metadata not an object", R"("x")", QString(), QUrl()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(sessionPath());
        // The metadata is spliced in as raw JSON, which lets a case supply a plain string in place
        // of an object. The two braces at the end close "user" and the outer object.
        stub.setAnswer(
            QStringLiteral("/auth/v1/token"),
            HttpAnswer::json(
                200,
                R"({"access_token":"a","refresh_token":"r","user":{"email":"m@example.com","user_metadata":)" +
                    c.metadata + "}}"));
        auto account = makeAccount();
        run(*account,
            [&] { account->signIn(QStringLiteral("m@example.com"), QStringLiteral("pw")); });
        EXPECT_EQ(account->state(), State::SignedIn);
        EXPECT_EQ(account->displayName(), c.displayName);
        EXPECT_EQ(account->avatarURL(), c.avatar);
    }
}

// A wrong password while signed in reports its error and touches nothing else: the state, the
// address and the stored session remain those of the first sign-in.
TEST_F(EmailAnswers, FailedSecondSignInKeepsTheFirstSession) {
    auto account = makeAccount();
    signInAlice(*account);
    // No canned answer is set, so the fake itself compares the password and rejects it.
    run(*account,
        [&] { account->signIn(QStringLiteral("alice@example.com"), QStringLiteral("bad")); });
    EXPECT_EQ(account->state(), State::SignedIn);
    EXPECT_EQ(account->email(), QStringLiteral("alice@example.com"));
    EXPECT_EQ(account->errorMessage(), kWrong);
    // The file matters as much as the state; without it the user would be signed out at the next
    // start.
    EXPECT_TRUE(QFile::exists(sessionPath()));
}

// Walks one account through the whole path on the fake's own logic, so the steps depend on each
// other and on their order.
TEST_F(EmailAnswers, SignUpThenConfirmThenSignInOnTheFake) {
    auto account = makeAccount();
    run(*account, [&] {
        account->signUp(QStringLiteral("Bob"), QStringLiteral("bob@example.com"),
                        QStringLiteral("pw-2"));
    });
    EXPECT_TRUE(account->needsConfirmation());
    run(*account,
        [&] { account->signIn(QStringLiteral("bob@example.com"), QStringLiteral("pw-2")); });
    // The correct password is not enough before confirmation; the refusal sets the flag again and
    // leaves the account signed out.
    EXPECT_TRUE(account->needsConfirmation());
    EXPECT_EQ(account->state(), State::SignedOut);
    // Stands in for opening the link in the e-mail.
    backend.accounts[QStringLiteral("bob@example.com")].confirmed = true;
    run(*account,
        [&] { account->signIn(QStringLiteral("bob@example.com"), QStringLiteral("pw-2")); });
    EXPECT_EQ(account->state(), State::SignedIn);
    EXPECT_EQ(account->displayName(), QStringLiteral("Bob"));
    // Signing in has to clear both the flag and the error that the refused attempt left.
    EXPECT_FALSE(account->needsConfirmation());
    EXPECT_TRUE(account->errorMessage().isEmpty());
    // An existing address signs up to "already exists".
    run(*account,
        [&] { account->signUp({}, QStringLiteral("bob@example.com"), QStringLiteral("pw-3")); });
    EXPECT_EQ(account->errorMessage(),
              QStringLiteral("An account with this email already exists. Sign in instead, or use "
                             "Forgot password."));
    // The refused sign-up ran on an account that was signed in, and it must not end that session.
    EXPECT_EQ(account->state(), State::SignedIn);
}

// Either an empty key or an empty URL text makes the account unconfigured, so each is tried with
// the other left in place.
TEST_F(EmailAnswers, WithoutConfigurationSignInAndSignUpSendNothingButEmailsStillGo) {
    for (const bool emptyKey : {true, false}) {
        SCOPED_TRACE(emptyKey ? "empty key" : "empty URL text");
        stub.clearRequests();
        // Clearing the URL text leaves backendURL pointing at the stub. That is why the two e-mail
        // requests at the end can still arrive there.
        AccountConfig cfg = config();
        (emptyKey ? cfg.publishableKey : cfg.backendURLString).clear();
        auto account = makeAccount(cfg);
        run(*account,
            [&] { account->signIn(QStringLiteral("a@example.com"), QStringLiteral("p")); });
        // run() returns only because operationFinished is emitted even when nothing is sent; a
        // refusal that stayed silent would leave the views waiting.
        EXPECT_EQ(account->errorMessage(), QStringLiteral("Sign-in isn't set up yet."));
        run(*account,
            [&] { account->signUp({}, QStringLiteral("a@example.com"), QStringLiteral("p")); });
        EXPECT_EQ(account->errorMessage(), QStringLiteral("Sign-in isn't set up yet."));
        // Checked before the e-mail operations, which do send requests and would hide one from
        // sign-in or sign-up.
        EXPECT_TRUE(stub.requests().isEmpty());
        run(*account, [&] { account->resendConfirmation(QStringLiteral("a@example.com")); });
        run(*account, [&] { account->sendPasswordReset(QStringLiteral("a@example.com")); });
        EXPECT_EQ(stub.requests().size(), 2);
    }
}

TEST(AccountConfiguration, UnconfiguredBackendNamesNoReachableHost) {
    // This test uses no fixture, so it creates the application itself, and with it the temporary
    // XDG folders that must be set before the configuration works out its file paths.
    ensureApplication();
    const AccountConfig cfg = AccountConfig::fromConfiguration();
    // What is checked here holds only for a build without a backend, and a configured one is
    // legitimate, hence a skip and not a failure.
    if (!cfg.backendURLString.isEmpty()) {
        GTEST_SKIP() << "this build has a backend configured";
    }
    EXPECT_FALSE(cfg.isConfigured());
    // The .invalid top-level domain is reserved and never resolves, so a request sent by mistake
    // reaches no real host.
    EXPECT_TRUE(cfg.backendURL.host().endsWith(QStringLiteral(".invalid")))
        << cfg.backendURL.toString().toStdString();
    EXPECT_EQ(cfg.googleAuthorizeURL.host(), QStringLiteral("accounts.google.com"));
    EXPECT_EQ(cfg.googleTokenURL.host(), QStringLiteral("oauth2.googleapis.com"));
    EXPECT_TRUE(cfg.sessionFilePath.endsWith(QStringLiteral("/Calmora/session.json")));
}

} // namespace
} // namespace calmora::test
